/*
 * Drives the emulated bus as a host would, through listing, opening and transfers, while the test
 * also plays the device by plugging, injecting faults and answering reads. Asynchronous results
 * arrive on the event thread and are gathered in Completions, which the test waits on before it
 * checks them. Two rules recur: the recorder is declared before the slots that call it, and its
 * mutex must be free whenever a slot is waited for or destroyed, because the callback takes that
 * mutex.
 */
#include "usb_device/EmulatedUsbBus.h"

#include "base_device/DeviceErrors.h"

#include "zelkor_base/testing/FinishesWithin.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace Zelkor::Testing {

using namespace std::chrono_literals;

namespace {

// The default device sits on bus 3 behind ports 2 and 1, which reads as location 3-2.1. It has one
// OUT pipe, 0x01, and one IN pipe, 0x81; other endpoint addresses are unknown to it.
EmulatedDeviceConfig Config(std::vector<uint8_t> ports = {2, 1})
{
    EmulatedDeviceConfig config;
    config.busNumber = 3;
    config.portChain = std::move(ports);
    config.vendorId = 0x1234;
    config.productId = 0x5678;
    config.serial = "AB12C";
    config.endpoints = {{0x01, UsbTransferType::Bulk, 512}, {0x81, UsbTransferType::Bulk, 512}};
    return config;
}

// A failed open is recorded against the test but does not end it, since a fatal assertion cannot
// be used in a function that returns a value.
std::unique_ptr<UsbTransport> OpenOrFail(EmulatedUsbBus& bus, const UsbBusDevice& d)
{
    std::unique_ptr<UsbTransport> t;
    EXPECT_EQ(bus.Open(d, t), UsbStatus::Success);
    return t;
}

// Records completions in arrival order and lets a test wait for a number of them.
struct Completions
{
    struct Entry
    {
        int slot;
        UsbStatus status;
        uint32_t length;
        std::thread::id thread;
    };
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<Entry> entries;

    // The callback keeps a pointer to this recorder, so the recorder has to outlive every slot
    // made with it. The slot number tells apart completions that share one recorder.
    UsbCompletion For(int slot)
    {
        return [this, slot](UsbStatus status, uint32_t length) {
            std::lock_guard lock(mutex);
            entries.push_back({slot, status, length, std::this_thread::get_id()});
            cv.notify_all();
        };
    }
    // Counts all completions since the start, not new ones, so a test that reads repeatedly passes
    // 1, 2, 3 and so on. After 10 seconds it returns false, which turns a lost callback into a
    // failure instead of a hang.
    bool WaitFor(std::size_t count)
    {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, 10s, [&] { return entries.size() >= count; });
    }
};

}  // namespace

TEST(EmulatedUsbBus, ListsPluggedDevicesWithLocationAndForgetsUnplugged)
{
    EmulatedUsbBus bus;
    EXPECT_TRUE(bus.ListDevices().empty());
    auto a = bus.Plug(Config({2, 1}));
    auto b = bus.Plug(Config({4}));
    auto list = bus.ListDevices();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].Location(), "3-2.1");
    EXPECT_EQ(list[1].Location(), "3-4");
    EXPECT_EQ(list[0].serial, "AB12C");
    EXPECT_EQ(list[0].vendorId, 0x1234);
    // Both devices have the same ids and serial, so besides the location it is the session that
    // tells them apart.
    EXPECT_NE(list[0].session, list[1].session);

    bus.Unplug(a);
    list = bus.ListDevices();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0], b->BusDevice());
}

// A device that comes back with another configuration keeps its location but gets a new session,
// and whatever was opened or listed before must not reach the new one.
TEST(EmulatedUsbBus, ReEnumeratedDeviceIsANewIncarnationAtTheSamePlace)
{
    EmulatedUsbBus bus;
    auto boot = bus.Plug(Config());
    // Copied before the change, to have an identity that is out of date later on.
    const UsbBusDevice old = boot->BusDevice();
    auto transport = OpenOrFail(bus, old);
    ASSERT_EQ(transport->ClaimInterface(), UsbStatus::Success);

    EmulatedDeviceConfig next = Config({9, 9});
    next.productId = 0x9999;
    auto running = bus.ReEnumerate(boot, next);

    const auto list = bus.ListDevices();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].Location(), "3-2.1");  // the place is kept, not the new config's ports
    EXPECT_EQ(list[0].productId, 0x9999);
    EXPECT_NE(list[0].session, old.session);

    std::unique_ptr<UsbTransport> stale;
    // The location still matches a plugged device, so the refusal has to come from the old
    // session.
    EXPECT_EQ(bus.Open(old, stale), UsbStatus::NoDevice);
    uint32_t n = 0;
    uint8_t byte = 0;
    // The open transport belongs to the old device and does not move over to its successor.
    EXPECT_EQ(transport->PipeTransfer(0x01, &byte, 1, 100, n), UsbStatus::NoDevice);
    EXPECT_NE(OpenOrFail(bus, list[0]), nullptr);
}

// An injected list fault lasts for one listing: the first call throws, the second one works again.
TEST(EmulatedUsbBus, ListFaultThrowsRecoverableWithTheLibusbText)
{
    EmulatedUsbBus bus;
    bus.InjectListFault(UsbStatus::NoMem);
    try
    {
        bus.ListDevices();
        FAIL() << "expected a throw";
    }
    catch (const RecoverableException& e)
    {
        EXPECT_STREQ(e.message(), "libusb_get_device_list failed; LIBUSB_ERROR_NO_MEM: Insufficient memory");
    }
    EXPECT_NO_THROW(bus.ListDevices());
}

// Runs each operation three times with two faults injected. The first two calls must return the
// fault and the third must succeed, which shows both that the fault reaches its operation and that
// its count runs out.
TEST(EmulatedUsbBus, InjectedFaultsHitTheirOperationForTheGivenCount)
{
    struct Case
    {
        EmulatedOperation operation;
        std::function<UsbStatus(EmulatedUsbBus&, const UsbBusDevice&, UsbTransport*)> call;
    };
    const std::vector<Case> cases = {
        {EmulatedOperation::Open,
         [](EmulatedUsbBus& bus, const UsbBusDevice& d, UsbTransport*) {
             std::unique_ptr<UsbTransport> t;
             return bus.Open(d, t);
         }},
        {EmulatedOperation::ClaimInterface, [](auto&, auto&, UsbTransport* t) { return t->ClaimInterface(); }},
        {EmulatedOperation::GetInterfaceEndpoints,
         [](auto&, auto&, UsbTransport* t) {
             std::vector<UsbEndpointDescriptor> e;
             return t->GetInterfaceEndpoints(e);
         }},
        {EmulatedOperation::GetMaximumTransferSize,
         [](auto&, auto&, UsbTransport* t) {
             uint32_t v = 0;
             return t->GetMaximumTransferSize(0x81, v);
         }},
        {EmulatedOperation::SetPipePolicy,
         [](auto&, auto&, UsbTransport* t) { return t->SetPipePolicy(0x81, UsbPipePolicy::RawIo, 1); }},
        {EmulatedOperation::PipeTransfer,
         [](auto&, auto&, UsbTransport* t) {
             // The OUT pipe is used because an IN pipe without a handler would end in Timeout, and
             // the third call could then not succeed.
             uint8_t b[4] = {};
             uint32_t n = 0;
             return t->PipeTransfer(0x01, b, 4, 10, n);
         }},
        {EmulatedOperation::ControlTransfer,
         [](auto&, auto&, UsbTransport* t) {
             uint32_t n = 0;
             return t->ControlTransfer({0x40, 1, 0, 0, 0}, nullptr, 10, n);
         }},
        {EmulatedOperation::ClearHalt, [](auto&, auto&, UsbTransport* t) { return t->ClearHalt(0x81); }},
        {EmulatedOperation::ReadDeviceDescriptor,
         [](auto&, auto&, UsbTransport* t) {
             uint8_t b[18];
             uint32_t n = 0;
             return t->ReadDeviceDescriptor(b, 18, n);
         }},
        {EmulatedOperation::SubmitRead,
         [](auto&, auto&, UsbTransport* t) {
             static uint8_t buffer[16];
             // The slot dies when the lambda returns, which cancels the accepted read and waits
             // for it. The status is taken before that, and the next call finds no read left over.
             auto slot = t->CreateAsyncInTransfer(0x81, [](UsbStatus, uint32_t) {});
             const UsbStatus s = slot->Submit(buffer, sizeof buffer);
             return s;
         }},
    };
    // Fails when an operation is added to the enum without a row in the table.
    ASSERT_EQ(cases.size(), EnumCount<EmulatedOperation>());
    for (const Case& c : cases)
    {
        SCOPED_TRACE(fmt::format("{}", c.operation));
        // A new bus for each case keeps faults and claims of one operation away from the next.
        EmulatedUsbBus bus;
        auto device = bus.Plug(Config());
        // Without a handler a control transfer ends in Pipe, the very status injected below, and
        // the third call could not be told from a fault.
        device->SetControlHandler([](const UsbSetup&, uint8_t*, uint32_t& n) {
            n = 0;
            return UsbStatus::Success;
        });
        auto transport = OpenOrFail(bus, device->BusDevice());
        device->InjectFault(c.operation, UsbStatus::Pipe, 2);
        EXPECT_EQ(c.call(bus, device->BusDevice(), transport.get()), UsbStatus::Pipe);
        EXPECT_EQ(c.call(bus, device->BusDevice(), transport.get()), UsbStatus::Pipe);
        EXPECT_EQ(c.call(bus, device->BusDevice(), transport.get()), UsbStatus::Success);
    }
}

// Checks first what transfers do with no handler set, then that a handler sees the request
// unchanged and that its data and length come back to the caller.
TEST(EmulatedUsbBus, SynchronousDefaultsAndHandlers)
{
    EmulatedUsbBus bus;
    auto device = bus.Plug(Config());
    auto t = OpenOrFail(bus, device->BusDevice());
    uint8_t data[8] = {};
    // Starts at a value no call returns, so the 8 checked below must have been written by the
    // transfer.
    uint32_t n = 99;
    EXPECT_EQ(t->PipeTransfer(0x01, data, 8, 10, n), UsbStatus::Success);
    EXPECT_EQ(n, 8u);
    EXPECT_EQ(t->PipeTransfer(0x81, data, 8, 10, n), UsbStatus::Timeout);
    // 0x02 is not in the configuration, so the call fails before the default for OUT pipes can
    // accept the data.
    EXPECT_EQ(t->PipeTransfer(0x02, data, 8, 10, n), UsbStatus::NotFound);
    EXPECT_EQ(t->ControlTransfer({0xC0, 1, 0, 0, 8}, data, 10, n), UsbStatus::Pipe);

    UsbSetup seen;
    device->SetControlHandler([&](const UsbSetup& setup, uint8_t* d, uint32_t& transferred) {
        seen = setup;
        d[0] = 0x5A;
        transferred = 1;
        return UsbStatus::Success;
    });
    EXPECT_EQ(t->ControlTransfer({0xC0, 7, 0x102, 0x304, 8}, data, 10, n), UsbStatus::Success);
    EXPECT_EQ(seen, (UsbSetup{0xC0, 7, 0x102, 0x304, 8}));
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(data[0], 0x5A);

    uint8_t descriptor[18] = {};
    ASSERT_EQ(t->ReadDeviceDescriptor(descriptor, 18, n), UsbStatus::Success);
    EXPECT_EQ(n, 18u);
    // A USB device descriptor holds the vendor id at offset 8 and the product id at offset 10, low
    // byte first: 0x34 and 0x12 make 0x1234.
    EXPECT_EQ(descriptor[8] | descriptor[9] << 8, 0x1234);
    EXPECT_EQ(descriptor[10] | descriptor[11] << 8, 0x5678);

    EXPECT_EQ(t->SetPipePolicy(0x81, UsbPipePolicy::IgnoreShortPackets, 0), UsbStatus::Success);
    EXPECT_EQ(device->GetPipePolicy(0x81, UsbPipePolicy::IgnoreShortPackets), 0u);
    // A policy that was not set reads as no value, which differs from one set to 0 as above.
    EXPECT_EQ(device->GetPipePolicy(0x81, UsbPipePolicy::RawIo), std::nullopt);
    EXPECT_EQ(t->ClearHalt(0x81), UsbStatus::Success);
    EXPECT_EQ(device->ClearHaltCount(0x81), 1u);
}

TEST(EmulatedUsbBus, OneClaimPerDeviceUntilTheTransportCloses)
{
    EmulatedUsbBus bus;
    auto device = bus.Plug(Config());
    auto first = OpenOrFail(bus, device->BusDevice());
    auto second = OpenOrFail(bus, device->BusDevice());
    EXPECT_EQ(first->ClaimInterface(), UsbStatus::Success);
    EXPECT_EQ(second->ClaimInterface(), UsbStatus::Busy);
    // Destroying the holder frees the claim, so the same call that was just told Busy now
    // succeeds.
    first.reset();
    EXPECT_EQ(second->ClaimInterface(), UsbStatus::Success);
    // The count is of opens made, not of transports still open: one of the two is already gone.
    EXPECT_EQ(device->OpenCount(), 2u);
}

// Opening into a pointer that holds a transport replaces it; the old one lets its claim go.
TEST(EmulatedUsbBus, OpeningOverAnOpenTransportReleasesTheOldOne)
{
    EmulatedUsbBus bus;
    auto device = bus.Plug(Config());
    auto transport = OpenOrFail(bus, device->BusDevice());
    ASSERT_EQ(transport->ClaimInterface(), UsbStatus::Success);
    // The old transport's destructor takes the loop's lock, so Open must not replace the pointer
    // while holding that lock. The time limit is there for the deadlock that would follow.
    Testing::FinishesWithin("Open over an open transport", std::chrono::seconds(20),
                            [&] { EXPECT_EQ(bus.Open(device->BusDevice(), transport), UsbStatus::Success); });
    // This would be Busy if the replaced transport still held its claim.
    EXPECT_EQ(transport->ClaimInterface(), UsbStatus::Success);
    EXPECT_EQ(device->OpenCount(), 2u);
}

// Three reads wait on one endpoint and the test answers them out of order; the callbacks must
// follow the order of the answers, not that of the submits.
TEST(EmulatedUsbBus, CompletionsRunOnTheEventThreadInTheOrderTheyAreGiven)
{
    EmulatedUsbBus bus;
    auto device = bus.Plug(Config());
    auto t = OpenOrFail(bus, device->BusDevice());
    Completions done;
    std::vector<std::unique_ptr<UsbAsyncTransfer>> slots;
    std::vector<std::array<uint8_t, 16>> buffers(3);
    for (int i = 0; i < 3; ++i)
    {
        slots.push_back(t->CreateAsyncInTransfer(0x81, done.For(i)));
        ASSERT_EQ(slots.back()->Submit(buffers[i].data(), 16), UsbStatus::Success);
    }
    // Slot 0 is still Pending, and a slot carries one read at a time.
    EXPECT_EQ(slots[0]->Submit(buffers[0].data(), 16), UsbStatus::Busy);
    ASSERT_TRUE(device->WaitForPendingReads(0x81, 3, 5s));

    const uint8_t bytes[] = {1, 2, 3, 4};
    // The index counts the reads still waiting. Taking index 2 from reads 0, 1, 2 leaves 0 and 1;
    // taking index 0 then leaves read 1 alone, so index 1 no longer exists.
    ASSERT_TRUE(device->CompleteRead(0x81, 2, UsbStatus::Success, bytes));  // newest first
    ASSERT_TRUE(device->CompleteRead(0x81, 0, UsbStatus::Pipe));
    EXPECT_FALSE(device->CompleteRead(0x81, 1, UsbStatus::Success));  // only one left, at index 0
    ASSERT_TRUE(done.WaitFor(2));
    // Declared last, the lock is released before the slots are destroyed. Slot 1 still has a read
    // waiting, and its cancel callback needs this mutex.
    std::lock_guard lock(done.mutex);
    ASSERT_EQ(done.entries.size(), 2u);
    EXPECT_EQ(done.entries[0].slot, 2);
    EXPECT_EQ(done.entries[0].length, 4u);
    EXPECT_EQ(buffers[2][3], 4);
    EXPECT_EQ(done.entries[1].slot, 0);
    EXPECT_EQ(done.entries[1].status, UsbStatus::Pipe);
    for (const auto& e : done.entries)
        EXPECT_NE(e.thread, std::this_thread::get_id());
}

TEST(EmulatedUsbBus, CancelEndsAWaitingReadAndDestroyingASlotWaitsForItsCallback)
{
    EmulatedUsbBus bus;
    auto device = bus.Plug(Config());
    auto t = OpenOrFail(bus, device->BusDevice());
    Completions done;
    uint8_t buffer[16];
    auto slot = t->CreateAsyncInTransfer(0x81, done.For(0));
    ASSERT_EQ(slot->Submit(buffer, 16), UsbStatus::Success);
    // Cancel only queues the ending; once WaitUntilIdle returns, the callback has run and its
    // entry can be checked without WaitFor.
    slot->Cancel();
    slot->WaitUntilIdle();
    {
        // The block ends the lock before the slot is destroyed below: that waits for a callback
        // which takes the same mutex.
        std::lock_guard lock(done.mutex);
        ASSERT_EQ(done.entries.size(), 1u);
        EXPECT_EQ(done.entries[0].status, UsbStatus::Cancelled);
    }
    ASSERT_EQ(slot->Submit(buffer, 16), UsbStatus::Success);
    slot.reset();  // cancels and waits
    std::lock_guard lock(done.mutex);
    // Checked with no wait of its own, so the second entry proves that the destructor waited for
    // the callback.
    EXPECT_EQ(done.entries.size(), 2u);
    EXPECT_EQ(device->PendingReads(0x81), 0u);
}

TEST(EmulatedUsbBus, UnplugEndsWaitingReadsAndRefusesNewOnes)
{
    EmulatedUsbBus bus;
    auto device = bus.Plug(Config());
    auto t = OpenOrFail(bus, device->BusDevice());
    Completions done;
    uint8_t buffer[2][16];
    auto a = t->CreateAsyncInTransfer(0x81, done.For(0));
    auto b = t->CreateAsyncInTransfer(0x81, done.For(1));
    ASSERT_EQ(a->Submit(buffer[0], 16), UsbStatus::Success);
    ASSERT_EQ(b->Submit(buffer[1], 16), UsbStatus::Success);
    bus.Unplug(device);
    ASSERT_TRUE(done.WaitFor(2));
    // WaitFor can return while the callback is still finishing, so the slot may not be Idle yet.
    a->WaitUntilIdle();
    EXPECT_EQ(a->Submit(buffer[0], 16), UsbStatus::NoDevice);
    std::lock_guard lock(done.mutex);
    EXPECT_EQ(done.entries[0].status, UsbStatus::NoDevice);
    EXPECT_EQ(done.entries[1].status, UsbStatus::NoDevice);
    EXPECT_FALSE(device->IsPlugged());
}

TEST(EmulatedUsbBus, ScriptedSourcePlaysItsStepsInOrder)
{
    EmulatedUsbBus bus;
    auto device = bus.Plug(Config());
    // With 64-byte reads the script gives two reads cut from 100 to 64 bytes, an empty one, an
    // error, then a pause, 20 bytes and the unplug. The empty read counts as a data read too and
    // uses up number 2.
    auto source = std::make_shared<ScriptedBulkSource>()
                      ->Data(100, 2)
                      ->Data(0)
                      ->Error(UsbStatus::Pipe)
                      ->Hold()
                      ->Data(20)
                      ->Remove();
    device->SetBulkSource(0x81, source);
    auto t = OpenOrFail(bus, device->BusDevice());
    Completions done;
    std::vector<uint8_t> buffer(64);
    auto slot = t->CreateAsyncInTransfer(0x81, done.For(0));

    // Submits one read and returns the newest entry; expected is the total number of completions
    // by then. The second wait for Idle makes sure the event thread is done with the slot before
    // the test goes on.
    auto readOne = [&](std::size_t expected) {
        slot->WaitUntilIdle();
        EXPECT_EQ(slot->Submit(buffer.data(), static_cast<uint32_t>(buffer.size())), UsbStatus::Success);
        EXPECT_TRUE(done.WaitFor(expected));
        slot->WaitUntilIdle();
        std::lock_guard lock(done.mutex);
        return done.entries.back();
    };
    auto first = readOne(1);
    EXPECT_EQ(first.length, 64u);  // cut to the read's length
    EXPECT_EQ(ScriptedBulkSource::ReadNumber(buffer.data(), 64), 0u);
    readOne(2);
    EXPECT_EQ(ScriptedBulkSource::ReadNumber(buffer.data(), 64), 1u);
    EXPECT_EQ(readOne(3).length, 0u);
    EXPECT_EQ(readOne(4).status, UsbStatus::Pipe);

    // Held until released and kicked.
    ASSERT_EQ(slot->Submit(buffer.data(), 64), UsbStatus::Success);
    // Gives the event thread time to ask the source, so that a Hold that failed to hold would
    // show.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(device->PendingReads(0x81), 1u);
    // Release has to come before the kick. The other way round, the source could be asked while
    // still holding, and nothing would make the loop ask again.
    source->Release();
    device->Kick(0x81);
    ASSERT_TRUE(done.WaitFor(5));
    slot->WaitUntilIdle();
    // No read is under way once the slot is Idle, so the entries can be read without the lock.
    EXPECT_EQ(done.entries[4].length, 20u);

    EXPECT_EQ(readOne(6).status, UsbStatus::NoDevice);
    // The loop unplugs the device under the same lock in which it sets the slot Idle, so readOne
    // cannot return before the device is gone.
    EXPECT_FALSE(device->IsPlugged());
    EXPECT_TRUE(bus.ListDevices().empty());
}

TEST(EmulatedUsbBus, AKickWhileTheSourceIsAskedIsNotLost)
{
    // Says "not yet, only after a kick" the first time, but only once the test has kicked: the
    // device's state changed (a start command) while the event thread was asking.
    struct LateSource : EmulatedBulkSource
    {
        std::mutex mutex;
        std::condition_variable cv;
        bool asking = false;
        bool kicked = false;
        int calls = 0;

        std::optional<EmulatedReadOutcome> Next(std::span<uint8_t> buffer, Clock::time_point,
                                                Clock::time_point& retryAt) override
        {
            std::unique_lock lock(mutex);
            // Any call after the first fills the whole read, so the test passes only if the loop
            // asks a second time.
            if (calls++ > 0)
                return EmulatedReadOutcome{UsbStatus::Success, static_cast<uint32_t>(buffer.size()), false};
            asking = true;
            cv.notify_all();
            cv.wait(lock, [&] { return kicked; });
            // Without the kick this answer would leave the read waiting with no time set to ask
            // again.
            retryAt = Clock::time_point::max();
            return std::nullopt;
        }
    };
    EmulatedUsbBus bus;
    auto device = bus.Plug(Config());
    auto source = std::make_shared<LateSource>();
    device->SetBulkSource(0x81, source);
    auto t = OpenOrFail(bus, device->BusDevice());
    Completions done;
    std::vector<uint8_t> buffer(64);
    auto slot = t->CreateAsyncInTransfer(0x81, done.For(0));
    ASSERT_EQ(slot->Submit(buffer.data(), 64), UsbStatus::Success);
    {
        // From here on the event thread is inside Next and stays there until kicked is set, so the
        // kick below is sure to fall in the middle of the question.
        std::unique_lock lock(source->mutex);
        ASSERT_TRUE(source->cv.wait_for(lock, 10s, [&] { return source->asking; }));
    }
    device->Kick(0x81);
    {
        std::lock_guard lock(source->mutex);
        source->kicked = true;
    }
    source->cv.notify_all();
    ASSERT_TRUE(done.WaitFor(1));
    slot->WaitUntilIdle();
    EXPECT_EQ(done.entries[0].length, 64u);
}

// Three reads through a rate limit, with only the shortest possible time checked: a busy machine
// may make them later, but not earlier.
TEST(EmulatedUsbBus, RateLimitedSourceSpacesItsReads)
{
    EmulatedUsbBus bus;
    auto device = bus.Plug(Config());
    // 1000 bytes per read at 20,000 bytes/s: one read every 50 ms after the first.
    device->SetBulkSource(0x81, std::make_shared<ScriptedBulkSource>()->Data(1000, 3)->Rate(20'000));
    auto t = OpenOrFail(bus, device->BusDevice());
    Completions done;
    std::vector<uint8_t> buffer(1000);
    auto slot = t->CreateAsyncInTransfer(0x81, done.For(0));
    // Taken before the first submit, so the measured time cannot come out shorter than the spacing
    // itself.
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 1; i <= 3; ++i)
    {
        slot->WaitUntilIdle();
        ASSERT_EQ(slot->Submit(buffer.data(), 1000), UsbStatus::Success);
        ASSERT_TRUE(done.WaitFor(i));
    }
    // The first read is answered at once, the second after 50 ms at the earliest and the third
    // after 100 ms.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
}

}  // namespace Zelkor::Testing
