#include "usb_device/UsbErrors.h"

#include "usb_device/testing/EmulatedFixture.h"
#include "zelkor_base/testing/LogCapture.h"
#include "zelkor_base/testing/WaitUntil.h"

#include <gtest/gtest.h>

#include <stop_token>
#include <thread>

namespace Zelkor::Testing {

using namespace std::chrono_literals;

namespace {

const UsbEndpoint kIn{0x81, 1024, UsbEndpointType::Bulk};
const UsbEndpoint kInterruptIn{0x82, 64, UsbEndpointType::Interrupt};

std::vector<uint8_t> Numbered(uint64_t number, std::size_t size = 8)
{
    std::vector<uint8_t> bytes(size);
    for (std::size_t i = 0; i < std::min<std::size_t>(size, 8); ++i)
        bytes[i] = static_cast<uint8_t>(number >> (8 * i));
    return bytes;
}

// The recorder outlives the device, whose destructor still calls onError.
struct RecorderHolder
{
    StreamRecorder recorder;
};

struct EmulatedStreamFixture : RecorderHolder, EmulatedFixture
{
    explicit EmulatedStreamFixture(HostControllerLookup lookup = {})
        : EmulatedFixture(InstrumentConfig(), DeviceType::Kez, std::move(lookup))
    {
        device->Init();
    }
};

}  // namespace

TEST(ReadStreamStart, RefusesUnusableOptionsBeforeAnyThreadStarts)
{
    struct Case
    {
        const char* name;
        std::function<void(UsbDevice::ReadStreamOptions&)> change;
        std::string message;
    };
    const Case cases[] = {
        {"zero transfer size", [](auto& o) { o.transferSize = 0; }, "Read stream transfer size must be at least 1"},
        {"above the host limit", [](auto& o) { o.transferSize = 4 * 1024 * 1024 + 1; },
         "Transfer size exceeds host's limit. limit: 4194304 xfer size: 4194305"},
        {"memory below one transfer", [](auto& o) { o.maxMemoryBytes = 4095; },
         "Read stream memory must hold 1 to 6553599 transfers. max memory: 4095 xfer size: 4096"},
        {"too many chunks", [](auto& o) { o.maxMemoryBytes = 4096ULL * 6553600; },
         "Read stream memory must hold 1 to 6553599 transfers. max memory: 26843545600 xfer size: 4096"},
        {"no error callback", [](auto& o) { o.onError = nullptr; }, "Read stream needs an error callback"},
    };
    EmulatedStreamFixture f;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto options = f.recorder.Options(4096);
        c.change(options);
        try
        {
            f.device->StartReadStream(kIn, options);
            ADD_FAILURE() << "started";
        }
        catch (const UsbUnknownError& e)
        {
            EXPECT_EQ(std::string(e.message()), c.message);
        }
    }
    EXPECT_EQ(f.emulated->PendingReads(0x81), 0u);
    const uint64_t first = f.device->StartReadStream(kIn, f.recorder.Options(4096));
    // Refused starts took no id.
    EmulatedStreamFixture other;
    const uint64_t second = other.device->StartReadStream(kIn, other.recorder.Options(4096));
    EXPECT_GE(first, 1001u);
    EXPECT_EQ(second, first + 1);  // one process-wide counter across devices
}

// In a fresh process (the death-test machinery re-runs this test alone), the first stream
// gets 1001 and the next, on another device, 1002.
TEST(ReadStreamIdDeathTest, FirstStreamOfTheProcessIs1001)
{
    EXPECT_EXIT(
        {
            EmulatedStreamFixture a;
            EmulatedStreamFixture b;
            const uint64_t first = a.device->StartReadStream(kIn, a.recorder.Options(4096));
            const uint64_t second = b.device->StartReadStream(kIn, b.recorder.Options(4096));
            a.device->StopAllReadStreams();
            b.device->StopAllReadStreams();
            std::fflush(nullptr);
            std::_Exit(first == 1001 && second == 1002 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(ReadStreamEngine, SizesItsPoolAndQueueFromTheOptions)
{
    struct Case
    {
        uint64_t maxMemory;
        uint64_t chunks;
        std::size_t capacity;
    };
    const Case cases[] = {{1024 * 1024, 256, 128}, {40960, 10, 10}, {4096, 1, 1}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.maxMemory);
        LogCapture log;
        EmulatedStreamFixture f;
        auto options = f.recorder.Options(4096);
        options.maxMemoryBytes = c.maxMemory;
        const uint64_t id = f.device->StartReadStream(kIn, options);
        ASSERT_TRUE(f.emulated->WaitForPendingReads(0x81, c.capacity, 10s));
        EXPECT_TRUE(
            log.WaitFor(fmt::format("Memory pool created with max_chunks={}, chunk_size_bytes=4096", c.chunks)));
        EXPECT_TRUE(log.WaitFor("Starting bulk read thread, transfer_size=4096, timeout=550"));
        std::this_thread::sleep_for(20ms);
        EXPECT_EQ(f.emulated->PendingReads(0x81), c.capacity);
        f.device->StopBulkReadStream(id, true);
    }
}

TEST(ReadStreamEngine, DeliversInQueueOrderWhenLaterReadsCompleteFirst)
{
    EmulatedStreamFixture f;
    auto options = f.recorder.Options(64);
    options.maxMemoryBytes = 8 * 64;
    bool spooled = false;
    options.onSpooled = [&] { return spooled = true; };
    const uint64_t id = f.device->StartReadStream(kIn, options);
    ASSERT_TRUE(f.emulated->WaitForPendingReads(0x81, 8, 10s));
    // Complete the newest first: pending index k is the k-th oldest read.
    for (int k = 7; k >= 1; --k)
        ASSERT_TRUE(
            f.emulated->CompleteRead(0x81, static_cast<std::size_t>(k), UsbStatus::Success, Numbered(k, 8 + k)));
    std::this_thread::sleep_for(50ms);
    {
        std::lock_guard lock(f.recorder.mutex);
        EXPECT_TRUE(f.recorder.numbers.empty());  // the oldest read holds the rest back
    }
    ASSERT_TRUE(f.emulated->CompleteRead(0x81, 0, UsbStatus::Success, {}));  // zero-length read
    ASSERT_TRUE(f.recorder.WaitForData(8));
    {
        std::lock_guard lock(f.recorder.mutex);
        EXPECT_EQ(f.recorder.numbers, (std::vector<uint64_t>{0, 1, 2, 3, 4, 5, 6, 7}));
        EXPECT_EQ(f.recorder.sizes, (std::vector<uint64_t>{0, 9, 10, 11, 12, 13, 14, 15}));
    }
    const auto stats = f.device->GetReadStreamStatistics(id);
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->transfers, 8u);
    EXPECT_EQ(stats->bytes, 9u + 10 + 11 + 12 + 13 + 14 + 15);
    EXPECT_TRUE(spooled);
    f.device->StopBulkReadStream(id, true);
    EXPECT_EQ(f.recorder.errors, (std::vector<ReadStreamError>{ReadStreamError::None}));
}

TEST(ReadStreamEngine, ScriptedSourceStreamsInOrderAndStopsCleanly)
{
    LogCapture log;
    EmulatedStreamFixture f;
    f.emulated->SetBulkSource(0x81, std::make_shared<ScriptedBulkSource>()->Data(4096, ScriptedBulkSource::kForever));
    auto options = f.recorder.Options(4096);
    options.maxMemoryBytes = 32 * 4096;
    const uint64_t id = f.device->StartReadStream(kIn, options);
    ASSERT_TRUE(f.recorder.WaitForData(500));
    f.device->StopBulkReadStream(id, true);
    ASSERT_EQ(f.recorder.errors, (std::vector<ReadStreamError>{ReadStreamError::None}));
    for (std::size_t i = 0; i < f.recorder.numbers.size(); ++i)
        ASSERT_EQ(f.recorder.numbers[i], i);
    EXPECT_FALSE(f.device->GetReadStreamStatistics(id));
    log.Sync();
    EXPECT_EQ(log.Count("Capture failure"), 0u);
    EXPECT_EQ(log.Count("Stopping bulk read stream " + std::to_string(id) + ", block_until_stopped=true"), 1u);
    EXPECT_EQ(log.Count("Done with usb stream"), 1u);
}

TEST(ReadStreamEngine, TimeOutWithoutWaitingForeverEndsTheStream)
{
    LogCapture log;
    EmulatedStreamFixture f;
    auto options = f.recorder.Options(512);
    // Twice the chunks the queue takes: the pool is never seen empty, however late the
    // request thread looks, so the time-out is a plain one.
    options.maxMemoryBytes = 256 * 512;
    options.timeoutMs = 100;
    options.waitForeverOnTimeout = false;
    const uint64_t id = f.device->StartReadStream(kIn, options);
    ASSERT_TRUE(f.recorder.WaitForEnd());
    EXPECT_EQ(f.recorder.errors, (std::vector<ReadStreamError>{ReadStreamError::ReadTimeout}));
    EXPECT_TRUE(log.WaitFor("ReadStream Error: ReadTimeout"));
    EXPECT_TRUE(log.WaitFor("Got error while waiting for overlapped event: result=timeout, last_error="
                            "LIBUSB_ERROR_TIMEOUT: Operation timed out"));
    EXPECT_TRUE(log.WaitFor("Capture failure:  Transfers(0) TransferSize(512) HostVendor(Unknown/Other) "
                            "HostName(Unknown) Load("));
    // The record keeps its final counts until a blocking stop.
    EXPECT_TRUE(f.device->GetReadStreamStatistics(id));
    EXPECT_EQ(f.emulated->PendingReads(0x81), 0u);  // queued reads were cancelled
    // A stream that has reported its end no longer blocks its endpoint.
    StreamRecorder next;
    auto nextOptions = next.Options(512);
    nextOptions.maxMemoryBytes = 4 * 512;
    const uint64_t restarted = f.device->StartReadStream(kIn, nextOptions);
    EXPECT_TRUE(f.emulated->WaitForPendingReads(0x81, 4, 10s));
    f.device->StopBulkReadStream(restarted, true);
    f.device->StopBulkReadStream(id, true);
    EXPECT_FALSE(f.device->GetReadStreamStatistics(id));
}

TEST(ReadStreamEngine, WaitingForeverOutlastsTimeOutsUntilStopped)
{
    EmulatedStreamFixture f;
    auto options = f.recorder.Options(512);
    options.maxMemoryBytes = 4 * 512;
    options.timeoutMs = 20;
    const uint64_t id = f.device->StartReadStream(kIn, options);
    ASSERT_TRUE(f.emulated->WaitForPendingReads(0x81, 4, 10s));
    std::this_thread::sleep_for(150ms);  // several time-outs
    {
        std::lock_guard lock(f.recorder.mutex);
        EXPECT_TRUE(f.recorder.errors.empty());
    }
    ASSERT_TRUE(f.emulated->CompleteRead(0x81, 0, UsbStatus::Success, Numbered(0)));
    ASSERT_TRUE(f.recorder.WaitForData(1));
    f.device->StopBulkReadStream(id, false);
    ASSERT_TRUE(f.recorder.WaitForEnd());
    EXPECT_EQ(f.recorder.errors, (std::vector<ReadStreamError>{ReadStreamError::None}));
}

// The request thread fails to queue a read while the device sends nothing: a stream that
// waits forever must still end and report it.
TEST(ReadStreamEngine, WaitingForeverStillReportsARequestThreadError)
{
    LogCapture log;
    EmulatedStreamFixture f;
    auto options = f.recorder.Options(512);
    options.maxMemoryBytes = 4 * 512;
    options.timeoutMs = 60'000;
    f.device->StartReadStream(kIn, options);
    ASSERT_TRUE(f.emulated->WaitForPendingReads(0x81, 4, 10s));
    f.emulated->InjectFault(EmulatedOperation::SubmitRead, UsbStatus::Io);
    ASSERT_TRUE(f.emulated->CompleteRead(0x81, 0, UsbStatus::Success, Numbered(0)));  // room for one more read
    ASSERT_TRUE(f.recorder.WaitForEnd(20s));
    EXPECT_EQ(f.recorder.errors, (std::vector<ReadStreamError>{ReadStreamError::Unknown}));
    EXPECT_TRUE(log.WaitFor("failure queueing reads. 4 transfers queued, of size 512"));
}

TEST(ReadStreamEngine, FirstErrorWins)
{
    {
        std::atomic<ReadStreamError> word{ReadStreamError::None};
        LogCapture log;
        EXPECT_EQ(SetErrorIfNotSet(word, ReadStreamError::ReadTimeout), ReadStreamError::None);
        EXPECT_EQ(SetErrorIfNotSet(word, ReadStreamError::Unknown), ReadStreamError::ReadTimeout);
        EXPECT_EQ(word.load(), ReadStreamError::ReadTimeout);
        log.Sync();
        EXPECT_EQ(log.Count("ReadStream Error:"), 1u);
    }
    // onSpooled refuses while a queued read has already failed: the stream reports
    // OnSpooledError. The failed read is the newer one, so the stream cannot look at it
    // before the refusal is stored (a failed head read would race with it).
    EmulatedStreamFixture f;
    auto options = f.recorder.Options(512);
    options.maxMemoryBytes = 2 * 512;
    options.onSpooled = [&] {
        f.emulated->CompleteRead(0x81, 1, UsbStatus::Pipe);
        return false;
    };
    f.device->StartReadStream(kIn, options);
    ASSERT_TRUE(f.recorder.WaitForEnd());
    EXPECT_EQ(f.recorder.errors, (std::vector<ReadStreamError>{ReadStreamError::OnSpooledError}));
}

TEST(ReadStreamEngine, FailedReadsEndTheStreamWithUnknown)
{
    struct Case
    {
        const char* name;
        std::shared_ptr<ScriptedBulkSource> source;
        uint64_t dataReads;
    };
    // After a removal the request thread's next read fails too; the reads that completed
    // before it are still delivered, in order, before the end is reported.
    const Case cases[] = {
        {"stall", std::make_shared<ScriptedBulkSource>()->Data(256, 3)->Error(UsbStatus::Pipe), 3},
        {"overflow", std::make_shared<ScriptedBulkSource>()->Error(UsbStatus::Overflow), 0},
        {"removal", std::make_shared<ScriptedBulkSource>()->Data(256, 2)->Remove(), 2},
        {"removal after many reads", std::make_shared<ScriptedBulkSource>()->Data(256, 127)->Remove(), 127},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        LogCapture log;
        EmulatedStreamFixture f;
        f.emulated->SetBulkSource(0x81, c.source);
        auto options = f.recorder.Options(512);
        options.maxMemoryBytes = 8 * 512;
        f.device->StartReadStream(kIn, options);
        ASSERT_TRUE(f.recorder.WaitForEnd());
        EXPECT_EQ(f.recorder.errors, (std::vector<ReadStreamError>{ReadStreamError::Unknown}));
        const std::size_t delivered = f.recorder.numbers.size();
        for (std::size_t i = 0; i < delivered; ++i)
            EXPECT_EQ(f.recorder.numbers[i], i);
        EXPECT_EQ(delivered, c.dataReads);
        EXPECT_TRUE(log.WaitFor("Got error while waiting for overlapped event: ep=0x81, result=0, last_error=LIBUSB_"));
        EXPECT_TRUE(log.WaitFor(fmt::format("Capture failure:  Transfers({})", delivered)));
    }
}

// The request thread's error arrives while seven later reads have completed behind the head:
// all of them are delivered, in order, before the error is reported.
TEST(ReadStreamEngine, ReadsCompletedBeforeARequestErrorAreDeliveredFirst)
{
    LogCapture log;
    EmulatedStreamFixture f;
    auto options = f.recorder.Options(512);
    options.maxMemoryBytes = 256 * 512;  // more chunks than queued reads: a delivered chunk leaves room
    auto record = options.onData;
    options.onData = [&, record](UsbDevice::Buffer b) {
        const bool first = ScriptedBulkSource::ReadNumber(b.data.get(), b.size) == 0;
        record(std::move(b));
        if (first)  // hold the delivery until the resubmission has been refused
        {
            EXPECT_TRUE(log.WaitFor("failure queueing reads"));
        }
    };
    f.device->StartReadStream(kIn, options);
    ASSERT_TRUE(f.emulated->WaitForPendingReads(0x81, 128, 10s));
    for (std::size_t k = 7; k >= 1; --k)
        ASSERT_TRUE(f.emulated->CompleteRead(0x81, k, UsbStatus::Success, Numbered(k)));
    f.emulated->InjectFault(EmulatedOperation::SubmitRead, UsbStatus::Io);
    ASSERT_TRUE(f.emulated->CompleteRead(0x81, 0, UsbStatus::Success, Numbered(0)));
    ASSERT_TRUE(f.recorder.WaitForEnd());
    std::lock_guard lock(f.recorder.mutex);
    EXPECT_EQ(f.recorder.numbers, (std::vector<uint64_t>{0, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(f.recorder.errors, (std::vector<ReadStreamError>{ReadStreamError::Unknown}));
}

// An exception from any of the stream's callbacks is caught and logged, as one from onData
// is; the process goes on and the endpoint is free for the next stream.
TEST(ReadStreamEngine, ThrowingCallbacksEndTheStreamWithoutEndingTheProcess)
{
    struct Case
    {
        const char* name;
        std::function<void(UsbDevice::ReadStreamOptions&)> change;
        ReadStreamError error;  // reported to a recorder that does not throw
        const char* logged;
    };
    const auto thrower = [] { return [](auto&&...) -> bool { throw std::runtime_error("callback broke"); }; };
    const Case cases[] = {
        {"onData", [&](auto& o) { o.onData = thrower(); }, ReadStreamError::Unknown,
         "Read stream data callback failed: callback broke"},
        {"onSpooled", [&](auto& o) { o.onSpooled = thrower(); }, ReadStreamError::OnSpooledError,
         "Read stream spooled callback failed: callback broke"},
        {"onError", [&](auto& o) { o.onError = thrower(); }, ReadStreamError::None,
         "Read stream error callback failed: callback broke"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        LogCapture log;
        EmulatedStreamFixture f;
        f.emulated->SetBulkSource(0x81,
                                  std::make_shared<ScriptedBulkSource>()->Data(512, ScriptedBulkSource::kForever));
        auto options = f.recorder.Options(512);
        options.maxMemoryBytes = 8 * 512;
        c.change(options);
        const uint64_t id = f.device->StartReadStream(kIn, options);
        if (c.error == ReadStreamError::None)
        {
            ASSERT_TRUE(f.recorder.WaitForData(3));
            f.device->StopBulkReadStream(id, false);
        }
        else
        {
            ASSERT_TRUE(f.recorder.WaitForEnd());
            EXPECT_EQ(f.recorder.errors, (std::vector<ReadStreamError>{c.error}));
        }
        EXPECT_TRUE(log.WaitFor(c.logged));
        // The stream has finished: the endpoint takes a new one.
        StreamRecorder next;
        auto nextOptions = next.Options(512);
        nextOptions.maxMemoryBytes = 8 * 512;
        f.device->StopBulkReadStream(id, true);
        const uint64_t restarted = f.device->StartReadStream(kIn, nextOptions);
        EXPECT_TRUE(next.WaitForData(3));
        f.device->StopBulkReadStream(restarted, true);
    }
}

TEST(ReadStreamEngine, PipeResetSkippedOnEtronAndViaControllers)
{
    struct Case
    {
        UsbHostControllerVendor vendor;
        uint32_t resets;  // at start, and again after a failure
    };
    const Case cases[] = {{UsbHostControllerVendor::Etron, 0},
                          {UsbHostControllerVendor::Via, 0},
                          {UsbHostControllerVendor::RenesasNec, 2},
                          {UsbHostControllerVendor::UnknownOther, 2}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(fmt::format("{}", c.vendor));
        LogCapture log;
        EmulatedStreamFixture f([&](const UsbBusDevice&) {
            return std::optional<UsbHostController>({c.vendor, "hc"});
        });
        f.emulated->SetBulkSource(0x81, std::make_shared<ScriptedBulkSource>()->Error(UsbStatus::Pipe));
        f.device->StartReadStream(kIn, f.recorder.Options(512));
        ASSERT_TRUE(f.recorder.WaitForEnd());
        f.device->StopAllReadStreams();
        EXPECT_EQ(f.emulated->ClearHaltCount(0x81), c.resets);
        EXPECT_TRUE(log.WaitFor(fmt::format("HostVendor({}) HostName(hc)", UsbHostInfo::VendorToString(c.vendor))));
        if (c.resets == 0)
        {
            EXPECT_TRUE(log.WaitFor("Etron or VIA host detected, skipping pipe reset"));
        }
    }
}

TEST(ReadStreamEngine, ExhaustedPoolWaitsWithoutErrorAndTimesOutWithinTheWindow)
{
    struct Case
    {
        uint64_t windowNs;
        ReadStreamError error;
    };
    const Case cases[] = {{5'000'000'000ULL, ReadStreamError::ReadTimeoutWithEmptyPool},
                          {1, ReadStreamError::ReadTimeout}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.windowNs);
        LogCapture log;
        EmulatedStreamFixture f;
        f.emulated->SetBulkSource(0x81, std::make_shared<ScriptedBulkSource>()->Data(128, 4));
        f.recorder.keep = true;
        auto options = f.recorder.Options(512);
        options.maxMemoryBytes = 4 * 512;
        options.timeoutMs = 2000;
        options.waitForeverOnTimeout = false;
        options.emptyPoolWindowNs = c.windowNs;
        const uint64_t id = f.device->StartReadStream(kIn, options);
        ASSERT_TRUE(f.recorder.WaitForData(4));
        // Every chunk is held: no read in flight, so no time-out and no error.
        EXPECT_TRUE(log.WaitFor("BulkReadThread: Waiting for memory to be available and for the queue to have "
                                "availability. queue_size=0, queue_capacity=4, memory_available=false"));
        EXPECT_TRUE(log.WaitFor("BulkReadThread: Waiting for read requests to be queued"));
        std::this_thread::sleep_for(300ms);
        {
            std::lock_guard lock(f.recorder.mutex);
            EXPECT_TRUE(f.recorder.errors.empty());
        }
        EXPECT_GT(f.device->GetReadStreamStatistics(id)->secondsWaitingForMemory, 0.0);
        // One chunk back: one read goes out, and the source has nothing more to send.
        {
            std::lock_guard lock(f.recorder.mutex);
            f.recorder.kept.erase(f.recorder.kept.begin());
        }
        ASSERT_TRUE(f.recorder.WaitForEnd());
        EXPECT_EQ(f.recorder.errors, (std::vector<ReadStreamError>{c.error}));
    }
}

// A consumer that keeps falling behind runs the pool dry again and again. The warning comes
// at once, then at most about once a second with the count since the line before, and the
// ones held back when the stream ends are logged then: the counts add up to every time.
TEST(ReadStreamEngine, PoolRunningDryAgainAndAgainWarnsOnceASecondWithItsCount)
{
    const std::string text = "BulkReadThread: Waiting for memory to be available";
    LogCapture log;
    EmulatedStreamFixture f;
    f.emulated->SetBulkSource(0x81, std::make_shared<ScriptedBulkSource>()->Data(128, ScriptedBulkSource::kForever));
    f.recorder.keep = true;
    auto options = f.recorder.Options(512);
    options.maxMemoryBytes = 2 * 512;
    const auto started = std::chrono::steady_clock::now();
    const uint64_t id = f.device->StartReadStream(kIn, options);
    const auto waited = [&] { return f.device->GetReadStreamStatistics(id)->secondsWaitingForMemory; };
    constexpr std::size_t kTimesDry = 100;
    for (std::size_t i = 0; i < kTimesDry; ++i)
    {
        // Both chunks held and the request thread has seen the pool dry: one chunk back.
        const double before = waited();
        ASSERT_TRUE(f.recorder.WaitForData(2 + i));
        ASSERT_TRUE(WaitUntil([&] { return waited() > before; }));
        std::lock_guard lock(f.recorder.mutex);
        f.recorder.kept.erase(f.recorder.kept.begin());
    }
    f.device->StopBulkReadStream(id, true);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    log.Sync();
    const std::vector<std::string> lines = log.LinesContaining(text);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front().find("more times"), std::string::npos) << lines.front();
    // The first line, one a second at most, and the held ones at the end.
    EXPECT_LE(lines.size(), static_cast<std::size_t>(seconds) + 3) << seconds;
    uint64_t total = 0;
    for (const std::string& line : lines)
    {
        const auto more = line.rfind(" (");
        const bool counted = more != std::string::npos && line.find("more times)", more) != std::string::npos;
        total += counted ? std::stoull(line.substr(more + 2)) : 1;
    }
    EXPECT_GE(total, kTimesDry);
}

// The pool runs dry until the limiter holds a warning back, then the consumer catches up and
// the stream runs on with memory to spare. The held count is written once its second has
// passed, while the stream still runs, with the state of the waits it counts (no memory), not
// that of the recovered pool at the moment it is written.
TEST(ReadStreamEngine, AHeldMemoryWaitIsWrittenWhenDueWithTheStateItWasSeenIn)
{
    const std::string text = "BulkReadThread: Waiting for memory to be available";
    // More chunks than reads queued at once: once the consumer lets go, a full queue leaves
    // memory to spare and the request thread has nothing more to warn of.
    constexpr std::size_t kChunks = 200;
    LogCapture log;
    EmulatedStreamFixture f;
    f.emulated->SetBulkSource(0x81, std::make_shared<ScriptedBulkSource>()->Data(128, ScriptedBulkSource::kForever));
    f.recorder.keep = true;
    auto options = f.recorder.Options(512);
    options.maxMemoryBytes = kChunks * 512;
    const uint64_t id = f.device->StartReadStream(kIn, options);
    const auto waited = [&] { return f.device->GetReadStreamStatistics(id)->secondsWaitingForMemory; };
    // Each round: every chunk held until the request thread has counted a wait for memory,
    // which it warns of (or the limiter holds back) just before counting it. A round whose
    // wait wrote no line was held back; then the consumer lets go of everything.
    bool held = false;
    std::size_t lines = 0;
    for (std::size_t round = 0; round < 50 && !held; ++round)
    {
        const double before = waited();
        ASSERT_TRUE(f.recorder.WaitForData(kChunks + round));
        ASSERT_TRUE(WaitUntil([&] { return waited() > before; }));
        log.Sync();
        const std::size_t now = log.Count(text);
        held = now == lines;
        lines = now;
        std::lock_guard lock(f.recorder.mutex);
        if (held)
        {
            f.recorder.keep = false;
            f.recorder.kept.clear();
        }
        else
            f.recorder.kept.erase(f.recorder.kept.begin());
    }
    ASSERT_TRUE(held) << "every wait was written at once";

    ASSERT_TRUE(log.WaitForCount(text, lines + 1, 10s)) << "the held wait was not written while the stream ran";
    std::size_t delivered = 0;
    {
        std::lock_guard lock(f.recorder.mutex);
        EXPECT_TRUE(f.recorder.errors.empty()) << "the stream ended before the line";
        delivered = f.recorder.numbers.size();
    }
    const std::vector<std::string> written = log.LinesContaining(text);
    ASSERT_EQ(written.size(), lines + 1);
    EXPECT_NE(written.back().find("memory_available=false ("), std::string::npos) << written.back();
    EXPECT_NE(written.back().find(" more times)"), std::string::npos) << written.back();
    EXPECT_TRUE(f.recorder.WaitForData(delivered + 100)) << "the stream no longer runs";
    f.device->StopBulkReadStream(id, true);
    log.Sync();
    EXPECT_EQ(log.Count(text), lines + 1) << "a wait was left for the stream's end";
}

TEST(ReadStreamEngine, StopWithoutBlockingKeepsTheRecordUntilABlockingStop)
{
    LogCapture log;
    EmulatedStreamFixture f;
    f.emulated->SetBulkSource(0x81, std::make_shared<ScriptedBulkSource>()->Data(512, ScriptedBulkSource::kForever));
    const uint64_t id = f.device->StartReadStream(kIn, f.recorder.Options(512));
    ASSERT_TRUE(f.recorder.WaitForData(10));
    f.device->StopBulkReadStream(id, false);
    ASSERT_TRUE(f.recorder.WaitForEnd());
    EXPECT_EQ(f.recorder.errors, (std::vector<ReadStreamError>{ReadStreamError::None}));
    EXPECT_TRUE(f.device->GetReadStreamStatistics(id));
    f.device->StopBulkReadStream(id, true);
    EXPECT_FALSE(f.device->GetReadStreamStatistics(id));
    f.device->StopBulkReadStream(id, true);  // gone: nothing, not even a log line
    f.device->StopBulkReadStream(999, false);
    log.Sync();
    EXPECT_EQ(log.Count("Stopping bulk read stream"), 2u);
    EXPECT_EQ(log.Count("Capture failure"), 0u);
}

TEST(ReadStreamEngine, OneActiveStreamPerEndpoint)
{
    EmulatedStreamFixture f;
    f.emulated->SetBulkSource(0x81, std::make_shared<ScriptedBulkSource>()->Data(512, ScriptedBulkSource::kForever));
    const uint64_t first = f.device->StartReadStream(kIn, f.recorder.Options(512));
    ASSERT_TRUE(f.recorder.WaitForData(5));
    StreamRecorder second;
    EXPECT_THROW(f.device->StartReadStream(kIn, second.Options(512)), UsbUnknownError);
    // Another endpoint may stream beside it.
    StreamRecorder interrupt;
    auto interruptOptions = interrupt.Options(64);
    interruptOptions.maxMemoryBytes = 64 * 64;
    const uint64_t other = f.device->StartReadStream(kInterruptIn, interruptOptions);

    f.device->StopBulkReadStream(first, false);
    const uint64_t next = f.device->StartReadStream(kIn, second.Options(512));
    {
        // The stopped stream has finished before the new one was started.
        std::lock_guard lock(f.recorder.mutex);
        EXPECT_EQ(f.recorder.errors, (std::vector<ReadStreamError>{ReadStreamError::None}));
    }
    ASSERT_TRUE(second.WaitForData(5));
    f.device->StopBulkReadStream(next, true);
    f.device->StopBulkReadStream(other, true);
    EXPECT_TRUE(f.device->GetReadStreamStatistics(first));  // stopped without blocking: still recorded
    f.device->StopAllReadStreams();
    EXPECT_FALSE(f.device->GetReadStreamStatistics(first));
}

// A data callback runs while its stream still has reads queued and cannot wait for it, so
// it may not start another stream on that endpoint; the stream's last callback may.
TEST(ReadStreamEngine, OwnCallbacksStartAnotherStreamOnTheEndpointOnlyFromTheLast)
{
    StreamRecorder second;  // outlives the device, which stops the restarted stream
    EmulatedStreamFixture f;
    f.emulated->SetBulkSource(0x81, std::make_shared<ScriptedBulkSource>()->Data(64, ScriptedBulkSource::kForever));
    std::atomic<uint64_t> id{0};  // the record is complete once the id is known
    std::atomic<bool> tried{false};
    std::atomic<bool> refused{false};
    const auto small = [](StreamRecorder& recorder) {
        auto o = recorder.Options(64);
        o.maxMemoryBytes = 16 * 64;
        return o;
    };
    auto options = small(f.recorder);
    auto record = options.onData;
    options.onData = [&, record](UsbDevice::Buffer b) {
        if (id != 0 && !tried.exchange(true))
        {
            try
            {
                f.device->StartReadStream(kIn, small(second));
            }
            catch (const UsbUnknownError& e)
            {
                refused = std::string(e.message()).starts_with("A read stream (");
            }
        }
        record(std::move(b));
    };
    auto end = options.onError;
    options.onError = [&, end](ReadStreamError e) {
        f.device->StartReadStream(kIn, small(second));
        end(e);
    };
    id = f.device->StartReadStream(kIn, options);
    ASSERT_TRUE(f.recorder.WaitForData(1));
    const std::size_t seen = [&] {
        std::lock_guard lock(f.recorder.mutex);
        return f.recorder.numbers.size();
    }();
    ASSERT_TRUE(f.recorder.WaitForData(seen + 1));  // a callback after the id was known
    EXPECT_TRUE(tried);
    EXPECT_TRUE(refused);
    {
        std::lock_guard lock(second.mutex);
        EXPECT_TRUE(second.numbers.empty());
    }
    f.device->StopBulkReadStream(id, false);
    ASSERT_TRUE(f.recorder.WaitForEnd());
    EXPECT_EQ(f.recorder.errors, (std::vector<ReadStreamError>{ReadStreamError::None}));
    EXPECT_TRUE(second.WaitForData(5));  // restarted from onError
}

TEST(ReadStreamEngine, ChunksOutliveTheirStreamAndDevice)
{
    StreamRecorder recorder;
    recorder.keep = true;
    {
        EmulatedStreamFixture f;
        f.emulated->SetBulkSource(
            0x81, std::make_shared<ScriptedBulkSource>()->FillPayload()->Data(256, ScriptedBulkSource::kForever));
        auto options = recorder.Options(256);
        options.maxMemoryBytes = 4 * 256;
        f.device->StartReadStream(kIn, options);
        ASSERT_TRUE(recorder.WaitForData(4));  // the pool is exhausted
    }                                          // device destroyed: every stream stopped and joined
    std::lock_guard lock(recorder.mutex);
    ASSERT_EQ(recorder.kept.size(), 4u);
    EXPECT_EQ(recorder.kept[3].data[10], static_cast<uint8_t>(3 + 10));
    recorder.kept.clear();  // returns reach neither the freed pool nor the freed stream
}

TEST(ReadStreamEngine, BlockingStopFromItsOwnCallbackFailsButTheStreamEnds)
{
    EmulatedStreamFixture f;
    f.emulated->SetBulkSource(0x81, std::make_shared<ScriptedBulkSource>()->Data(64, ScriptedBulkSource::kForever));
    std::atomic<uint64_t> id{0};
    std::atomic<bool> threw{false};
    auto options = f.recorder.Options(64);
    options.maxMemoryBytes = 16 * 64;
    auto record = options.onData;
    options.onData = [&, record](UsbDevice::Buffer b) {
        record(std::move(b));
        if (id != 0 && !threw)
        {
            try
            {
                f.device->StopBulkReadStream(id, true);
            }
            catch (const std::system_error&)
            {
                threw = true;
            }
        }
    };
    id = f.device->StartReadStream(kIn, options);
    ASSERT_TRUE(f.recorder.WaitForEnd());
    EXPECT_TRUE(threw);
    EXPECT_EQ(f.recorder.errors, (std::vector<ReadStreamError>{ReadStreamError::None}));
}

// The statistics may be read from any thread, a stream's own callbacks included, while the
// owner starts streams and erases them with blocking stops.
TEST(ReadStreamEngine, StatisticsFromAnyThreadWhileStreamsStartAndStop)
{
    EmulatedStreamFixture f;
    f.emulated->SetBulkSource(0x81, std::make_shared<ScriptedBulkSource>()->Data(64, ScriptedBulkSource::kForever));
    std::atomic<uint64_t> bulkId{0};
    std::atomic<uint64_t> interruptId{0};
    std::atomic<uint64_t> found{0};
    {
        std::jthread reader([&](std::stop_token stop) {
            while (!stop.stop_requested())
                for (const auto* id : {&bulkId, &interruptId})
                {
                    if (f.device->GetReadStreamStatistics(id->load()))
                        ++found;
                    std::this_thread::yield();
                }
        });
        for (int round = 0; round < 3; ++round)
        {
            SCOPED_TRACE(round);
            StreamRecorder bulk;
            auto options = bulk.Options(64);
            options.maxMemoryBytes = 16 * 64;
            auto record = options.onData;
            options.onData = [&, record](UsbDevice::Buffer b) {
                f.device->GetReadStreamStatistics(bulkId.load());
                record(std::move(b));
            };
            StreamRecorder interrupt;
            auto interruptOptions = interrupt.Options(64);
            interruptOptions.maxMemoryBytes = 16 * 64;
            bulkId = f.device->StartReadStream(kIn, options);
            interruptId = f.device->StartReadStream(kInterruptIn, interruptOptions);
            EXPECT_TRUE(bulk.WaitForData(8));
            const uint64_t before = found.load();
            EXPECT_TRUE(WaitUntil([&] { return found.load() > before; }));
            f.device->StopBulkReadStream(bulkId, true);
            f.device->StopBulkReadStream(interruptId, true);
            EXPECT_FALSE(f.device->GetReadStreamStatistics(bulkId));
            EXPECT_EQ(bulk.errors, (std::vector<ReadStreamError>{ReadStreamError::None}));
        }
    }
}

}  // namespace Zelkor::Testing
