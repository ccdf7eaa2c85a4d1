// The stream as a host read stream receives it from the emulated bus: paced, configured
// through raw FPGA register writes, and its fault scenarios.
#include "kez_device/testing/EmulatedKezFixture.h"

#include "kez_device/emulated/testing/StreamReader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

namespace Zelkor::Testing {

namespace {

struct Collected
{
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<uint8_t> bytes;
    std::vector<uint64_t> sizes;
    std::optional<ReadStreamError> error;
    // When set, read at every completed read: `stamps[i]` is its value at read i.
    std::function<uint64_t()> stamp;
    std::vector<uint64_t> stamps;
};

// A whole packet of the stream and the stamp of the read that completed it.
struct Arrival
{
    std::vector<uint8_t> packet;
    uint64_t stamp = 0;
};

// The whole packets that arrived past byte `from`, which moves past them; `c.mutex` held.
std::vector<Arrival> TakeArrivals(const Collected& c, std::size_t& from)
{
    std::vector<Arrival> got;
    std::size_t read = 0, readEnd = c.sizes.empty() ? 0 : c.sizes[0];
    while (from + 4 <= c.bytes.size())
    {
        const std::size_t length = Le<uint32_t>(&c.bytes[from]) >> 16;
        if (length < 4 || from + length > c.bytes.size())
            break;
        while (readEnd < from + length)
            readEnd += c.sizes[++read];
        got.push_back({std::vector<uint8_t>(c.bytes.begin() + static_cast<std::ptrdiff_t>(from),
                                            c.bytes.begin() + static_cast<std::ptrdiff_t>(from + length)),
                       c.stamps.at(read)});
        from += length;
    }
    return got;
}

UsbEndpoint Endpoint(const UsbDevice& usb, uint8_t address)
{
    for (const UsbEndpoint& e : usb.GetEndpoints())
        if (e.GetAddress() == address)
            return e;
    throw std::runtime_error("no such endpoint");
}

uint64_t StartStream(UsbDevice& usb, Collected& c)
{
    UsbDevice::ReadStreamOptions o;
    o.transferSize = 131072;
    o.onData = [&c](UsbDevice::Buffer b) {
        const uint64_t stamp = c.stamp ? c.stamp() : 0;
        std::lock_guard lock(c.mutex);
        c.bytes.insert(c.bytes.end(), b.data.get(), b.data.get() + b.size);
        c.sizes.push_back(b.size);
        c.stamps.push_back(stamp);
        c.changed.notify_all();
    };
    o.onError = [&c](ReadStreamError e) {
        std::lock_guard lock(c.mutex);
        c.error = e;
        c.changed.notify_all();
    };
    return usb.StartReadStream(Endpoint(usb, 0x82), o);
}

// A configured, streaming scope: channel 0 only, free run, 2000-sample waveforms.
void ConfigureScope(UsbDevice& usb)
{
    if (RawProgramFpga(usb, PlaceholderLikeBitstream()).error)
        throw std::runtime_error("bitstream refused");
    RawFpgaWrite(usb, 0x044, 21);
    RawFpgaWrite(usb, 0x054, 1);
    RawFpgaWrite(usb, 0x058, 0);
    RawFpgaWrite(usb, 0x05C, 2000);
    RawFpgaWrite(usb, 0x064, 0);
    RawFpgaWrite(usb, 0x068, 1000);
    RawFpgaWrite(usb, 0x070, 0x0000000C);  // free run
    RawFpgaWrite(usb, 0x1C0, 1u << 24);
    RawFpgaWrite(usb, 0x024, 0x8007A120);
    RawFpgaWrite(usb, 0x020, 0x00010000);
    SendRawRequest(usb, 218);
}

template <class Pred>
bool WaitFor(Collected& c, Pred pred)
{
    std::unique_lock lock(c.mutex);
    return c.changed.wait_for(lock, std::chrono::seconds(10), [&] { return pred(); });
}

}  // namespace

TEST(EmulatedKezStreamOnTheBus, APacedScopeStreamsWaveformsStampedWithItsConfiguration)
{
    EmulatedKezFixture bench;
    auto usb = bench.Boot();
    Collected c;
    const uint64_t id = StartStream(*usb, c);
    ConfigureScope(*usb);
    StreamRecord r;
    ASSERT_TRUE(WaitFor(c, [&] {
        r = {};
        ReadStream(c.bytes, r);
        return r.chunks.size() >= 6;
    }));
    usb->StopBulkReadStream(id, true);
    for (uint64_t size : c.sizes)
    {
        EXPECT_LE(size, 131072u);
        EXPECT_EQ(size % 4, 0u);
    }
    for (const ChunkRecord& k : r.chunks)
    {
        EXPECT_EQ(k.configId, 21u);
        EXPECT_EQ(k.Channel(), 0);
        EXPECT_EQ(k.samples.size(), 1000u);
    }
    // Back-to-back waveforms: chunk n + 1 continues chunk n's samples.
    for (std::size_t i = 0; i + 1 < r.chunks.size(); i += 2)
    {
        const uint64_t first = r.chunks[i].timestamp;
        for (int j = 0; j < 1000; ++j)
            ASSERT_EQ(r.chunks[i + 1].samples[j], DefaultAnalog(0, first + 1000 + j));
    }
    // Data reaches the host no sooner than it is sampled.
    const uint64_t last = r.chunks.back().timestamp + 2000;
    EXPECT_LE(last, bench.Kez()->Timestamp());
}

TEST(EmulatedKezStreamOnTheBus, ASlowStreamFillsEachReadWithWhatTheFlushTimeOutGathered)
{
    EmulatedKezFixture bench;
    auto usb = bench.Boot();
    Collected c;
    const uint64_t id = StartStream(*usb, c);
    ConfigureScope(*usb);
    RawFpgaWrite(*usb, 0x054, 1000);  // 1 MS/s: a 1000-sample chunk (2 KB) every millisecond
    // The first reads may hold what came before the change of rate; wait for four data reads
    // after them. A stalled host gets full buffers, so no count of chunks implies a count of
    // reads.
    const auto laterDataReads = [&c] {
        const std::size_t from = std::min<std::size_t>(2, c.sizes.size());
        return std::count_if(c.sizes.begin() + static_cast<std::ptrdiff_t>(from), c.sizes.end(),
                             [](uint64_t size) { return size > 4; });
    };
    ASSERT_TRUE(WaitFor(c, [&] { return laterDataReads() >= 4; }));
    usb->StopBulkReadStream(id, true);
    // A read waits for a full buffer or for the 5 ms flush time-out: at 2 MB/s it never ends
    // with a single chunk, as it did when each read took whatever was due at once.
    for (std::size_t i = 2; i < c.sizes.size(); ++i)
    {
        if (c.sizes[i] <= 4)
            continue;  // a GPIF time-out word
        EXPECT_GE(c.sizes[i], 3 * 2040u) << "read " << i;
    }
}

TEST(EmulatedKezStreamOnTheBus, AnIdleDataPathSendsGpifTimeoutWords)
{
    EmulatedKezFixture bench;
    auto usb = bench.Boot();
    Collected c;
    const uint64_t id = StartStream(*usb, c);
    ConfigureScope(*usb);
    RawFpgaWrite(*usb, 0x1C0, 0);  // nothing enabled
    StreamRecord r;
    EXPECT_TRUE(WaitFor(c, [&] {
        r = {};
        const std::size_t used = ReadStream(c.bytes, r);
        (void)used;
        return r.gpifTimeouts >= 3;
    }));
    usb->StopBulkReadStream(id, true);
}

TEST(EmulatedKezStreamOnTheBus, StreamScenariosOddBufferAndRemoval)
{
    {
        EmulatedKezOptions options;
        options.stream.oddBuffer = true;
        EmulatedKezFixture bench(options);
        auto usb = bench.Boot();
        Collected c;
        const uint64_t id = StartStream(*usb, c);
        ConfigureScope(*usb);
        // The bytes still run on: nothing lost, nothing doubled.
        StreamRecord r;
        ASSERT_TRUE(WaitFor(c, [&] {
            r = {};
            ReadStream(c.bytes, r);
            return !r.chunks.empty();
        }));
        usb->StopBulkReadStream(id, true);
        std::lock_guard lock(c.mutex);
        // The first read that carries data ends one byte into a word; GPIF time-out words
        // may come before it.
        const auto odd = std::find_if(c.sizes.begin(), c.sizes.end(), [](uint64_t size) { return size > 4; });
        ASSERT_NE(odd, c.sizes.end());
        EXPECT_EQ(*odd % 4, 1u);
    }
    {
        EmulatedKezOptions options;
        options.stream.removeAfterBytes = 20000;
        EmulatedKezFixture bench(options);
        auto usb = bench.Boot();
        Collected c;
        StartStream(*usb, c);
        ConfigureScope(*usb);
        ASSERT_TRUE(WaitFor(c, [&] { return c.error.has_value(); }));
        EXPECT_FALSE(bench.Kez()->Device() && bench.Kez()->Device()->IsPlugged());
        std::lock_guard lock(c.mutex);
        EXPECT_GE(c.bytes.size(), 20000u);
    }
}

TEST(EmulatedKezStreamOnTheBus, AHardResetWhileDataFlowsEndsTheStreamsAndComesBackFresh)
{
    EmulatedKezFixture bench;
    auto usb = bench.Boot();
    Collected c;
    StartStream(*usb, c);
    ConfigureScope(*usb);
    ASSERT_TRUE(WaitFor(c, [&] { return c.bytes.size() > 100000; }));
    usb->SendControlTransfer({0x00, 0x40, 0x00, 0xE0, 0, 0}, nullptr, 0, 2000);
    ASSERT_TRUE(WaitFor(c, [&] { return c.error.has_value(); }));
    EXPECT_EQ(bench.Kez()->Stage(), EmulatedKezStage::BootLoader);
    usb.reset();
    auto again = bench.Boot();
    EXPECT_FALSE(bench.Kez()->FpgaConfigured());
    EXPECT_EQ(SendRawRequest(*again, 228, std::vector<uint8_t>{1}).data, std::vector<uint8_t>{0});
}

// Lagging cables on the bus: every cable packet reaches the host only once the instrument's clock
// (ADC samples, here also the cables' rate) is the lag past the packet's last sample: a lower
// bound, which no slow machine breaks. So from the first packet on, while the cables stream
// alone as during the host's first wait for them, and beside the oscilloscope, whose later data
// passes theirs. Their runs follow their signals throughout.
TEST(EmulatedKezStreamOnTheBus, LaggingCablesTrailTheInstrumentsClockByTheLag)
{
    constexpr uint64_t kLagMs = 250;
    constexpr uint64_t kLagSamples = kLagMs * 1'000'000;
    EmulatedKezOptions options;
    options.stream.cableLag = std::chrono::milliseconds(kLagMs);
    EmulatedKezFixture bench(options);
    auto usb = bench.Boot();
    Collected c;
    c.stamp = [kez = bench.Kez()] { return kez->Timestamp(); };
    const uint64_t id = StartStream(*usb, c);
    ConfigureScope(*usb);
    RawFpgaWrite(*usb, 0x054, 1000);  // the oscilloscope at 1 MS/s, for when it runs
    RawFpgaWrite(*usb, 0x180, 77);
    RawFpgaWrite(*usb, 0x198, 1);
    RawFpgaWrite(*usb, 0x1C0, 0xC);  // the cables alone: port 0, channels 2 and 3

    struct Cable
    {
        uint64_t begin = 0;  // the packet's first sample and the sample after its last
        uint64_t end = 0;
        uint64_t stamp = 0;
        uint64_t scopeBefore = 0;  // the latest trigger of the chunks that came before it
    };
    std::vector<Cable> cables;
    std::map<int, uint64_t> cursor;  // channel -> its next sample
    uint64_t latestTrigger = 0;
    std::size_t from = 0;
    const auto follow = [&] {
        for (const Arrival& a : TakeArrivals(c, from))
        {
            StreamRecord r;
            ReadStream(a.packet, r);
            for (const ChunkRecord& k : r.chunks)
                latestTrigger = std::max(latestTrigger, k.timestamp);
            for (const DigitalRecord& d : r.digital)
            {
                ASSERT_EQ(d.instrument, 1);
                if (d.start)
                {
                    ASSERT_FALSE(cursor.count(d.channel)) << "a second start on " << d.channel;
                    cursor[d.channel] = d.timestamp;
                }
                ASSERT_TRUE(cursor.count(d.channel)) << "no start packet on " << d.channel;
                uint64_t& at = cursor[d.channel];
                const uint64_t begin = at;
                bool level = d.firstLevel;
                for (uint64_t run : d.runs)
                {
                    // Each run has one level throughout and the next sample has the other.
                    for (uint64_t n : {at, at + run - 1})
                        ASSERT_EQ(level, DefaultCable(d.channel, n)) << d.channel << " sample " << n;
                    at += run;
                    level = !level;
                }
                cables.push_back({begin, at, a.stamp, latestTrigger});
            }
        }
    };
    // The first cable packets, with no oscilloscope data to pass them.
    ASSERT_TRUE(WaitFor(c, [&] {
        follow();
        return cables.size() >= 2 || testing::Test::HasFatalFailure();
    }));
    ASSERT_FALSE(testing::Test::HasFatalFailure());
    // Then the oscilloscope too, until the cables sent data it ran beside.
    const uint64_t scopeFrom = bench.Kez()->Timestamp();
    RawFpgaWrite(*usb, 0x1C0, (1u << 24) | 0xC);
    ASSERT_TRUE(WaitFor(c, [&] {
        follow();
        return std::count_if(cables.begin(), cables.end(), [&](const Cable& k) { return k.begin >= scopeFrom; }) >= 3 ||
               testing::Test::HasFatalFailure();
    }));
    ASSERT_FALSE(testing::Test::HasFatalFailure());
    usb->StopBulkReadStream(id, true);

    bool passed = false;
    for (const Cable& k : cables)
    {
        EXPECT_GE(k.stamp, k.end + kLagSamples) << "cable data " << k.begin << ".." << k.end;
        // The oscilloscope's later data came first: the cables held back none of it.
        passed = passed || (k.begin >= scopeFrom && k.scopeBefore > k.end);
    }
    EXPECT_TRUE(passed) << "no waveform of later data came before a cable packet";
}

// The host powers no smart-cable port ("00000": request 3 with enabled 0x0000, disabled 0xFFFF):
// port 0's cable sends nothing though the FPGA has its channels on, while the oscilloscope's
// data runs well past where the cable's first packets would end; powered again, it sends.
TEST(EmulatedKezStreamOnTheBus, AnUnpoweredPortSendsNoCableData)
{
    EmulatedKezFixture bench;
    auto usb = bench.Boot();
    const auto powerPorts = [&](uint16_t enabled) {
        const uint16_t words[2] = {enabled, static_cast<uint16_t>(~enabled)};
        std::vector<uint8_t> payload(4);
        std::memcpy(payload.data(), words, 4);
        ASSERT_FALSE(SendRawRequest(*usb, 3, payload).error);
    };
    powerPorts(0x00);
    Collected c;
    const uint64_t id = StartStream(*usb, c);
    ConfigureScope(*usb);
    RawFpgaWrite(*usb, 0x054, 1000);  // the oscilloscope at 1 MS/s: little data to look through
    RawFpgaWrite(*usb, 0x180, 77);
    RawFpgaWrite(*usb, 0x198, 1);
    const uint64_t from = bench.Kez()->Timestamp();
    RawFpgaWrite(*usb, 0x1C0, (1u << 24) | 0x5);  // the oscilloscope and port 0's channels 0 and 2
    // A cable packet spans 2^20 of its samples at most: waveforms 5 ms past the start leave
    // no room for one to be still on its way.
    StreamRecord r;
    ASSERT_TRUE(WaitFor(c, [&] {
        r = {};
        ReadStream(c.bytes, r);
        return std::any_of(r.chunks.begin(), r.chunks.end(),
                           [&](const ChunkRecord& k) { return k.timestamp > from + 5'000'000; });
    }));
    EXPECT_TRUE(r.digital.empty()) << r.digital.size() << " cable packets from an unpowered port";
    // Powered, the same port sends.
    powerPorts(0x01);
    EXPECT_TRUE(WaitFor(c, [&] {
        r = {};
        ReadStream(c.bytes, r);
        return !r.digital.empty();
    }));
    usb->StopBulkReadStream(id, true);
}

// A cable unplugged while it streams sends what it had captured up to then, and nothing after:
// port 0's data ends no earlier than the instrument's clock stood just before the unplug, while
// the oscilloscope's runs on well past that.
TEST(EmulatedKezStreamOnTheBus, AnUnpluggedCableSendsWhatItCapturedAndNothingAfter)
{
    EmulatedKezFixture bench;
    auto usb = bench.Boot();
    Collected c;
    const uint64_t id = StartStream(*usb, c);
    ConfigureScope(*usb);
    RawFpgaWrite(*usb, 0x054, 1000);  // the oscilloscope at 1 MS/s: little data to look through
    RawFpgaWrite(*usb, 0x180, 77);
    RawFpgaWrite(*usb, 0x198, 1);
    RawFpgaWrite(*usb, 0x1C0, (1u << 24) | 0x1);  // the oscilloscope and port 0's channel 0
    // Where port 0's data has got to (the cable's clock is the instrument's), once it sends.
    const auto cableEnd = [](const StreamRecord& r) {
        std::optional<uint64_t> end;
        for (const DigitalRecord& d : r.digital)
        {
            if (d.start)
                end = d.timestamp;
            if (end)
                for (uint64_t run : d.runs)
                    *end += run;
        }
        return end;
    };
    StreamRecord r;
    ASSERT_TRUE(WaitFor(c, [&] {
        r = {};
        ReadStream(c.bytes, r);
        return cableEnd(r).has_value();
    }));
    const uint64_t unplugged = bench.Kez()->Timestamp();
    bench.Kez()->SetCable(0, std::nullopt);
    // A cable packet spans 2^20 of its samples at most: waveforms 5 ms past the unplug leave no
    // room for one to be still on its way.
    ASSERT_TRUE(WaitFor(c, [&] {
        r = {};
        ReadStream(c.bytes, r);
        return std::any_of(r.chunks.begin(), r.chunks.end(),
                           [&](const ChunkRecord& k) { return k.timestamp > unplugged + 5'000'000; });
    }));
    const std::optional<uint64_t> end = cableEnd(r);
    ASSERT_TRUE(end.has_value());
    EXPECT_GE(*end, unplugged);
    // Nothing more comes of it, however long the oscilloscope goes on.
    const std::size_t packets = r.digital.size();
    ASSERT_TRUE(WaitFor(c, [&] {
        r = {};
        ReadStream(c.bytes, r);
        return std::any_of(r.chunks.begin(), r.chunks.end(),
                           [&](const ChunkRecord& k) { return k.timestamp > unplugged + 10'000'000; });
    }));
    EXPECT_EQ(r.digital.size(), packets);
    EXPECT_EQ(cableEnd(r), end);
    usb->StopBulkReadStream(id, true);
}

}  // namespace Zelkor::Testing
