/*
 * Emulates a USB bus in memory: reads are queued per endpoint and finished by one event thread,
 * either from a data source or by an explicit call. A submitted read goes into its endpoint's
 * waiting queue; the thread takes it out, asks the source for an outcome and runs the callback,
 * while cancels, unplugs and manual completions go through a second queue of finished reads. Bus,
 * devices, transports and slots share the event loop's mutex and condition variable, and methods
 * ending in Locked expect that mutex to be held. Callbacks, handlers and sources run with it
 * released.
 */
#include "usb_device/EmulatedUsbBus.h"

#include "base_device/DeviceErrors.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include <pthread.h>

namespace Zelkor {

namespace EmulatedDetail {

using Clock = std::chrono::steady_clock;

class Slot;

struct PendingRead
{
    Slot* slot;
    uint8_t* buffer;
    uint32_t length;
};

// A first-in first-out queue on a ring that only grows: a warmed-up stream allocates nothing.
template <class T>
class Ring
{
public:
    std::size_t size() const { return mCount; }
    bool empty() const { return mCount == 0; }
    // The index counts from the oldest item and must be below size(). An empty ring may have no
    // storage at all, and the modulo would then divide by zero.
    T& operator[](std::size_t i) { return mItems[(mHead + i) % mItems.size()]; }
    T& front() { return (*this)[0]; }
    void push_back(const T& item)
    {
        Grow();
        mItems[(mHead + mCount) % mItems.size()] = item;
        ++mCount;
    }
    void push_front(const T& item)
    {
        Grow();
        // Adding the capacity before subtracting keeps the unsigned index from wrapping below
        // zero: with 256 places, head 0 becomes 255.
        mHead = (mHead + mItems.size() - 1) % mItems.size();
        mItems[mHead] = item;
        ++mCount;
    }
    void pop_front()
    {
        mHead = (mHead + 1) % mItems.size();
        --mCount;
    }
    void erase(std::size_t index)
    {
        for (std::size_t i = index; i + 1 < mCount; ++i)
            (*this)[i] = (*this)[i + 1];
        --mCount;
    }
    void clear() { mCount = 0; }

private:
    void Grow()
    {
        if (mCount < mItems.size())
            return;
        std::vector<T> items(std::max<std::size_t>(256, mItems.size() * 2));
        // Copying through operator[] unrolls the ring, so the oldest item lands at 0 and the head
        // can restart there.
        for (std::size_t i = 0; i < mCount; ++i)
            items[i] = (*this)[i];
        mItems = std::move(items);
        mHead = 0;
    }
    std::vector<T> mItems;
    std::size_t mHead = 0;
    std::size_t mCount = 0;
};

// The read queue of one endpoint address, shared by the device and the slots made for it. The
// default retryAt lies in the past, which means the source may be asked at once.
struct InEndpoint
{
    uint8_t address = 0;
    EmulatedUsbDevice* device = nullptr;  // owns this endpoint
    Ring<PendingRead> waiting;            // submitted, oldest first
    std::shared_ptr<EmulatedBulkSource> source;
    Clock::time_point retryAt{};
};

// A read whose result is settled but whose callback has not run. Its slot stays Pending meanwhile,
// so another Submit gets Busy.
struct Ready
{
    Slot* slot;
    UsbStatus status;
    uint32_t length;
};

// Pending covers a read in the endpoint's queue or in the ready queue. Completing means the event
// thread has taken it and works on it without the lock, in the source or in the callback.
enum class SlotState { Idle, Pending, Completing };

// One lock and one thread for every device of a bus. Every state change notifies `changed`
// (the thread and any test waiting for reads wait on it).
class EventLoop
{
public:
    EventLoop() : mThread([this] { Run(); }) {}
    ~EventLoop()
    {
        {
            std::lock_guard lock(mutex);
            // Set under the lock so the thread cannot miss it between its check of mStop and its
            // wait.
            mStop = true;
        }
        changed.notify_all();
        if (mThread.get_id() == std::this_thread::get_id())
            mThread.detach();  // the last owner let go inside a completion on this thread
        else
            mThread.join();
    }

    void PostLocked(Ready ready)
    {
        mReady.push_back(ready);
        changed.notify_all();
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::shared_ptr<InEndpoint>> sourced;  // endpoints with a bulk source

private:
    void Run();
    bool ServeOneSource(std::unique_lock<std::mutex>& lock, Clock::time_point& wake);

    Ring<Ready> mReady;
    bool mStop = false;
    // Declared last so the mutex, the condition variable and the queues exist before the thread
    // uses them.
    std::thread mThread;
};

// One reusable asynchronous read, which returns to Idle only after its callback. The queues hold
// raw pointers to it, so it may go away only when Idle, and the caller's buffer must stay valid
// until then.
class Slot : public UsbAsyncTransfer
{
public:
    Slot(std::shared_ptr<EmulatedUsbDevice> device, std::shared_ptr<EventLoop> loop, std::shared_ptr<InEndpoint> ep,
         UsbCompletion onComplete)
        : mDevice(std::move(device)), mLoop(std::move(loop)), mEndpoint(std::move(ep)), mOnComplete(std::move(onComplete))
    {
    }
    ~Slot() override
    {
        // Cancel only asks for an early end; the wait lasts until the event thread has let go of
        // this slot. Destroying a slot inside its own callback would wait forever, as it is still
        // Completing there.
        Cancel();
        WaitUntilIdle();
    }

    UsbStatus Submit(uint8_t* buffer, uint32_t length) override;
    void Cancel() override;
    void WaitUntilIdle() override
    {
        std::unique_lock lock(mLoop->mutex);
        mLoop->changed.wait(lock, [&] { return state == SlotState::Idle; });
    }

    void Complete(UsbStatus status, uint32_t length) { mOnComplete(status, length); }

    // Guarded by the loop's lock.
    SlotState state = SlotState::Idle;
    // Needed for a read that is inside its source when Cancel runs: it is in no queue then, so
    // ServeOneSource checks this flag if the source gives nothing.
    bool cancelRequested = false;

private:
    std::shared_ptr<EmulatedUsbDevice> mDevice;
    std::shared_ptr<EventLoop> mLoop;
    std::shared_ptr<InEndpoint> mEndpoint;
    UsbCompletion mOnComplete;
};

void EventLoop::Run()
{
    pthread_setname_np(pthread_self(), "UsbEmuEvents");
    std::unique_lock lock(mutex);
    while (true)
    {
        // Settled results come before the stop check, so those already posted still reach their
        // callbacks at shutdown.
        if (!mReady.empty())
        {
            const Ready ready = mReady.front();
            mReady.pop_front();
            ready.slot->state = SlotState::Completing;
            lock.unlock();
            ready.slot->Complete(ready.status, ready.length);
            lock.lock();
            // Once the lock is released after this, the slot may be destroyed by a waiting owner,
            // so it must not be touched later.
            ready.slot->state = SlotState::Idle;
            changed.notify_all();
            continue;
        }
        if (mStop)
            return;
        Clock::time_point wake = Clock::time_point::max();
        if (ServeOneSource(lock, wake))
            continue;
        if (wake == Clock::time_point::max())
            changed.wait(lock);
        else
            changed.wait_until(lock, wake);
    }
}

// Serves at most one read, then returns true so that Run looks at posted results before the next.
// False means nothing can be served now, with wake lowered to the earliest retry time.
bool EventLoop::ServeOneSource(std::unique_lock<std::mutex>& lock, Clock::time_point& wake)
{
    const Clock::time_point now = Clock::now();
    for (std::size_t i = 0; i < sourced.size(); ++i)
    {
        // These copies keep the endpoint and its source alive while the lock is released and
        // SetBulkSource may replace them.
        const std::shared_ptr<InEndpoint> ep = sourced[i];
        if (ep->waiting.empty())
            continue;
        if (ep->retryAt > now)
        {
            wake = std::min(wake, ep->retryAt);
            continue;
        }
        const PendingRead read = ep->waiting.front();
        // Taken out before unlocking, so Cancel, Unplug or CompleteRead cannot finish the same
        // read a second time.
        ep->waiting.pop_front();
        read.slot->state = SlotState::Completing;
        const std::shared_ptr<EmulatedBulkSource> source = ep->source;
        lock.unlock();
        Clock::time_point retryAt = Clock::time_point::max();
        // The source writes straight into the caller's buffer. No outcome means it has nothing
        // yet, and retryAt says when to ask again; max() means not before a Kick or a new source.
        const std::optional<EmulatedReadOutcome> outcome = source->Next({read.buffer, read.length}, now, retryAt);
        if (outcome)
            read.slot->Complete(outcome->status, std::min(outcome->length, read.length));
        lock.lock();
        if (outcome)
        {
            read.slot->state = SlotState::Idle;
            // The lock is still held since the slot turned Idle, so the slot's destructor cannot
            // finish yet and its share in the device keeps this pointer valid.
            if (outcome->removeDevice && ep->device->mPlugged)
                ep->device->UnplugLocked();
        }
        else
        {
            // An unplug or cancel that came while the lock was released did not find this read in
            // the queue, so it is settled here. Otherwise it returns to the front and keeps its
            // place.
            read.slot->state = SlotState::Pending;
            if (!ep->device->mPlugged)
                PostLocked({read.slot, UsbStatus::NoDevice, 0});
            else if (read.slot->cancelRequested)
                PostLocked({read.slot, UsbStatus::Cancelled, 0});
            else
            {
                ep->waiting.push_front(read);
                ep->retryAt = retryAt;
            }
        }
        changed.notify_all();
        return true;
    }
    return false;
}

UsbStatus Slot::Submit(uint8_t* buffer, uint32_t length)
{
    std::unique_lock lock(mLoop->mutex);
    // Completing ends as Idle or, if the source had nothing, as Pending, so the decision waits for
    // it. A callback that submits its own slot again would block the event thread for good.
    mLoop->changed.wait(lock, [&] { return state != SlotState::Completing; });
    if (state == SlotState::Pending)
        return UsbStatus::Busy;
    if (!mDevice->IsPluggedLocked())
        return UsbStatus::NoDevice;
    if (const UsbStatus fault = mDevice->TakeFaultLocked(EmulatedOperation::SubmitRead); fault != UsbStatus::Success)
        return fault;
    // A cancel aimed at the slot's previous read must not end this one.
    cancelRequested = false;
    state = SlotState::Pending;
    mEndpoint->waiting.push_back({this, buffer, length});
    mLoop->changed.notify_all();
    return UsbStatus::Success;
}

void Slot::Cancel()
{
    std::lock_guard lock(mLoop->mutex);
    if (state == SlotState::Idle)
        return;
    // A read in the waiting queue is taken out and posted as Cancelled. One already posted keeps
    // its result, and one inside its source is cancelled only if the source gives no outcome.
    cancelRequested = true;
    auto& waiting = mEndpoint->waiting;
    for (std::size_t i = 0; i < waiting.size(); ++i)
    {
        if (waiting[i].slot == this)
        {
            waiting.erase(i);
            mLoop->PostLocked({this, UsbStatus::Cancelled, 0});
            return;
        }
    }
}

// One open connection to a device. The synchronous calls start with Prologue under the loop's
// lock, so an unplug or injected fault shows up the same way in each; CreateAsyncInTransfer leaves
// those checks to Submit.
class Transport : public UsbTransport
{
public:
    Transport(std::shared_ptr<EmulatedUsbDevice> device, std::shared_ptr<EventLoop> loop)
        : mDevice(std::move(device)), mLoop(std::move(loop))
    {
    }
    ~Transport() override
    {
        std::lock_guard lock(mLoop->mutex);
        if (mClaimed)
            mDevice->mClaimed = false;
    }

    UsbStatus ClaimInterface() override
    {
        std::lock_guard lock(mLoop->mutex);
        if (const UsbStatus s = Prologue(EmulatedOperation::ClaimInterface); s != UsbStatus::Success)
            return s;
        // Claiming again through the same transport succeeds, while a claim held by another
        // transport gives Busy.
        if (mClaimed)
            return UsbStatus::Success;
        if (mDevice->mClaimed)
            return UsbStatus::Busy;
        mDevice->mClaimed = mClaimed = true;
        return UsbStatus::Success;
    }

    UsbStatus GetInterfaceEndpoints(std::vector<UsbEndpointDescriptor>& endpoints) override
    {
        std::lock_guard lock(mLoop->mutex);
        if (const UsbStatus s = Prologue(EmulatedOperation::GetInterfaceEndpoints); s != UsbStatus::Success)
            return s;
        endpoints = mDevice->mConfig.endpoints;
        return UsbStatus::Success;
    }

    UsbStatus GetMaximumTransferSize(uint8_t endpoint, uint32_t& bytes) override
    {
        std::lock_guard lock(mLoop->mutex);
        if (const UsbStatus s = Prologue(EmulatedOperation::GetMaximumTransferSize, endpoint); s != UsbStatus::Success)
            return s;
        bytes = mDevice->mConfig.maximumTransferSize;
        return UsbStatus::Success;
    }

    UsbStatus SetPipePolicy(uint8_t endpoint, UsbPipePolicy policy, uint32_t value) override
    {
        std::lock_guard lock(mLoop->mutex);
        if (const UsbStatus s = Prologue(EmulatedOperation::SetPipePolicy, endpoint); s != UsbStatus::Success)
            return s;
        auto& policies = mDevice->mPolicies;
        const auto key = std::make_pair(endpoint, policy);
        const auto it = std::find_if(policies.begin(), policies.end(), [&](const auto& p) { return p.first == key; });
        if (it == policies.end())
            policies.push_back({key, value});
        else
            it->second = value;
        return UsbStatus::Success;
    }

    UsbStatus PipeTransfer(uint8_t endpoint, uint8_t* data, uint32_t length, uint32_t timeoutMs,
                           uint32_t& transferred) override
    {
        transferred = 0;
        EmulatedUsbDevice::PipeHandler handler;
        {
            std::lock_guard lock(mLoop->mutex);
            if (const UsbStatus s = Prologue(EmulatedOperation::PipeTransfer, endpoint); s != UsbStatus::Success)
                return s;
            // The handler is copied and called without the lock, since it may block or call device
            // methods that take the same non-recursive mutex.
            handler = mDevice->mPipeHandler;
        }
        if (handler)
            return handler(endpoint, data, length, timeoutMs, transferred);
        // Bit 7 of an endpoint address marks the IN direction: 0x81 times out, 0x01 reports its
        // full length as sent.
        if (endpoint & 0x80)
            return UsbStatus::Timeout;
        transferred = length;
        return UsbStatus::Success;
    }

    UsbStatus ControlTransfer(const UsbSetup& setup, uint8_t* data, uint32_t /*timeoutMs*/,
                              uint32_t& transferred) override
    {
        transferred = 0;
        EmulatedUsbDevice::ControlHandler handler;
        {
            std::lock_guard lock(mLoop->mutex);
            if (const UsbStatus s = Prologue(EmulatedOperation::ControlTransfer); s != UsbStatus::Success)
                return s;
            handler = mDevice->mControlHandler;
        }
        if (!handler)
            return UsbStatus::Pipe;
        return handler(setup, data, transferred);
    }

    UsbStatus ClearHalt(uint8_t endpoint) override
    {
        std::lock_guard lock(mLoop->mutex);
        if (const UsbStatus s = Prologue(EmulatedOperation::ClearHalt, endpoint); s != UsbStatus::Success)
            return s;
        auto& counts = mDevice->mClearHalts;
        const auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& p) { return p.first == endpoint; });
        if (it == counts.end())
            counts.push_back({endpoint, 1});
        else
            ++it->second;
        return UsbStatus::Success;
    }

    UsbStatus ReadDeviceDescriptor(uint8_t* buffer, uint32_t length, uint32_t& transferred) override
    {
        transferred = 0;
        std::lock_guard lock(mLoop->mutex);
        if (const UsbStatus s = Prologue(EmulatedOperation::ReadDeviceDescriptor); s != UsbStatus::Success)
            return s;
        const auto& d = mDevice->mDescriptor;
        transferred = std::min<uint32_t>(length, static_cast<uint32_t>(d.size()));
        if (transferred > 0)  // an empty descriptor has no data pointer to copy from
            std::memcpy(buffer, d.data(), transferred);
        return UsbStatus::Success;
    }

    std::unique_ptr<UsbAsyncTransfer> CreateAsyncInTransfer(uint8_t endpoint, UsbCompletion onComplete) override
    {
        std::lock_guard lock(mLoop->mutex);
        // The endpoint is created if new, even when the configuration does not list it. The Slot
        // constructor must not take the lock, which is held here.
        return std::make_unique<Slot>(mDevice, mLoop, mDevice->EndpointLocked(endpoint), std::move(onComplete));
    }

private:
    // Checks in a fixed order, with the lock held: unplugged, injected fault, unknown endpoint. So
    // a fault is used up even if the endpoint does not exist, but kept when the device is gone.
    UsbStatus Prologue(EmulatedOperation operation, std::optional<uint8_t> endpoint = std::nullopt)
    {
        if (!mDevice->mPlugged)
            return UsbStatus::NoDevice;
        if (const UsbStatus fault = mDevice->TakeFaultLocked(operation); fault != UsbStatus::Success)
            return fault;
        if (endpoint)
        {
            const auto& eps = mDevice->mConfig.endpoints;
            if (std::none_of(eps.begin(), eps.end(), [&](const auto& e) { return e.address == *endpoint; }))
                return UsbStatus::NotFound;
        }
        return UsbStatus::Success;
    }

    std::shared_ptr<EmulatedUsbDevice> mDevice;
    std::shared_ptr<EventLoop> mLoop;
    bool mClaimed = false;  // guarded by the loop's lock
};

}  // namespace EmulatedDetail

using namespace EmulatedDetail;

// --- EmulatedUsbDevice -----------------------------------------------------------------

EmulatedUsbDevice::EmulatedUsbDevice(std::shared_ptr<EventLoop> loop, EmulatedDeviceConfig config, uint64_t session)
    : mLoop(std::move(loop)), mConfig(std::move(config)), mSession(session),
      mFaults(EnumCount<EmulatedOperation>(), {UsbStatus::Success, 0})
{
    // The ids are stored low byte first, as USB requires: vendor 0x1234 becomes 0x34, 0x12.
    mDescriptor = {18,   1, 0x00, 0x02, 0, 0, 0, 64, static_cast<uint8_t>(mConfig.vendorId & 0xFF),
                   static_cast<uint8_t>(mConfig.vendorId >> 8), static_cast<uint8_t>(mConfig.productId & 0xFF),
                   static_cast<uint8_t>(mConfig.productId >> 8), 0, 1, 1, 2, 3, 1};
}

// The loop's list can keep endpoints alive longer than the device, so those with a raw pointer to
// it are removed here.
EmulatedUsbDevice::~EmulatedUsbDevice()
{
    std::lock_guard lock(mLoop->mutex);
    auto& sourced = mLoop->sourced;
    sourced.erase(std::remove_if(sourced.begin(), sourced.end(), [&](const auto& ep) { return ep->device == this; }),
                  sourced.end());
}

UsbBusDevice EmulatedUsbDevice::BusDevice() const
{
    return {mConfig.busNumber, mConfig.portChain, mConfig.vendorId, mConfig.productId, mConfig.serial, mSession};
}

bool EmulatedUsbDevice::IsPlugged() const
{
    std::lock_guard lock(mLoop->mutex);
    return mPlugged;
}

bool EmulatedUsbDevice::IsPluggedLocked() const { return mPlugged; }

void EmulatedUsbDevice::InjectFault(EmulatedOperation operation, UsbStatus status, uint32_t times)
{
    std::lock_guard lock(mLoop->mutex);
    mFaults[static_cast<std::size_t>(operation)] = {status, times};
}

// Uses up one failure if any is set: with times 2, two calls fail and the third succeeds.
// UINT32_MAX is not counted down, so that fault lasts until InjectFault replaces it.
UsbStatus EmulatedUsbDevice::TakeFaultLocked(EmulatedOperation operation)
{
    auto& fault = mFaults[static_cast<std::size_t>(operation)];
    if (fault.second == 0)
        return UsbStatus::Success;
    if (fault.second != UINT32_MAX)
        --fault.second;
    return fault.first;
}

void EmulatedUsbDevice::SetControlHandler(ControlHandler handler)
{
    std::lock_guard lock(mLoop->mutex);
    mControlHandler = std::move(handler);
}

void EmulatedUsbDevice::SetPipeHandler(PipeHandler handler)
{
    std::lock_guard lock(mLoop->mutex);
    mPipeHandler = std::move(handler);
}

void EmulatedUsbDevice::SetDeviceDescriptor(std::vector<uint8_t> descriptor)
{
    std::lock_guard lock(mLoop->mutex);
    mDescriptor = std::move(descriptor);
}

// Finds the endpoint or creates it on first use. Even const queries may create one, so a test can
// wait for reads before any transfer exists, and later slots share that same queue.
std::shared_ptr<InEndpoint> EmulatedUsbDevice::EndpointLocked(uint8_t endpoint) const
{
    for (const auto& ep : mEndpoints)
        if (ep->address == endpoint)
            return ep;
    auto ep = std::make_shared<InEndpoint>();
    ep->address = endpoint;
    ep->device = const_cast<EmulatedUsbDevice*>(this);
    mEndpoints.push_back(ep);
    return ep;
}

void EmulatedUsbDevice::SetBulkSource(uint8_t endpoint, std::shared_ptr<EmulatedBulkSource> source)
{
    std::lock_guard lock(mLoop->mutex);
    const auto ep = EndpointLocked(endpoint);
    ep->source = std::move(source);
    ep->retryAt = {};
    auto& sourced = mLoop->sourced;
    // Removing first keeps the endpoint listed at most once. With a null source it stays out, and
    // its reads wait for CompleteRead.
    sourced.erase(std::remove(sourced.begin(), sourced.end(), ep), sourced.end());
    if (ep->source)
        sourced.push_back(ep);
    mLoop->changed.notify_all();
}

// Clears the retry time and wakes the thread. A source that answered with max(), such as a script
// at a Hold step, is asked again this way.
void EmulatedUsbDevice::Kick(uint8_t endpoint)
{
    std::lock_guard lock(mLoop->mutex);
    EndpointLocked(endpoint)->retryAt = {};
    mLoop->changed.notify_all();
}

// Counts reads still in the queue, not those handed to a source or already posted for completion.
std::size_t EmulatedUsbDevice::PendingReads(uint8_t endpoint) const
{
    std::lock_guard lock(mLoop->mutex);
    return EndpointLocked(endpoint)->waiting.size();
}

bool EmulatedUsbDevice::WaitForPendingReads(uint8_t endpoint, std::size_t count,
                                            std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(mLoop->mutex);
    const auto ep = EndpointLocked(endpoint);
    return mLoop->changed.wait_for(lock, timeout, [&] { return ep->waiting.size() >= count; });
}

// Finishes one waiting read by hand, counted from the oldest. With A, B and C waiting, index 1
// ends B and C moves to index 1. Bytes beyond the read's length are dropped.
bool EmulatedUsbDevice::CompleteRead(uint8_t endpoint, std::size_t index, UsbStatus status,
                                     std::span<const uint8_t> bytes)
{
    std::lock_guard lock(mLoop->mutex);
    auto& waiting = EndpointLocked(endpoint)->waiting;
    if (index >= waiting.size())
        return false;
    const PendingRead read = waiting[index];
    waiting.erase(index);
    const auto length = std::min<uint32_t>(read.length, static_cast<uint32_t>(bytes.size()));
    if (length > 0)
        std::memcpy(read.buffer, bytes.data(), length);
    mLoop->PostLocked({read.slot, status, length});
    return true;
}

std::optional<uint32_t> EmulatedUsbDevice::GetPipePolicy(uint8_t endpoint, UsbPipePolicy policy) const
{
    std::lock_guard lock(mLoop->mutex);
    for (const auto& [key, value] : mPolicies)
        if (key == std::make_pair(endpoint, policy))
            return value;
    return std::nullopt;
}

uint32_t EmulatedUsbDevice::ClearHaltCount(uint8_t endpoint) const
{
    std::lock_guard lock(mLoop->mutex);
    for (const auto& [ep, count] : mClearHalts)
        if (ep == endpoint)
            return count;
    return 0;
}

uint32_t EmulatedUsbDevice::OpenCount() const
{
    std::lock_guard lock(mLoop->mutex);
    return mOpenCount;
}

// Ends waiting reads through the ready queue, so their callbacks run later on the event thread. A
// read inside its source is not in the queue; ServeOneSource sees mPlugged false if that source
// gives nothing.
void EmulatedUsbDevice::UnplugLocked()
{
    mPlugged = false;
    for (const auto& ep : mEndpoints)
    {
        for (std::size_t i = 0; i < ep->waiting.size(); ++i)
            mLoop->PostLocked({ep->waiting[i].slot, UsbStatus::NoDevice, 0});
        ep->waiting.clear();
    }
    mLoop->changed.notify_all();
}

// --- EmulatedUsbBus --------------------------------------------------------------------

EmulatedUsbBus::EmulatedUsbBus() : mLoop(std::make_shared<EventLoop>()) {}

EmulatedUsbBus::~EmulatedUsbBus() = default;

std::shared_ptr<EmulatedUsbBus> EmulatedUsbBus::Instance()
{
    static const std::shared_ptr<EmulatedUsbBus> instance = std::make_shared<EmulatedUsbBus>();
    return instance;
}

std::shared_ptr<EmulatedUsbDevice> EmulatedUsbBus::Plug(EmulatedDeviceConfig config)
{
    std::lock_guard lock(mLoop->mutex);
    // Each plugged device gets a new session number, so an entry listed before a replug no longer
    // matches in Open, even at the same port.
    auto device = std::make_shared<EmulatedUsbDevice>(mLoop, std::move(config), mNextSession++);
    mDevices.push_back(device);
    return device;
}

void EmulatedUsbBus::Unplug(const std::shared_ptr<EmulatedUsbDevice>& device)
{
    std::lock_guard lock(mLoop->mutex);
    if (device->mPlugged)
        device->UnplugLocked();
    mDevices.erase(std::remove(mDevices.begin(), mDevices.end(), device), mDevices.end());
}

std::shared_ptr<EmulatedUsbDevice> EmulatedUsbBus::ReEnumerate(const std::shared_ptr<EmulatedUsbDevice>& device,
                                                               EmulatedDeviceConfig config)
{
    // The old device's place wins over the new configuration. Unplug and Plug each take the lock,
    // so it must not be held here.
    config.busNumber = device->mConfig.busNumber;
    config.portChain = device->mConfig.portChain;
    Unplug(device);
    return Plug(std::move(config));
}

void EmulatedUsbBus::InjectListFault(UsbStatus status, uint32_t times)
{
    std::lock_guard lock(mLoop->mutex);
    mListFault = {status, times};
}

std::vector<UsbBusDevice> EmulatedUsbBus::ListDevices()
{
    std::lock_guard lock(mLoop->mutex);
    if (mListFault.second > 0)
    {
        --mListFault.second;
        throw RecoverableException("libusb_get_device_list failed; " + UsbStatusText(mListFault.first));
    }
    // A source's Remove step marks the device unplugged on the event thread but leaves the bus's
    // list alone, so the entry is dropped here.
    std::erase_if(mDevices, [](const auto& d) { return !d->mPlugged; });
    std::vector<UsbBusDevice> devices;
    for (const auto& d : mDevices)
        devices.push_back(d->BusDevice());
    return devices;
}

UsbStatus EmulatedUsbBus::Open(const UsbBusDevice& wanted, std::unique_ptr<UsbTransport>& transport)
{
    std::unique_ptr<UsbTransport> opened;
    {
        std::lock_guard lock(mLoop->mutex);
        const auto it = std::find_if(mDevices.begin(), mDevices.end(), [&](const auto& d) {
            return d->mPlugged && d->mSession == wanted.session && d->mConfig.busNumber == wanted.busNumber &&
                   d->mConfig.portChain == wanted.portChain;
        });
        if (it == mDevices.end())
            return UsbStatus::NoDevice;
        if (const UsbStatus fault = (*it)->TakeFaultLocked(EmulatedOperation::Open); fault != UsbStatus::Success)
            return fault;
        ++(*it)->mOpenCount;
        opened = std::make_unique<Transport>(*it, mLoop);
    }
    // The transport it replaces takes the loop's lock to let its claim go.
    transport = std::move(opened);
    return UsbStatus::Success;
}

// --- ScriptedBulkSource ----------------------------------------------------------------

std::shared_ptr<ScriptedBulkSource> ScriptedBulkSource::Add(Step step)
{
    // Returning a shared pointer to itself allows chaining but needs the source to be owned by a
    // shared_ptr already. Steps have no lock, so the script must be complete before the event
    // thread starts reading it.
    mSteps.push_back(step);
    return shared_from_this();
}

std::shared_ptr<ScriptedBulkSource> ScriptedBulkSource::Data(uint32_t size, uint64_t count)
{
    return Add({Kind::Data, count, size});
}

std::shared_ptr<ScriptedBulkSource> ScriptedBulkSource::Error(UsbStatus status, uint64_t count)
{
    return Add({Kind::Error, count, 0, status});
}

std::shared_ptr<ScriptedBulkSource> ScriptedBulkSource::Hold() { return Add({Kind::Hold, 1}); }

std::shared_ptr<ScriptedBulkSource> ScriptedBulkSource::Remove() { return Add({Kind::Remove, 1}); }

std::shared_ptr<ScriptedBulkSource> ScriptedBulkSource::Rate(uint64_t bytesPerSecond)
{
    mRate = bytesPerSecond;
    return shared_from_this();
}

std::shared_ptr<ScriptedBulkSource> ScriptedBulkSource::FillPayload(bool fill)
{
    mFill = fill;
    return shared_from_this();
}

// Remembers one release, even before the script reaches its Hold; two in a row count as one.
// Waking the event thread is left to Kick.
void ScriptedBulkSource::Release() { mReleased = true; }

// Reads back the number that Next puts at the start of a Data read, low byte first: bytes 05 01
// give 0x0105, or 261.
uint64_t ScriptedBulkSource::ReadNumber(const uint8_t* data, uint64_t size)
{
    uint64_t number = 0;
    for (uint64_t i = 0; i < std::min<uint64_t>(size, 8); ++i)
        number |= static_cast<uint64_t>(data[i]) << (8 * i);
    return number;
}

std::optional<EmulatedReadOutcome> ScriptedBulkSource::Next(std::span<uint8_t> buffer, Clock::time_point now,
                                                            Clock::time_point& retryAt)
{
    while (true)
    {
        // The pace holds for the whole script: an Error or Remove after a Data step also waits
        // until that data's time is up.
        if (mRate != 0 && now < mNextAt)
        {
            retryAt = mNextAt;
            return std::nullopt;
        }
        // A loop rather than a single check, so that steps with a count of 0 are passed over too.
        while (mStep < mSteps.size() && mDoneInStep >= mSteps[mStep].count)
        {
            ++mStep;
            mDoneInStep = 0;
        }
        if (mStep >= mSteps.size())
        {
            retryAt = Clock::time_point::max();
            return std::nullopt;
        }
        const Step& step = mSteps[mStep];
        switch (step.kind)
        {
        case Kind::Hold:
            // exchange takes the release away while reading it, so each Hold needs its own.
            if (!mReleased.exchange(false))
            {
                retryAt = Clock::time_point::max();
                return std::nullopt;
            }
            ++mDoneInStep;
            continue;
        case Kind::Remove:
            ++mDoneInStep;
            return EmulatedReadOutcome{UsbStatus::NoDevice, 0, true};
        case Kind::Error:
            ++mDoneInStep;
            return EmulatedReadOutcome{step.status, 0, false};
        case Kind::Data:
        {
            ++mDoneInStep;
            const uint64_t number = mServed.load(std::memory_order_relaxed);
            const uint32_t length = std::min<uint32_t>(step.size, static_cast<uint32_t>(buffer.size()));
            for (uint32_t i = 0; i < std::min<uint32_t>(length, 8); ++i)
                buffer[i] = static_cast<uint8_t>(number >> (8 * i));
            if (mFill && length > 8)
            {
                // (number + offset) & 0xFF repeats every 256 bytes: copy one period at a time.
                uint8_t period[256];
                for (uint32_t i = 0; i < 256; ++i)
                    period[i] = static_cast<uint8_t>(number + i);
                // The first piece ends at a multiple of 256 and later ones start at one: for
                // length 600 the copies are 248, 256 and 88 bytes.
                for (uint32_t at = 8; at < length;)
                {
                    const uint32_t n = std::min<uint32_t>(length - at, 256 - at % 256);
                    std::memcpy(&buffer[at], &period[at % 256], n);
                    at += n;
                }
            }
            // Sets when the next read may come: 4096 bytes at 1,000,000 bytes per second take
            // 4.096 ms. Time counts from now, so a late reader gets no burst. The product stays
            // below about 4.3e18 for a 32-bit length and fits in 64 bits.
            if (mRate != 0)
                mNextAt = std::max(now, mNextAt) + std::chrono::nanoseconds(length * 1'000'000'000ULL / mRate);
            mServed.fetch_add(1, std::memory_order_relaxed);
            return EmulatedReadOutcome{UsbStatus::Success, length, false};
        }
        }
    }
}

}  // namespace Zelkor
