/*
 * Implements the USB bus on libusb: it lists and opens real devices and wraps synchronous
 * transfers, control requests and asynchronous reads. Buses, transports and slots share one
 * context, whose thread keeps handling libusb events so that submitted reads can finish. Open
 * finds a listed device again by place and session and gives a transport that owns the handle;
 * that transport makes slots, each with one reusable transfer. Slots must be gone before their
 * transport, and GetInterfaceEndpoints must run before interrupt endpoints are used.
 */
#include "usb_device/LibusbBus.h"

#include "usb_device/UsbfsMemoryLimit.h"

#include "base_device/DeviceErrors.h"
#include "zelkor_base/Logging.h"

#include <libusb.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

namespace Zelkor {

// The process's libusb context and its one event thread.
class LibusbContext
{
public:
    LibusbContext()
    {
        if (const int r = libusb_init(&mContext); r < 0)
            throw RecoverableException("libusb_init failed; " + UsbStatusText(static_cast<UsbStatus>(r)));
        mThread = std::thread([this] { Run(); });
    }
    ~LibusbContext()
    {
        // The flag comes before the interrupt, so the thread sees it as soon as its event call
        // returns. The join then comes before libusb_exit, which must not run while events are
        // being handled.
        mStop = true;
        libusb_interrupt_event_handler(mContext);
        if (mThread.get_id() == std::this_thread::get_id())
            mThread.detach();  // released by a completion on the event thread itself
        else
            mThread.join();
        libusb_exit(mContext);
    }
    LibusbContext(const LibusbContext&) = delete;
    LibusbContext& operator=(const LibusbContext&) = delete;

    static std::shared_ptr<LibusbContext> Get()
    {
        static std::mutex mutex;
        // A weak pointer, so the context goes away with its last user and a later call makes a new
        // one. The lock keeps two callers from each creating one.
        static std::weak_ptr<LibusbContext> current;
        std::lock_guard lock(mutex);
        auto context = current.lock();
        if (!context)
        {
            context = std::make_shared<LibusbContext>();
            current = context;
        }
        return context;
    }

    libusb_context* get() const { return mContext; }

private:
    void Run()
    {
        pthread_setname_np(pthread_self(), "UsbEvents");
        while (!mStop)
        {
            // Waits at most 0.1 s (100,000 microseconds) per round, so mStop is looked at
            // regularly even when no event arrives.
            timeval tv{0, 100'000};
            libusb_handle_events_timeout_completed(mContext, &tv, nullptr);
        }
    }

    libusb_context* mContext = nullptr;
    std::atomic<bool> mStop{false};
    std::thread mThread;
};

namespace {

// Some libusb calls return a byte count, so 18 is Success just like 0. Negative codes are cast as
// they are, which relies on UsbStatus using libusb's error numbers.
UsbStatus ToStatus(int code) { return code >= 0 ? UsbStatus::Success : static_cast<UsbStatus>(code); }

UsbStatus FromTransferStatus(libusb_transfer_status status)
{
    switch (status)
    {
    case LIBUSB_TRANSFER_COMPLETED: return UsbStatus::Success;
    case LIBUSB_TRANSFER_TIMED_OUT: return UsbStatus::Timeout;
    case LIBUSB_TRANSFER_CANCELLED: return UsbStatus::Cancelled;
    case LIBUSB_TRANSFER_STALL: return UsbStatus::Pipe;
    case LIBUSB_TRANSFER_NO_DEVICE: return UsbStatus::NoDevice;
    case LIBUSB_TRANSFER_OVERFLOW: return UsbStatus::Overflow;
    case LIBUSB_TRANSFER_ERROR: break;
    }
    // Reached for the general transfer error and for a value the switch does not list.
    return UsbStatus::Io;
}

// One libusb_transfer, allocated once and reused for every read of the slot.
class LibusbSlot : public UsbAsyncTransfer
{
public:
    LibusbSlot(std::shared_ptr<LibusbContext> context, libusb_device_handle* handle, uint8_t endpoint, bool interrupt,
               UsbCompletion onComplete)
        : mContext(std::move(context)), mHandle(handle), mEndpoint(endpoint), mInterrupt(interrupt),
          mOnComplete(std::move(onComplete)), mTransfer(libusb_alloc_transfer(0))
    {
        if (mTransfer == nullptr)
            throw std::bad_alloc();
    }
    ~LibusbSlot() override
    {
        // libusb uses the transfer until its callback has run, so it may be freed only after the
        // wait. Destroying a slot inside its own callback would wait forever, as the state turns
        // Idle only after that callback.
        Cancel();
        WaitUntilIdle();
        libusb_free_transfer(mTransfer);
    }

    UsbStatus Submit(uint8_t* buffer, uint32_t length) override
    {
        std::unique_lock lock(mMutex);
        // A callback still running is waited for, while a read in flight gives Busy. A callback
        // must therefore not submit its own slot again.
        mIdle.wait(lock, [&] { return mState != State::Completing; });
        if (mState == State::Pending)
            return UsbStatus::Busy;
        if (mInterrupt)
            libusb_fill_interrupt_transfer(mTransfer, mHandle, mEndpoint, buffer, static_cast<int>(length),
                                           &LibusbSlot::Callback, this, 0);
        else
            libusb_fill_bulk_transfer(mTransfer, mHandle, mEndpoint, buffer, static_cast<int>(length),
                                      &LibusbSlot::Callback, this, 0);
        // The callback takes mMutex first, so it cannot run before this call returns.
        if (const int r = libusb_submit_transfer(mTransfer); r < 0)
            return ToStatus(r);
        // Set only after libusb took the transfer: a refused one gets no callback and must stay
        // Idle.
        mState = State::Pending;
        return UsbStatus::Success;
    }

    void Cancel() override
    {
        std::lock_guard lock(mMutex);
        // This only asks for the end. The callback still comes later, and may report data if the
        // read finished first.
        if (mState == State::Pending)
            libusb_cancel_transfer(mTransfer);
    }

    void WaitUntilIdle() override
    {
        std::unique_lock lock(mMutex);
        mIdle.wait(lock, [&] { return mState == State::Idle; });
    }

private:
    enum class State
    {
        Idle,
        Pending,
        Completing
    };

    static void LIBUSB_CALL Callback(libusb_transfer* transfer)
    {
        auto* self = static_cast<LibusbSlot*>(transfer->user_data);
        {
            std::lock_guard lock(self->mMutex);
            self->mState = State::Completing;
        }
        self->mOnComplete(FromTransferStatus(transfer->status), static_cast<uint32_t>(transfer->actual_length));
        // Notifying under the lock matters: a destructor waiting for Idle cannot go on and destroy
        // these members until this function lets the lock go.
        std::lock_guard lock(self->mMutex);
        self->mState = State::Idle;
        self->mIdle.notify_all();
    }

    std::shared_ptr<LibusbContext> mContext;
    // Borrowed from the transport, which closes it, so the slot must be destroyed first.
    libusb_device_handle* mHandle;
    uint8_t mEndpoint;
    bool mInterrupt;
    UsbCompletion mOnComplete;
    libusb_transfer* mTransfer;
    std::mutex mMutex;
    std::condition_variable mIdle;
    State mState = State::Idle;
};

// libusb hands any transfer size to usbfs; this keeps single requests within reason.
constexpr uint32_t kMaximumTransferSize = 4 * 1024 * 1024;

class LibusbTransport : public UsbTransport
{
public:
    LibusbTransport(std::shared_ptr<LibusbContext> context, libusb_device_handle* handle)
        : mContext(std::move(context)), mHandle(handle)
    {
    }
    ~LibusbTransport() override
    {
        // The interface is released while the handle is still open. The context member is let go
        // only after this body, so it outlives the handle.
        if (mClaimed)
            libusb_release_interface(mHandle, 0);
        libusb_close(mHandle);
    }

    UsbStatus ClaimInterface() override
    {
        // Lets libusb detach a kernel driver when claiming and attach it again on release. The
        // result is ignored; if a driver still holds the interface, the claim reports it.
        libusb_set_auto_detach_kernel_driver(mHandle, 1);
        const UsbStatus status = ToStatus(libusb_claim_interface(mHandle, 0));
        mClaimed = status == UsbStatus::Success;
        return status;
    }

    UsbStatus GetInterfaceEndpoints(std::vector<UsbEndpointDescriptor>& endpoints) override
    {
        libusb_config_descriptor* config = nullptr;
        if (const int r = libusb_get_active_config_descriptor(libusb_get_device(mHandle), &config); r < 0)
            return ToStatus(r);
        endpoints.clear();
        if (config->bNumInterfaces > 0 && config->interface[0].num_altsetting > 0)
        {
            const libusb_interface_descriptor& alt = config->interface[0].altsetting[0];
            for (int i = 0; i < alt.bNumEndpoints; ++i)
            {
                const libusb_endpoint_descriptor& e = alt.endpoint[i];
                // The low two bits of bmAttributes hold the transfer type, so 0x02 is bulk and
                // 0x03 is interrupt. Values are copied because the descriptor is freed below.
                endpoints.push_back(
                    {e.bEndpointAddress, static_cast<UsbTransferType>(e.bmAttributes & 0x3), e.wMaxPacketSize});
            }
        }
        libusb_free_config_descriptor(config);
        std::lock_guard lock(mMutex);
        // Remembered for IsInterrupt. An endpoint not in this map is treated as bulk, and a slot
        // fixes that choice when it is created, so this call has to come first.
        mTypes.clear();
        for (const auto& e : endpoints)
            mTypes[e.address] = e.type;
        return UsbStatus::Success;
    }

    UsbStatus GetMaximumTransferSize(uint8_t, uint32_t& bytes) override
    {
        bytes = kMaximumTransferSize;
        return UsbStatus::Success;
    }

    // Linux has no pipe policies: short packets always end a read and requests go out as given.
    UsbStatus SetPipePolicy(uint8_t, UsbPipePolicy, uint32_t) override { return UsbStatus::Success; }

    UsbStatus PipeTransfer(uint8_t endpoint, uint8_t* data, uint32_t length, uint32_t timeoutMs,
                           uint32_t& transferred) override
    {
        int actual = 0;
        const int r =
            IsInterrupt(endpoint)
                ? libusb_interrupt_transfer(mHandle, endpoint, data, static_cast<int>(length), &actual, timeoutMs)
                : libusb_bulk_transfer(mHandle, endpoint, data, static_cast<int>(length), &actual, timeoutMs);
        // Set on failure too: a transfer that times out may already have moved some bytes.
        transferred = static_cast<uint32_t>(actual);
        return ToStatus(r);
    }

    UsbStatus ControlTransfer(const UsbSetup& setup, uint8_t* data, uint32_t timeoutMs, uint32_t& transferred) override
    {
        const int r = libusb_control_transfer(mHandle, setup.requestType, setup.request, setup.value, setup.index, data,
                                              setup.length, timeoutMs);
        transferred = r >= 0 ? static_cast<uint32_t>(r) : 0;
        return ToStatus(r);
    }

    UsbStatus ClearHalt(uint8_t endpoint) override { return ToStatus(libusb_clear_halt(mHandle, endpoint)); }

    UsbStatus ReadDeviceDescriptor(uint8_t* buffer, uint32_t length, uint32_t& transferred) override
    {
        // Sends a request to the device itself, unlike Describe, which uses the descriptor libusb
        // has cached.
        const int r = libusb_get_descriptor(mHandle, LIBUSB_DT_DEVICE, 0, buffer, static_cast<int>(length));
        transferred = r >= 0 ? static_cast<uint32_t>(r) : 0;
        return ToStatus(r);
    }

    std::unique_ptr<UsbAsyncTransfer> CreateAsyncInTransfer(uint8_t endpoint, UsbCompletion onComplete) override
    {
        return std::make_unique<LibusbSlot>(mContext, mHandle, endpoint, IsInterrupt(endpoint), std::move(onComplete));
    }

private:
    bool IsInterrupt(uint8_t endpoint)
    {
        std::lock_guard lock(mMutex);
        const auto it = mTypes.find(endpoint);
        return it != mTypes.end() && it->second == UsbTransferType::Interrupt;
    }

    std::shared_ptr<LibusbContext> mContext;
    libusb_device_handle* mHandle;
    bool mClaimed = false;
    std::mutex mMutex;
    std::map<uint8_t, UsbTransferType> mTypes;
};

// Owns the list for one scan. Freeing it also drops its reference to each device, which an opened
// handle survives because libusb_open takes its own.
struct DeviceList
{
    libusb_device** list = nullptr;
    ssize_t count = 0;
    explicit DeviceList(libusb_context* context)
    {
        count = libusb_get_device_list(context, &list);
        if (count < 0)
            throw RecoverableException("libusb_get_device_list failed; " +
                                       UsbStatusText(static_cast<UsbStatus>(count)));
    }
    ~DeviceList() { libusb_free_device_list(list, 1); }
    DeviceList(const DeviceList&) = delete;
    DeviceList& operator=(const DeviceList&) = delete;
};

std::optional<UsbBusDevice> Describe(libusb_device* device)
{
    uint8_t ports[8];
    const int portCount = libusb_get_port_numbers(device, ports, sizeof ports);
    if (portCount <= 0)
        return std::nullopt;  // a root hub
    libusb_device_descriptor descriptor{};
    if (libusb_get_device_descriptor(device, &descriptor) < 0)
        return std::nullopt;
    UsbBusDevice d;
    d.busNumber = libusb_get_bus_number(device);
    d.portChain.assign(ports, ports + portCount);
    d.vendorId = descriptor.idVendor;
    d.productId = descriptor.idProduct;
    // The address given at enumeration serves as the session. A device plugged in again normally
    // gets another one, so an old entry stops matching in Open although its port is the same.
    d.session = libusb_get_device_address(device);
    return d;
}

}  // namespace

LibusbBus::LibusbBus(std::string sysfsRoot) : mContext(LibusbContext::Get()), mSysfsRoot(std::move(sysfsRoot)) {}

LibusbBus::~LibusbBus() = default;

std::shared_ptr<LibusbBus> LibusbBus::Instance()
{
    static std::mutex mutex;
    static std::shared_ptr<LibusbBus> instance;
    std::lock_guard lock(mutex);
    if (!instance)
        instance = std::make_shared<LibusbBus>();
    return instance;
}

std::vector<UsbBusDevice> LibusbBus::ListDevices()
{
    DeviceList list(mContext->get());
    std::vector<UsbBusDevice> devices;
    for (ssize_t i = 0; i < list.count; ++i)
    {
        std::optional<UsbBusDevice> d = Describe(list.list[i]);
        if (!d)
            continue;
        // Reading the serial from sysfs avoids opening the device. If the file does not exist,
        // getline fails and the serial stays empty.
        std::ifstream serial(mSysfsRoot + "/bus/usb/devices/" + d->Location() + "/serial");
        std::getline(serial, d->serial);
        devices.push_back(std::move(*d));
    }
    return devices;
}

UsbStatus LibusbBus::Open(const UsbBusDevice& wanted, std::unique_ptr<UsbTransport>& transport)
{
    DeviceList list(mContext->get());
    for (ssize_t i = 0; i < list.count; ++i)
    {
        // The bus is scanned anew, so a device that left since it was listed gives NoDevice.
        // Vendor, product and serial are not compared.
        const std::optional<UsbBusDevice> d = Describe(list.list[i]);
        if (!d || d->busNumber != wanted.busNumber || d->portChain != wanted.portChain || d->session != wanted.session)
            continue;
        libusb_device_handle* handle = nullptr;
        if (const int r = libusb_open(list.list[i], &handle); r < 0)
            return ToStatus(r);
        transport = std::make_unique<LibusbTransport>(mContext, handle);
        CheckUsbfsMemoryLimit(mSysfsRoot);
        return UsbStatus::Success;
    }
    return UsbStatus::NoDevice;
}

}  // namespace Zelkor
