/*
 * Drives one USB device through a transport that its bus opens. Init has to succeed first: it
 * opens the device, claims the interface, collects the bulk and interrupt endpoints and sets their
 * pipe policies, and transfers before that fail because there is no transport. Pipe reads and
 * writes go through PipeTransfer and vendor requests through VendorRequest, and the public methods
 * turn a bad status or length into an exception. Read streams run on threads of their own that
 * borrow the transport, so they are stopped before it is replaced or destroyed.
 */
#include "usb_device/LinuxUsbDevice.h"

#include "usb_device/ReadStreamEngine.h"
#include "usb_device/UsbErrors.h"

#include "base_device/DeviceModels.h"
#include "zelkor_base/Assert.h"
#include "zelkor_base/Logging.h"

#include <fmt/format.h>

#include <optional>

namespace Zelkor {

namespace {

// Building a std::string from a null pointer is undefined, so a missing description becomes empty
// text.
std::string Text(const char* description) { return description ? description : ""; }

// The transport takes 32-bit time-outs. Only the low half is passed on, so 0x100000005 arrives as
// 5.
uint32_t Low32(uint64_t value) { return static_cast<uint32_t>(value); }

}  // namespace

LinuxUsbDevice::LinuxUsbDevice(std::string devicePath, DeviceType type, std::shared_ptr<UsbBus> bus, UsbBusDevice where,
                               HostControllerLookup hostLookup)
    : UsbDevice(type), mDevicePath(std::move(devicePath)), mBus(std::move(bus)), mWhere(std::move(where)),
      mHostLookup(std::move(hostLookup))
{
}

LinuxUsbDevice::~LinuxUsbDevice()
{
    // The stream threads hold a plain reference to the transport, so they must have ended before
    // it is destroyed on the next line.
    StopAllReadStreams();
    mTransport.reset();
}

// Throws std::bad_optional_access when no transport is open, so the methods that come through here
// need no null check of their own.
UsbTransport& LinuxUsbDevice::Transport()
{
    if (!mTransport)
        throw std::bad_optional_access();
    return *mTransport;
}

void LinuxUsbDevice::Init()
{
    // Opening again: the streams read through the handle that is about to be replaced.
    StopAllReadStreams();
    // The loop below appends, so without this a second Init would list the endpoints twice.
    mEndpoints.clear();
    // Any failure to open reaches the caller as UsbPermissionsError; the actual status is only in
    // the log.
    if (const UsbStatus s = mBus->Open(mWhere, mTransport); s != UsbStatus::Success)
    {
        ZLOG_ERROR(Loggers::usb, "CreateFile failed with error: {}", UsbStatusText(s));
        throw UsbPermissionsError();
    }

    std::optional<UsbHostController> host;
    // The lookup is optional, and even when given it may find nothing. Neither case stops Init,
    // since the host controller is only logged, kept for the getters and handed to read streams.
    if (mHostLookup)
        host = mHostLookup(mWhere);
    if (host)
    {
        mHostControllerVendor = host->vendor;
        mHostControllerName = host->name;
        ZLOG_INFO(Loggers::usb, "Usb Host type in use: {}. Full name: {}",
                  UsbHostInfo::VendorToString(mHostControllerVendor), mHostControllerName);
    }
    else
    {
        mHostControllerName = "Unknown";
        ZLOG_INFO(Loggers::usb, "Unable to identify USB host controller in use.");
    }

    if (const UsbStatus s = mTransport->ClaimInterface(); s != UsbStatus::Success)
    {
        ZLOG_ERROR(Loggers::usb, "WinUsb_Initialize failed: {}", UsbStatusText(s));
        throw UsbUnknownError("WinUsb_Initialize failed");
    }
    std::vector<UsbEndpointDescriptor> descriptors;
    if (const UsbStatus s = mTransport->GetInterfaceEndpoints(descriptors); s != UsbStatus::Success)
    {
        ZLOG_ERROR(Loggers::usb, "WinUsb_QueryInterfaceSettings failed: {}", UsbStatusText(s));
        throw UsbUnknownError("WinUsb_QueryInterfaceSettings failed");
    }
    // Endpoints of other transfer types are left out, so they get no policy below and play no part
    // in the speed.
    for (const UsbEndpointDescriptor& d : descriptors)
    {
        if (d.type == UsbTransferType::Bulk)
            mEndpoints.emplace_back(d.address, d.maxPacketSize, UsbEndpointType::Bulk);
        else if (d.type == UsbTransferType::Interrupt)
            mEndpoints.emplace_back(d.address, d.maxPacketSize, UsbEndpointType::Interrupt);
    }

    // For a device type without a model this block is skipped, and mMaximumTransferSize keeps its
    // earlier value, 0 after construction.
    if (const DeviceModel* model = FindDeviceModel(mDeviceType))
    {
        // The legacy models' data pipes take raw transfers; their command pipes (number 1) do not.
        const bool rawIo = model->family == DeviceFamily::LegacyLogicAnalyzer;
        for (const UsbEndpoint& e : mEndpoints)
        {
            uint32_t maximum = 0;
            if (const UsbStatus s = mTransport->GetMaximumTransferSize(e.GetAddress(), maximum);
                s != UsbStatus::Success)
            {
                ZLOG_ERROR(Loggers::usb, "WinUsb_GetPipePolicy MAXIMUM_TRANSFER_SIZE failed: {}", UsbStatusText(s));
                throw UsbUnknownError("WinUsb_GetPipePolicy MAXIMUM_TRANSFER_SIZE failed");
            }
            ZLOG_DEBUG(Loggers::usb, "MAXIMUM_TRANSFER_SIZE for EP {} is {}", e.GetAddress(), maximum);
            // One value serves the whole device: each endpoint overwrites it, and StartReadStream
            // validates its options against what remains.
            mMaximumTransferSize = maximum;
            SetPipePolicy(e.GetAddress(), UsbPipePolicy::IgnoreShortPackets, 0);
            // The mask drops the direction bit, leaving the endpoint number: 0x81 and 0x01 both
            // give 1 and are passed over, while 0x82 gives 2 and gets raw transfers on a legacy
            // model.
            if (rawIo && (e.GetAddress() & 0x7F) != 1)
                SetPipePolicy(e.GetAddress(), UsbPipePolicy::RawIo, 1);
        }
    }
    mUsbSpeed = SpeedFromEndpoints(mEndpoints);
    ZLOG_INFO(Loggers::usb, "USB Speed: {}", mUsbSpeed);
}

void LinuxUsbDevice::SetPipePolicy(uint8_t pipeId, UsbPipePolicy policy, uint32_t value)
{
    if (const UsbStatus s = Transport().SetPipePolicy(pipeId, policy, value); s != UsbStatus::Success)
        throw RecoverableException("WinUsb_SetPipePolicy failed; " + UsbStatusText(s));
}

// Returns the status instead of throwing, because Read and Write report failure with
// RecoverableException and the bulk methods with UsbUnknownError.
UsbStatus LinuxUsbDevice::PipeTransfer(const UsbEndpoint& endpoint, uint8_t* data, uint32_t length, uint64_t timeoutMs,
                                       uint32_t& transferred)
{
    return Transport().PipeTransfer(endpoint.GetAddress(), data, length, Low32(timeoutMs), transferred);
}

void LinuxUsbDevice::Write(const UsbEndpoint& endpoint, const uint8_t* data, uint32_t length, const char* description)
{
    ZELKOR_ASSERT(endpoint.Out(), "Attempt to write to an IN endpoint.");
    uint32_t written = 0;
    // The cast is needed because PipeTransfer has one buffer parameter for both directions; the
    // assertion above ensures that this is an OUT endpoint. The transfer gets 1000 ms.
    const UsbStatus s = PipeTransfer(endpoint, const_cast<uint8_t*>(data), length, 1000, written);
    if (s != UsbStatus::Success)
        throw RecoverableException("WinUsb_WritePipe failed; " + Text(description) + ", " + UsbStatusText(s));
    if (written != length)
        throw RecoverableException(
            fmt::format("WinUsb_WritePipe failed; {}, {}, {}", Text(description), length, written));
}

// Succeeds only when exactly `length` bytes arrive within the 200 ms time-out. Use BulkRead where
// a shorter answer is acceptable.
void LinuxUsbDevice::Read(const UsbEndpoint& endpoint, uint8_t* data, uint32_t length, const char* description)
{
    ZELKOR_ASSERT(endpoint.In(), "Attempt to read from an OUT endpoint.");
    uint32_t read = 0;
    const UsbStatus s = PipeTransfer(endpoint, data, length, 200, read);
    if (s != UsbStatus::Success)
        throw RecoverableException("WinUsb_ReadPipe failed; " + Text(description) + ", " + UsbStatusText(s));
    if (read != length)
        throw RecoverableException(fmt::format("WinUsb_ReadPipe failed; {}, {}, {}", Text(description), length, read));
}

uint32_t LinuxUsbDevice::BulkRead(const UsbEndpoint& endpoint, uint8_t* data, uint32_t length, uint64_t timeoutMs)
{
    ZELKOR_ASSERT(endpoint.In(), "Attempt to read from an OUT endpoint.");
    uint32_t read = 0;
    const UsbStatus s = PipeTransfer(endpoint, data, length, timeoutMs, read);
    if (s != UsbStatus::Success)
        throw UsbUnknownError(fmt::format("WinUsb_ReadPipe failed; data_length={}, bytes_transferred={}, error: {}",
                                          length, read, UsbStatusText(s)));
    // May be less than `length`: a short read counts as success here, so the caller must use this
    // count.
    return read;
}

void LinuxUsbDevice::BulkWrite(const UsbEndpoint& endpoint, const uint8_t* data, uint32_t length, uint64_t timeoutMs)
{
    ZELKOR_ASSERT(endpoint.Out(), "Attempt to write to an IN endpoint.");
    uint32_t written = 0;
    const UsbStatus s = PipeTransfer(endpoint, const_cast<uint8_t*>(data), length, timeoutMs, written);
    if (s != UsbStatus::Success)
        throw UsbUnknownError("WinUsb_WritePipe failed; " + UsbStatusText(s));
    // A partial write has its own exception type, which lets callers tell it from a failed
    // transfer.
    if (written != length)
        throw UsbTransferLengthError(length, written);
}

uint32_t LinuxUsbDevice::SendControlTransfer(const UsbControlSetupPacket& setup, uint8_t* data, uint32_t length,
                                             uint64_t timeoutMs)
{
    UsbTransport& transport = Transport();
    // Stored before the transfer, so later vendor requests use this time-out even if this transfer
    // fails. After a call with 200, they wait 200 ms instead of 5000.
    mControlTimeoutMs = Low32(timeoutMs);
    const UsbSetup packet{static_cast<uint8_t>(setup.recipient | setup.requestType | setup.direction), setup.request,
                          setup.value, setup.index, static_cast<uint16_t>(length)};
    uint32_t bytes_transferred = 0;
    if (const UsbStatus s = transport.ControlTransfer(packet, data, mControlTimeoutMs, bytes_transferred);
        s != UsbStatus::Success)
    {
        const std::string text = "WinUsb_ControlTransfer failed; " + UsbStatusText(s);
        ZLOG_WARN(spdlog::default_logger(), "{}", text);
        throw UsbUnknownError(text);
    }
    const uint32_t data_length = static_cast<uint16_t>(length);
    ZELKOR_ASSERT(bytes_transferred <= data_length);
    return bytes_transferred;
}

// Shared by both vendor request directions. Anything but exactly `length` bytes is an error, so an
// IN answer is never returned partly filled.
uint32_t LinuxUsbDevice::VendorRequest(uint8_t direction, uint8_t* data, uint16_t length, uint8_t request,
                                       uint8_t value, uint8_t index)
{
    // 0x40 marks a vendor request addressed to the device, and the direction bit is added to it:
    // 0x40 for OUT, 0xC0 for IN.
    const UsbSetup packet{static_cast<uint8_t>(0x40 | direction), request, value, index, length};
    uint32_t transferred = 0;
    if (const UsbStatus s = Transport().ControlTransfer(packet, data, mControlTimeoutMs, transferred);
        s != UsbStatus::Success)
        throw RecoverableException("WinUsb_ControlTransfer failed; " + UsbStatusText(s));
    if (transferred != length)
        throw RecoverableException(fmt::format("WinUsb_ControlTransfer failed; {}, {}", length, transferred));
    return transferred;
}

void LinuxUsbDevice::SendVendorRequestOut(const std::vector<uint8_t>& payload, uint8_t request, uint8_t value,
                                          uint8_t index)
{
    // VendorRequest takes a writable buffer for both directions, so the const payload is copied.
    std::vector<uint8_t> copy = payload;
    VendorRequest(0x00, copy.data(), static_cast<uint16_t>(copy.size()), request, value, index);
}

std::vector<uint8_t> LinuxUsbDevice::SendVendorRequestIn(uint16_t length, uint8_t request, uint8_t value, uint8_t index)
{
    std::vector<uint8_t> data(length, 0);
    VendorRequest(0x80, data.data(), length, request, value, index);
    return data;
}

void LinuxUsbDevice::ResetEndpoint(const UsbEndpoint& endpoint)
{
    ZELKOR_ASSERT(mTransport != nullptr, "interface handle is required");
    if (const UsbStatus s = mTransport->ClearHalt(endpoint.GetAddress()); s != UsbStatus::Success)
        throw UsbUnknownError(fmt::format("WinUsb_ResetPipe Failed: {}", UsbStatusText(s)));
}

// A failed or empty answer gives false, with the reason in `error` unless that is null. A device
// that was never opened throws from Transport() instead.
bool LinuxUsbDevice::CheckConnection(std::string* error)
{
    uint8_t descriptor[18];
    uint32_t transferred = 0;
    const UsbStatus s = Transport().ReadDeviceDescriptor(descriptor, sizeof descriptor, transferred);
    if (s != UsbStatus::Success)
    {
        if (error)
            *error = UsbStatusText(s);
        return false;
    }
    if (transferred == 0)
    {
        if (error)
            *error = "bytes transfered was zero.";
        return false;
    }
    return true;
}

void LinuxUsbDevice::GetVendorProductIds(uint16_t& vendorId, uint16_t& productId)
{
    // Cleared first, so both ids read 0 if the request throws.
    vendorId = 0;
    productId = 0;
    uint8_t descriptor[18] = {};
    uint32_t transferred = 0;
    const UsbStatus s = Transport().ReadDeviceDescriptor(descriptor, sizeof descriptor, transferred);
    if (s != UsbStatus::Success || transferred == 0)
        throw RecoverableException("failed to read device descriptor");
    // Descriptor fields are little-endian, with the vendor id at offset 8 and the product id at
    // 10. Bytes 0x34, 0x12 give 0x1234.
    vendorId = static_cast<uint16_t>(descriptor[8] | descriptor[9] << 8);
    productId = static_cast<uint16_t>(descriptor[10] | descriptor[11] << 8);
}

uint64_t LinuxUsbDevice::StartReadStream(const UsbEndpoint& endpoint, ReadStreamOptions options)
{
    // Done before anything changes, so refused options leave existing streams untouched.
    StreamDetail::ValidateOptions(options, mMaximumTransferSize);
    UsbTransport& transport = Transport();
    const uint8_t address = endpoint.GetAddress();
    for (auto& [id, stream] : mReadStreams)
    {
        // A record whose thread was already joined can still be in the map; it no longer occupies
        // the endpoint.
        if (stream->endpoint != address || !stream->thread.joinable())
            continue;
        // From a callback of that stream it cannot be waited for: only its last callback
        // (onError) comes after its reads have ended.
        const bool ownThread = stream->thread.get_id() == std::this_thread::get_id();
        // A thread cannot join itself, so a finished stream is left joinable here and its onError
        // callback can start the successor.
        if (ownThread && stream->finished)
            continue;
        // Another thread may wait for a stream that is stopping or finished. A stream's own
        // callback is refused until `finished` is set, even after a stop request, since waiting
        // would deadlock.
        if (ownThread || (!stream->stop && !stream->finished))
            throw UsbUnknownError(fmt::format("A read stream ({}) is already running on endpoint 0x{:x}", id, address));
        stream->thread.join();
    }

    auto stream = std::make_unique<ReadStream>();
    stream->id = NextStreamId();
    stream->endpoint = address;
    stream->options = std::move(options);
    stream->shared = std::make_shared<StreamDetail::Shared>();
    const UsbHostController host{mHostControllerVendor, mHostControllerName};
    // The thread gets copies of the endpoint and host but a bare pointer to the record. That
    // pointer stays valid when the unique_ptr moves into the map, because the record itself does
    // not move.
    stream->thread = std::thread([&transport, endpoint, host, record = stream.get()] {
        StreamDetail::RunCompletionThread(transport, endpoint, host, *record);
    });
    // Read now because `stream` is null after the move below.
    const uint64_t id = stream->id;
    std::lock_guard lock(mReadStreamsLock);
    mReadStreams.emplace(id, std::move(stream));
    return id;
}

}  // namespace Zelkor
