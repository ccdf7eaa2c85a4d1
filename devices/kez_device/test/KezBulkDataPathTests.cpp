// The bulk data path on its own, fed buffers as the read stream would hand them over: packets
// reach the hooks in order, and bad data fails the path exactly once.
#include "kez_device/KezBulkDataPath.h"

#include "usb_device/testing/EmulatedFixture.h"
#include "zelkor_base/testing/LogCapture.h"
#include "zelkor_base/testing/WaitUntil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace Zelkor::Testing {
namespace {

using namespace std::chrono_literals;

// Waveform packets of `words` 32-bit words each (header included), for `ids` in order.
UsbDevice::Buffer Packets(const std::vector<uint8_t>& ids, uint16_t words = 2)
{
    const size_t size = ids.size() * words * 4u;
    UsbDevice::Buffer buffer{std::shared_ptr<uint8_t[]>(new uint8_t[size]()), size};
    for (size_t i = 0; i < ids.size(); ++i)
    {
        const uint32_t header = ids[i] | (uint32_t{words} * 4u) << 16;
        std::memcpy(buffer.data.get() + i * words * 4u, &header, 4);
    }
    return buffer;
}

struct PathFixture
{
    std::vector<uint8_t> delivered, subscribed;
    std::vector<std::string> calls;
    bool throwOnDeliver = false;
    LogCapture* log = nullptr;  // when set, `fail` notes a critical line written before it
    KezBulkDataPath path{nullptr, Hooks()};
    Tasks::TaskHandle task;  // no executor: Process is called by the test

    KezBulkDataPath::Hooks Hooks()
    {
        KezBulkDataPath::Hooks hooks;
        hooks.deliver = [this](std::span<const KezStreamCutter::CutPacket> packets) {
            for (const auto& packet : packets)
                delivered.push_back(packet.header.mInstrumentId);
            if (throwOnDeliver)
                throw DeviceError("the instrument refused its packet");
        };
        hooks.flush = [this] { calls.push_back("flush"); };
        hooks.logBoardState = [this] { calls.push_back("board"); };
        hooks.fail = [this](const DeviceError& error) {
            calls.push_back(std::string("fail: ") + error.message());
            if (log != nullptr && log->Count("Error while processing KEZ data") != 0)
                calls.push_back("logged before fail");
        };
        hooks.streamError = [](const char*, ReadStreamError) {};
        return hooks;
    }
};

TEST(KezBulkDataPath, PacketsReachSubscribersAndInstrumentsInArrivalOrder)
{
    PathFixture f;
    auto registration = f.path.RegisterStreamPacketCallback(
        [&](uint8_t id, KezDataHeader, SharedSpanList) { f.subscribed.push_back(id); });
    // A packet split over two buffers is cut once the second arrives.
    auto first = Packets({1, 2, 3});
    f.path.HandleBulkData({first.data, 20});
    f.path.Process(f.task);
    EXPECT_EQ(f.delivered, (std::vector<uint8_t>{1, 2}));
    f.path.HandleBulkData({std::shared_ptr<uint8_t[]>(first.data, first.data.get() + 20), 4});
    f.path.HandleBulkData(Packets({0x20, 0}));
    f.path.Process(f.task);
    EXPECT_EQ(f.delivered, (std::vector<uint8_t>{1, 2, 3, 0x20, 0}));
    EXPECT_EQ(f.subscribed, f.delivered);
    EXPECT_EQ(f.calls, (std::vector<std::string>{"flush", "flush"}));  // one per drained queue
    EXPECT_EQ(f.path.GetStatistics().packets, 5u);
    EXPECT_FALSE(f.path.GetStatistics().stream.has_value());
}

// `fail` comes first: the log line, the board's state and the dump are for a later reader,
// and whoever acts on the error must not wait for them.
TEST(KezBulkDataPath, BadDataFailsThePathOnceAndLaterBuffersAreDropped)
{
    struct Case
    {
        const char* name;
        bool throwOnDeliver;
        uint64_t size;  // a buffer of this many bytes of packets
    };
    for (const Case c :
         {Case{"a length that is not a multiple of 4", false, 6}, Case{"an instrument's own DeviceError", true, 8}})
    {
        SCOPED_TRACE(c.name);
        LogCapture log;
        PathFixture f;
        f.throwOnDeliver = c.throwOnDeliver;
        f.log = &log;
        auto buffer = Packets({1, 2});
        f.path.HandleBulkData({buffer.data, c.size});
        f.path.Process(f.task);
        ASSERT_EQ(f.calls.size(), 2u);
        EXPECT_EQ(f.calls[0].rfind("fail: ", 0), 0u);
        EXPECT_EQ(f.calls[1], "board");
        // The line still follows, with the stack's addresses and nothing resolved.
        const auto lines = log.LinesContaining("Error while processing KEZ data");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("Stack trace (addresses, most recent call first):"), std::string::npos) << lines[0];
        EXPECT_EQ(lines[0].find("\n      at "), std::string::npos) << lines[0];  // no file and line
        const size_t delivered = f.delivered.size();
        f.path.HandleBulkData(Packets({3}));
        f.path.Process(f.task);
        EXPECT_EQ(f.calls.size(), 2u);
        EXPECT_EQ(f.delivered.size(), delivered);
    }
}

// Answers its first `reads` reads with buffers full of waveform packets of `packetBytes` for
// instrument 1, then holds every later read: a capture's backlog, all queued at once.
class PacketBacklog : public EmulatedBulkSource
{
public:
    PacketBacklog(uint64_t reads, uint16_t packetBytes) : mReads(reads), mPacketBytes(packetBytes) {}

    std::optional<EmulatedReadOutcome> Next(std::span<uint8_t> buffer, Clock::time_point,
                                            Clock::time_point& retryAt) override
    {
        if (mServed == mReads)
        {
            retryAt = Clock::time_point::max();
            return std::nullopt;
        }
        ++mServed;
        const uint32_t header = 1u | uint32_t{mPacketBytes} << 16;
        std::fill(buffer.begin(), buffer.end(), uint8_t{0});
        for (size_t at = 0; at + mPacketBytes <= buffer.size(); at += mPacketBytes)
            std::memcpy(buffer.data() + at, &header, 4);
        return EmulatedReadOutcome{UsbStatus::Success, static_cast<uint32_t>(buffer.size())};
    }

private:
    const uint64_t mReads;
    const uint16_t mPacketBytes;
    uint64_t mServed = 0;  // on the bus's event thread only
};

// Held shut until opened, from any thread.
struct Gate
{
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;

    void Open()
    {
        {
            std::lock_guard lock(mutex);
            open = true;
        }
        opened.notify_all();
    }
    void Wait()
    {
        std::unique_lock lock(mutex);
        opened.wait(lock, [&] { return open; });
    }
};

struct OpenOnExit
{
    Gate& gate;
    ~OpenOnExit() { gate.Open(); }
};

// Also when an assertion ends the test early: the run let go, the stream and the task ended.
struct StopOnExit
{
    KezBulkDataPath& path;
    Gate& gate;
    ~StopOnExit()
    {
        gate.Open();
        path.Stop(true);
    }
};

// The instruments of a capture that ended: the first batch of packets is held in them while
// the read stream queues the whole backlog and the program stops the stream. The stop ends
// the run under way after that batch: nothing queued is decoded and nothing more is flushed,
// though the task's cancel waits for the run (the stop comes after the export).
TEST(KezBulkDataPath, AStopDecodesNothingMoreOfWhatIsQueued)
{
    constexpr uint64_t kReads = 8;
    constexpr uint16_t kPacketBytes = 64;
    const UsbEndpoint in{0x81, 1024, UsbEndpointType::Bulk};
    EmulatedFixture usb;
    usb.emulated->SetBulkSource(in.GetAddress(), std::make_shared<PacketBacklog>(kReads, kPacketBytes));
    usb.device->Init();

    struct Seen
    {
        std::atomic<uint64_t> delivered{0};
        std::atomic<uint64_t> flushes{0};
        std::atomic<uint64_t> buffers{0};
        std::atomic<uint64_t> bytes{0};
    } seen;
    Gate firstBatch;
    KezBulkDataPath::Hooks hooks;
    hooks.deliver = [&](std::span<const KezStreamCutter::CutPacket> packets) {
        seen.delivered += packets.size();
        firstBatch.Wait();
    };
    hooks.flush = [&] { ++seen.flushes; };
    hooks.logBoardState = [] {};
    hooks.fail = [](const DeviceError& error) { ADD_FAILURE() << error.what(); };
    hooks.streamError = [](const char*, ReadStreamError) {};
    Tasks::TaskExecutor executor(2, "BulkPathTest");
    KezBulkDataPath path(usb.device.get(), std::move(hooks));
    const auto raw = path.RegisterRawBulkDataCallback([&](std::span<const uint8_t> bytes) {
        seen.bytes += bytes.size();
        ++seen.buffers;
    });
    const StopOnExit stop{path, firstBatch};
    path.Start(in, executor);

    // The whole backlog has come while the run under way holds its first batch.
    ASSERT_TRUE(WaitUntil([&] { return seen.delivered.load() != 0 && seen.buffers.load() == kReads; }, 60s));
    const uint64_t queued = seen.bytes.load() / kPacketBytes;
    ASSERT_GT(queued, 100 * KezStreamCutter::kBatchPackets);
    EXPECT_EQ(seen.delivered.load(), KezStreamCutter::kBatchPackets);
    {
        // The stop waits for the run; the batch is let go once the read stream is gone,
        // which the stop does after it has told the run to end.
        std::jthread stopping([&] { path.Stop(true); });
        const OpenOnExit release{firstBatch};
        ASSERT_TRUE(WaitUntil([&] { return !path.GetStatistics().stream.has_value(); }, 60s));
    }
    executor.WaitForIdle();
    EXPECT_EQ(seen.delivered.load(), KezStreamCutter::kBatchPackets) << "of " << queued << " queued";
    EXPECT_EQ(seen.flushes.load(), 0u);
    EXPECT_EQ(path.GetStatistics().packets, KezStreamCutter::kBatchPackets);
}

// Decoding that falls behind holds the reads back at the path's backlog bound: what waits to be
// decoded stays within it (and the buffer in hand), the reads wait, and every buffer is decoded
// once the decoding goes on.
TEST(KezBulkDataPath, ReadsWaitAtTheBacklogBoundWhileTheDecodingIsHeld)
{
    constexpr uint64_t kReads = 32;
    constexpr uint64_t kReadBytes = 131'072;
    constexpr uint16_t kPacketBytes = 2048;
    const UsbEndpoint in{0x81, 1024, UsbEndpointType::Bulk};
    EmulatedFixture usb;
    usb.emulated->SetBulkSource(in.GetAddress(), std::make_shared<PacketBacklog>(kReads, kPacketBytes));
    usb.device->Init();

    std::atomic<uint64_t> delivered{0}, buffers{0};
    Gate decoding;
    KezBulkDataPath::Hooks hooks;
    hooks.deliver = [&](std::span<const KezStreamCutter::CutPacket> packets) {
        decoding.Wait();
        delivered += packets.size();
    };
    hooks.flush = [] {};
    hooks.logBoardState = [] {};
    hooks.fail = [](const DeviceError& error) { ADD_FAILURE() << error.what(); };
    hooks.streamError = [](const char*, ReadStreamError) {};
    Tasks::TaskExecutor executor(2, "BulkPathTest");
    KezBulkDataPath path(usb.device.get(), std::move(hooks));
    constexpr uint64_t kBound = 4 * kReadBytes;
    path.SetBacklogBound(kBound);
    const auto raw = path.RegisterRawBulkDataCallback([&](std::span<const uint8_t>) { ++buffers; });
    const StopOnExit stop{path, decoding};
    path.Start(in, executor);

    EXPECT_TRUE(WaitUntil([&] { return buffers.load() == kReads || path.ReadsWaitForBacklog(); }, 60s));
    // (The task may have cut its first batch out of the queue since: the decoding holds it.)
    EXPECT_LT(buffers.load(), kReads);
    EXPECT_LE(path.BacklogBytes(), kBound + kReadBytes);

    decoding.Open();
    EXPECT_TRUE(WaitUntil([&] { return delivered.load() == kReads * (kReadBytes / kPacketBytes); }, 60s));
    EXPECT_GT(path.BacklogWaited().count(), 0);
}

// A device that fails stops its path with Backlog::Deliver: what had reached the path goes out
// first, published, and only then does the stop follow. The executor's workers are busy while
// the whole backlog queues, and are set free once the stop has begun.
TEST(KezBulkDataPath, AStopThatDeliversHandsOverTheBacklogFirst)
{
    constexpr uint64_t kReads = 8;
    constexpr uint16_t kPacketBytes = 2048;
    const UsbEndpoint in{0x81, 1024, UsbEndpointType::Bulk};
    EmulatedFixture usb;
    usb.emulated->SetBulkSource(in.GetAddress(), std::make_shared<PacketBacklog>(kReads, kPacketBytes));
    usb.device->Init();

    std::atomic<uint64_t> delivered{0}, flushes{0}, bytes{0}, buffers{0};
    KezBulkDataPath::Hooks hooks;
    hooks.deliver = [&](std::span<const KezStreamCutter::CutPacket> packets) { delivered += packets.size(); };
    hooks.flush = [&] { ++flushes; };
    hooks.logBoardState = [] {};
    hooks.fail = [](const DeviceError& error) { ADD_FAILURE() << error.what(); };
    hooks.streamError = [](const char*, ReadStreamError) {};
    Tasks::TaskExecutor executor(2, "BulkPathTest");
    Gate busy;
    for (int worker = 0; worker < 2; ++worker)
        executor.AddTask([&] { busy.Wait(); }, "Busy", 0);
    KezBulkDataPath path(usb.device.get(), std::move(hooks));
    const auto raw = path.RegisterRawBulkDataCallback([&](std::span<const uint8_t> buffer) {
        bytes += buffer.size();
        ++buffers;
    });
    const StopOnExit stop{path, busy};
    LogCapture log;
    path.Start(in, executor);

    ASSERT_TRUE(WaitUntil([&] { return buffers.load() == kReads; }, 60s));
    EXPECT_EQ(delivered.load(), 0u);
    {
        std::jthread stopping([&] { path.Stop(true, KezBulkDataPath::Backlog::Deliver); });
        const OpenOnExit release{busy};
        ASSERT_TRUE(log.WaitFor("Stopping Bulk Read Stream"));
    }
    EXPECT_EQ(delivered.load(), bytes.load() / kPacketBytes);
    EXPECT_GE(flushes.load(), 1u);
    EXPECT_FALSE(path.GetStatistics().stream.has_value());
}

// Answers its first `reads` reads with one waveform packet each, then holds every read until told
// the device is idle, and answers each read after that with a GPIF time-out word, at most one a
// millisecond, as an idle instrument does.
class PacketsThenIdle : public EmulatedBulkSource
{
public:
    explicit PacketsThenIdle(uint64_t reads) : mReads(reads) {}

    void GoIdle() { mIdle = true; }

    std::optional<EmulatedReadOutcome> Next(std::span<uint8_t> buffer, Clock::time_point now,
                                            Clock::time_point& retryAt) override
    {
        if (mServed < mReads)
        {
            ++mServed;
            const uint32_t header = 1u | uint32_t{8} << 16;
            std::fill(buffer.begin(), buffer.begin() + 8, uint8_t{0});
            std::memcpy(buffer.data(), &header, 4);
            return EmulatedReadOutcome{UsbStatus::Success, 8};
        }
        if (!mIdle || now < mLastIdle + 1ms)
        {
            retryAt = now + 1ms;
            return std::nullopt;
        }
        mLastIdle = now;
        constexpr uint32_t kGpifTimeoutWord = 0x0004FFFF;
        std::memcpy(buffer.data(), &kGpifTimeoutWord, 4);
        return EmulatedReadOutcome{UsbStatus::Success, 4};
    }

private:
    const uint64_t mReads;
    uint64_t mServed = 0;  // on the bus's event thread only
    Clock::time_point mLastIdle{};
    std::atomic<bool> mIdle{false};
};

// What the device sent is in once it has gone idle after it (a GPIF time-out word), or once the
// caller's own test says so; while it may still be sending, the wait runs to its deadline; a path
// that does not run has nothing to wait for.
TEST(KezBulkDataPath, WhatWasSentIsInOnceTheDeviceHasGoneIdle)
{
    constexpr uint64_t kPackets = 5;
    const UsbEndpoint in{0x81, 1024, UsbEndpointType::Bulk};
    EmulatedFixture usb;
    const auto source = std::make_shared<PacketsThenIdle>(kPackets);
    usb.emulated->SetBulkSource(in.GetAddress(), source);
    usb.device->Init();
    std::atomic<uint64_t> delivered{0}, flushes{0};
    KezBulkDataPath::Hooks hooks;
    hooks.deliver = [&](std::span<const KezStreamCutter::CutPacket> packets) { delivered += packets.size(); };
    hooks.flush = [&] { ++flushes; };
    hooks.logBoardState = [] {};
    hooks.fail = [](const DeviceError& error) { ADD_FAILURE() << error.what(); };
    hooks.streamError = [](const char*, ReadStreamError) {};
    Tasks::TaskExecutor executor(2, "BulkPathTest");
    KezBulkDataPath path(usb.device.get(), std::move(hooks));
    Gate never;
    const StopOnExit stop{path, never};
    const auto in60s = [] { return std::chrono::steady_clock::now() + 60s; };
    path.Start(in, executor);

    ASSERT_TRUE(WaitUntil([&] { return delivered.load() == kPackets; }, 60s));
    EXPECT_FALSE(path.DeliverWhatWasSent(std::chrono::steady_clock::now() + 50ms, {}));
    EXPECT_TRUE(path.DeliverWhatWasSent(in60s(), [&] { return delivered.load() == kPackets; }));
    source->GoIdle();
    EXPECT_TRUE(path.DeliverWhatWasSent(in60s(), {}));
    EXPECT_GE(path.GetStatistics().gpifTimeouts, 2u);
    EXPECT_GE(flushes.load(), 1u);
    path.Stop(true);
    EXPECT_TRUE(path.DeliverWhatWasSent(in60s(), {}));
}

// Answers every read with one waveform packet, at most one a millisecond, and never with a GPIF
// time-out word: a device that never quiets (a stream without pace, busy cables).
class NeverQuiet : public EmulatedBulkSource
{
public:
    std::optional<EmulatedReadOutcome> Next(std::span<uint8_t> buffer, Clock::time_point now,
                                            Clock::time_point& retryAt) override
    {
        if (now < mLast + 1ms)
        {
            retryAt = mLast + 1ms;
            return std::nullopt;
        }
        mLast = now;
        const uint32_t header = 1u | uint32_t{8} << 16;
        std::fill(buffer.begin(), buffer.begin() + 8, uint8_t{0});
        std::memcpy(buffer.data(), &header, 4);
        return EmulatedReadOutcome{UsbStatus::Success, 8};
    }

private:
    Clock::time_point mLast{};  // on the bus's event thread only
};

struct BulkPathHooks
{
    std::atomic<uint64_t> delivered{0}, flushes{0};
    // Each batch waits for `before` first.
    std::function<void()> before = [] {};

    KezBulkDataPath::Hooks Hooks()
    {
        KezBulkDataPath::Hooks hooks;
        hooks.deliver = [this](std::span<const KezStreamCutter::CutPacket> packets) {
            before();
            delivered += packets.size();
        };
        hooks.flush = [this] { ++flushes; };
        hooks.logBoardState = [] {};
        hooks.fail = [](const DeviceError& error) { ADD_FAILURE() << error.what(); };
        hooks.streamError = [](const char*, ReadStreamError) {};
        return hooks;
    }
};

// Beside a device that never quiets, the wait for what was sent runs to its deadline, while the
// one for what arrived ends once the buffers that had reached the path (queued while the
// instruments were held) are delivered; the caller's own test and the deadline end it as well,
// and a path that does not run has nothing to wait for.
TEST(KezBulkDataPath, WhatArrivedIsInThoughTheDeviceNeverGoesIdle)
{
    const UsbEndpoint in{0x81, 1024, UsbEndpointType::Bulk};
    EmulatedFixture usb;
    usb.emulated->SetBulkSource(in.GetAddress(), std::make_shared<NeverQuiet>());
    usb.device->Init();
    Gate held;
    BulkPathHooks seen;
    seen.before = [&] { held.Wait(); };
    Tasks::TaskExecutor executor(2, "BulkPathTest");
    KezBulkDataPath path(usb.device.get(), seen.Hooks());
    std::atomic<uint64_t> arrived{0};
    const auto raw = path.RegisterRawBulkDataCallback([&](std::span<const uint8_t>) { ++arrived; });
    const StopOnExit stop{path, held};
    const auto in60s = [] { return std::chrono::steady_clock::now() + 60s; };
    path.Start(in, executor);

    ASSERT_TRUE(WaitUntil([&] { return arrived.load() >= 10; }));
    EXPECT_FALSE(path.DeliverWhatArrived(std::chrono::steady_clock::now() + 20ms, {}));
    EXPECT_TRUE(path.DeliverWhatArrived(in60s(), [] { return true; }));
    EXPECT_EQ(seen.delivered.load(), 0u);
    const uint64_t before = arrived.load();
    auto waited = std::async(std::launch::async, [&] {
        const bool in = path.DeliverWhatArrived(in60s(), {});
        return std::pair{in, seen.delivered.load()};
    });
    held.Open();
    const auto [inTime, delivered] = waited.get();
    EXPECT_TRUE(inTime);
    EXPECT_GE(delivered, before);
    EXPECT_GE(seen.flushes.load(), 1u);
    EXPECT_FALSE(path.DeliverWhatWasSent(std::chrono::steady_clock::now() + 50ms, {}));
    path.Stop(true);
    EXPECT_TRUE(path.DeliverWhatArrived(in60s(), {}));
}

// A run that works off a long backlog may not end for a while: the caller's test is asked at each
// flush within it. The run is held in its first batch while the whole backlog queues, and held
// again in the batch after its first flush.
TEST(KezBulkDataPath, AWaitForWhatArrivedHearsOfEachFlushWithinARun)
{
    constexpr uint64_t kReads = 8;
    const UsbEndpoint in{0x81, 1024, UsbEndpointType::Bulk};
    EmulatedFixture usb;
    usb.emulated->SetBulkSource(in.GetAddress(), std::make_shared<PacketBacklog>(kReads, 64));
    usb.device->Init();
    Gate firstBatch, afterFlush;
    BulkPathHooks seen;
    seen.before = [&] {
        if (seen.flushes.load() == 0)
            firstBatch.Wait();
        else
            afterFlush.Wait();
    };
    Tasks::TaskExecutor executor(2, "BulkPathTest");
    KezBulkDataPath path(usb.device.get(), seen.Hooks());
    std::atomic<uint64_t> buffers{0}, bytes{0};
    const auto raw = path.RegisterRawBulkDataCallback([&](std::span<const uint8_t> buffer) {
        bytes += buffer.size();
        ++buffers;
    });
    // Its deadline lies beyond the test's wait below; the stop ends it when the test fails.
    std::atomic<uint64_t> asked{0};
    std::future<bool> waited;
    const StopOnExit stop{path, afterFlush};
    const OpenOnExit releaseFirst{firstBatch};
    path.Start(in, executor);

    ASSERT_TRUE(WaitUntil([&] { return buffers.load() == kReads; }));
    waited = std::async(std::launch::async, [&] {
        return path.DeliverWhatArrived(std::chrono::steady_clock::now() + 120s, [&] {
            ++asked;
            return seen.flushes.load() != 0;
        });
    });
    // Asked once before the flush: from then on only a wake-up asks again.
    ASSERT_TRUE(WaitUntil([&] { return asked.load() != 0; }));
    firstBatch.Open();
    ASSERT_TRUE(WaitUntil([&] { return waited.wait_for(0s) == std::future_status::ready; }));
    EXPECT_TRUE(waited.get());
    // The run still holds the batch after its flush.
    EXPECT_EQ(seen.flushes.load(), 1u);
    EXPECT_LT(seen.delivered.load(), bytes.load() / 64);
}

}  // namespace
}  // namespace Zelkor::Testing
