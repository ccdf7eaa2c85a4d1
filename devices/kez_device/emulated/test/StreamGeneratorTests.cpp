// The bulk stream, read back with the tests' own reader (StreamReader.h) and compared with
// the default signals' formulas.
#include "kez_device/emulated/EmulatedStreamGenerator.h"

#include "kez_device/emulated/testing/StreamReader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <vector>

namespace Zelkor::Testing {

namespace {

EmulatedCaptureSettings Scope(uint32_t ratio, int64_t pre, int64_t post, uint32_t chunk)
{
    EmulatedCaptureSettings s;
    s.dataPath = true;
    s.ratio = ratio;
    s.startIndex = -pre;
    s.endIndex = post;
    s.samplesPerChunk = chunk;
    s.triggerEnabled = true;
    s.threshold = 0;
    s.triggerType = 1;
    s.triggerMode = 0;
    s.triggerChannel = 0;
    s.maskSamples = uint64_t{ratio} * static_cast<uint64_t>(pre + post);
    s.channelEnables = 0xFu << 24;
    s.scopeConfigIds = {11, 12, 13, 14};
    return s;
}

// Port 0's cable channels `enables` (bits 0..3), on instrument 1.
EmulatedCaptureSettings CablePort0(uint32_t enables)
{
    EmulatedCaptureSettings s;
    s.dataPath = true;
    s.channelEnables = enables;
    s.cableConfigIds[0] = 77;
    s.cableInstrumentIds[0] = 1;
    return s;
}

// Reads `buffers` buffers through the bus interface, checking every buffer's size.
// The whole packets at the front of `left` (the bytes read so far), taken out of it: a partial one
// stays for the next read. Each begins with its length word.
std::vector<std::vector<uint8_t>> TakeWholePackets(std::vector<uint8_t>& left)
{
    std::vector<std::vector<uint8_t>> packets;
    std::size_t at = 0;
    while (at + 4 <= left.size())
    {
        const std::size_t length = Le<uint32_t>(&left[at]) >> 16;
        if (length < 4)
        {
            ADD_FAILURE() << "a packet of " << length << " bytes";
            break;
        }
        if (at + length > left.size())
            break;
        packets.emplace_back(left.begin() + static_cast<std::ptrdiff_t>(at),
                             left.begin() + static_cast<std::ptrdiff_t>(at + length));
        at += length;
    }
    left.erase(left.begin(), left.begin() + static_cast<std::ptrdiff_t>(at));
    return packets;
}

std::vector<uint8_t> Pull(EmulatedStreamGenerator& g, int buffers, std::size_t readSize = 200000)
{
    std::vector<uint8_t> all;
    std::vector<uint8_t> buffer(readSize);
    for (int i = 0; i < buffers; ++i)
    {
        EmulatedBulkSource::Clock::time_point retry{};
        const auto outcome = g.Next(buffer, EmulatedBulkSource::Clock::now(), retry);
        if (!outcome)
            break;
        EXPECT_LE(outcome->length, EmulatedStreamGenerator::kMaxBuffer);
        EXPECT_EQ(outcome->length % 4, 0u);
        all.insert(all.end(), buffer.begin(), buffer.begin() + outcome->length);
    }
    return all;
}

// Reads buffers through the bus interface until `done` holds for what was read, at most
// `maxBuffers` of them.
StreamRecord PullUntil(EmulatedStreamGenerator& g, const std::function<bool(const StreamRecord&)>& done, int maxBuffers)
{
    StreamRecord r;
    std::vector<uint8_t> left;
    for (int i = 0; i < maxBuffers && !done(r); ++i)
    {
        const std::vector<uint8_t> more = Pull(g, 1);
        if (more.empty())
            break;
        left.insert(left.end(), more.begin(), more.end());
        left.erase(left.begin(), left.begin() + static_cast<std::ptrdiff_t>(ReadStream(left, r)));
    }
    return r;
}

struct Wave
{
    uint64_t trigger = 0;  // output sample
    uint16_t firstFlags = 0;
    std::map<int, std::vector<int16_t>> samples;
    std::vector<int16_t> trigger8;
    uint64_t firstId = 0;
    bool complete = false;
};

// Reassembles whole waveforms, checking ids and flags on the way.
std::vector<Wave> Waves(const StreamRecord& r, uint32_t ratio)
{
    std::vector<Wave> waves;
    std::map<int, uint64_t> nextId;
    for (const ChunkRecord& c : r.chunks)
    {
        if (c.First())
        {
            if (c.Channel() == 0 || waves.empty() || waves.back().firstId != c.waveformId)
            {
                Wave w;
                const uint64_t adc = (c.timestamp & ~uint64_t{7}) + (c.timestamp & 7) * ratio;
                w.trigger = adc / ratio;
                w.firstFlags = c.flags;
                w.trigger8 = c.trigger;
                w.firstId = c.waveformId;
                waves.push_back(w);
            }
        }
        else
            EXPECT_EQ(c.waveformId, nextId[c.Channel()]);
        nextId[c.Channel()] = c.waveformId + 1;
        auto& s = waves.back().samples[c.Channel()];
        s.insert(s.end(), c.samples.begin(), c.samples.end());
        if (c.Last() && c.Channel() == 3)
            waves.back().complete = true;
    }
    return waves;
}

// The chunks of every trigger (the timestamp each chunk of a waveform carries) by analog
// channel, in the order they came, from two buffers of the stream `options` and `s` make. The
// last trigger, which may run past what was read, is left out.
std::map<uint64_t, std::map<int, std::vector<ChunkRecord>>> StreamTriggers(const EmulatedKezOptions& options,
                                                                           const EmulatedCaptureSettings& s)
{
    EmulatedStreamGenerator g(options, s);
    StreamRecord r;
    ReadStream(Pull(g, 2), r);
    std::map<uint64_t, std::map<int, std::vector<ChunkRecord>>> triggers;
    for (const ChunkRecord& c : r.chunks)
        triggers[c.timestamp][c.Channel()].push_back(c);
    if (!triggers.empty())
        triggers.erase(std::prev(triggers.end()));
    return triggers;
}

// The analog channels that hold the trigger whole: its first chunk through its last, none
// missing in between.
std::vector<int> WholeOn(const std::map<int, std::vector<ChunkRecord>>& channels, std::size_t chunks)
{
    std::vector<int> whole;
    for (const auto& [channel, got] : channels)
    {
        bool ok = got.size() == chunks && got.front().First() && got.back().Last();
        for (std::size_t i = 1; ok && i < got.size(); ++i)
            ok = got[i].waveformId == got[i - 1].waveformId + 1 && !got[i].First() && !got[i - 1].Last();
        if (ok)
            whole.push_back(channel);
    }
    return whole;
}

}  // namespace

TEST(EmulatedKezStream, TriggeredWaveformsGiveBackTheDefaultSignalsExactly)
{
    constexpr int64_t kPre = 1000, kPost = 3000;
    EmulatedStreamGenerator g({}, Scope(1, kPre, kPost, 1024));
    StreamRecord r;
    ReadStream(Pull(g, 6), r);
    const std::vector<Wave> waves = Waves(r, 1);
    ASSERT_GE(waves.size(), 3u);
    uint64_t previous = 0;
    for (std::size_t i = 0; i + 1 < waves.size(); ++i)
    {
        const Wave& w = waves[i];
        SCOPED_TRACE(i);
        ASSERT_TRUE(w.complete);
        EXPECT_EQ(w.firstFlags & (1 << 13), 0);  // a real trigger
        // Rising through 0 on channel 0 between samples k - 1 and k.
        EXPECT_LE(DefaultAnalog(0, w.trigger - 1), 0);
        EXPECT_GT(DefaultAnalog(0, w.trigger), 0);
        ASSERT_EQ(w.trigger8.size(), 8u);
        for (int j = 0; j < 8; ++j)
            EXPECT_EQ(w.trigger8[j], DefaultAnalog(0, w.trigger - 4 + j));
        if (i > 0)
        {
            EXPECT_GE(w.trigger, previous + kPre + kPost);
        }
        previous = w.trigger;
        for (int c = 0; c < 4; ++c)
        {
            const std::vector<int16_t>& s = w.samples.at(c);
            ASSERT_EQ(s.size(), static_cast<std::size_t>(kPre + kPost));
            for (std::size_t n = 0; n < s.size(); ++n)
                ASSERT_EQ(s[n], DefaultAnalog(c, w.trigger - kPre + n)) << "channel " << c << " sample " << n;
        }
    }
    // Chunks: 4 of 1024 samples, the last 928, channels interleaved chunk by chunk, ids stamped.
    ASSERT_GE(r.chunks.size(), 16u);
    for (int j = 0; j < 16; ++j)
    {
        EXPECT_EQ(r.chunks[j].Channel(), j % 4);
        EXPECT_EQ(r.chunks[j].configId, 11u + j % 4);
        EXPECT_EQ(r.chunks[j].samples.size(), j / 4 < 3 ? 1024u : 928u);
    }
}

TEST(EmulatedKezStream, WaveformsOfAnyLengthGoOutInWholeWords)
{
    // A packet is whole 32-bit words: a chunk of an odd count carries the sample after its
    // last as well. Reads of an odd word count make the packets run across buffer ends.
    struct Case
    {
        uint32_t ratio;
        int64_t pre, post;
        uint32_t chunk;
        uint32_t channels;  // enable bits 0..3
    };
    for (const Case c : {Case{1, 10, 11, 7680, 0x1}, Case{1, 0, 12345, 7680, 0x1}, Case{8, 3, 4, 2, 0xF},
                         Case{1, 0, 1, 7680, 0x3}, Case{1, 1, 2, 4, 0x5}, Case{1, 100, 900, 256, 0xF}})
    {
        const int64_t length = c.pre + c.post;
        SCOPED_TRACE(testing::Message() << "length " << length << ", chunk " << c.chunk);
        EmulatedCaptureSettings s = Scope(c.ratio, c.pre, c.post, c.chunk);
        s.channelEnables = c.channels << 24;
        EmulatedStreamGenerator g({}, s);
        StreamRecord r;
        ASSERT_NO_THROW(ReadStream(Pull(g, 4, 4 * 4099), r));  // Pull checks every buffer
        const std::vector<Wave> waves = Waves(r, c.ratio);
        ASSERT_GE(waves.size(), 2u);
        for (std::size_t i = 0; i + 1 < waves.size(); ++i)
            for (const auto& [channel, samples] : waves[i].samples)
            {
                SCOPED_TRACE(testing::Message() << "waveform " << i << ", channel " << channel);
                ASSERT_EQ(samples.size(), static_cast<std::size_t>(length + length % 2));
                const uint64_t first = waves[i].trigger - static_cast<uint64_t>(c.pre);
                for (std::size_t n = 0; n < samples.size(); ++n)
                    ASSERT_EQ(samples[n], DefaultAnalog(channel, (first + n) * c.ratio)) << "sample " << n;
            }
    }
}

TEST(EmulatedKezStream, DownsamplingDropsOrAveragesAtTheConfiguredRatio)
{
    for (const uint8_t mode : {0, 1})
    {
        SCOPED_TRACE(int(mode));
        EmulatedCaptureSettings s = Scope(8, 256, 512, 768);
        s.downsampleMode = mode;
        s.threshold = 100;
        EmulatedStreamGenerator g({}, s);
        StreamRecord r;
        ReadStream(Pull(g, 2), r);
        const std::vector<Wave> waves = Waves(r, 8);
        ASSERT_GE(waves.size(), 2u);
        const Wave& w = waves[0];
        auto expected = [&](int c, uint64_t out) {
            if (mode == 0)
                return DefaultAnalog(c, out * 8);
            int64_t sum = 0;
            for (int j = 0; j < 8; ++j)
                sum += DefaultAnalog(c, out * 8 + j);
            return static_cast<int16_t>(std::floor(sum / 8.0));
        };
        EXPECT_LE(expected(0, w.trigger - 1), 100);
        EXPECT_GT(expected(0, w.trigger), 100);
        for (int c = 0; c < 4; ++c)
            for (std::size_t n = 0; n < w.samples.at(c).size(); ++n)
                ASSERT_EQ(w.samples.at(c)[n], expected(c, w.trigger - 256 + n)) << c << " " << n;
    }
}

TEST(EmulatedKezStream, StatisticsCarryTheMinMaxPyramidOfEvery256Samples)
{
    EmulatedCaptureSettings s = Scope(1, 256, 768, 512);
    s.stats = true;
    s.channelEnables = 1u << 24;
    EmulatedStreamGenerator g({}, s);
    StreamRecord r;
    ReadStream(Pull(g, 1), r);
    ASSERT_FALSE(r.chunks.empty());
    const ChunkRecord& c = r.chunks[0];
    ASSERT_EQ(c.samples.size(), 512u);
    ASSERT_EQ(c.stats.size(), 124u);  // 2 blocks x 62 values
    // Level 0: 32 entries of 16 samples; level 4 (at byte 2 x 120): one entry per block.
    for (int e = 0; e < 32; ++e)
    {
        const auto [lo, hi] = std::minmax_element(c.samples.begin() + 16 * e, c.samples.begin() + 16 * (e + 1));
        EXPECT_EQ(c.stats[2 * e], *lo);
        EXPECT_EQ(c.stats[2 * e + 1], *hi);
    }
    for (int b = 0; b < 2; ++b)
    {
        const auto [lo, hi] = std::minmax_element(c.samples.begin() + 256 * b, c.samples.begin() + 256 * (b + 1));
        EXPECT_EQ(c.stats[120 + 2 * b], *lo);
        EXPECT_EQ(c.stats[120 + 2 * b + 1], *hi);
    }
}

TEST(EmulatedKezStream, FreeRunPlacesWaveformsBackToBackWithoutARealTrigger)
{
    EmulatedCaptureSettings s = Scope(1, 0, 2000, 1000);
    s.triggerMode = 3;
    s.maskSamples = 0;
    EmulatedStreamGenerator g({}, s);
    StreamRecord r;
    ReadStream(Pull(g, 3), r);
    const std::vector<Wave> waves = Waves(r, 1);
    ASSERT_GE(waves.size(), 3u);
    for (std::size_t i = 1; i < waves.size(); ++i)
    {
        EXPECT_EQ(waves[i].trigger, waves[i - 1].trigger + 2000);
        EXPECT_NE(waves[i].firstFlags & (1 << 13), 0);
    }
}

TEST(EmulatedKezStream, ATriggerThatIsNotEnabledFiresNoEvent)
{
    // Channel 0's sine crosses 0 every 1000 samples. Not enabled: the host's "trigger off"
    // (one-shot) while it reconfigures gives nothing; auto mode waits out its time-out.
    struct Case
    {
        uint8_t mode;
        uint64_t autoTimeout;
        bool waveforms;
    };
    for (const Case c : {Case{2, 0, false}, Case{0, 0, false}, Case{1, 5000, true}})
    {
        SCOPED_TRACE(testing::Message() << "mode " << int(c.mode));
        EmulatedCaptureSettings s = Scope(1, 0, 2000, 1000);
        s.triggerEnabled = false;
        s.triggerMode = c.mode;
        s.autoTimeoutSamples = c.autoTimeout;
        s.maskSamples = 0;
        EmulatedStreamGenerator g({}, s);
        StreamRecord r;
        ReadStream(Pull(g, 3), r);
        const std::vector<Wave> waves = Waves(r, 1);
        if (!c.waveforms)
        {
            EXPECT_TRUE(waves.empty());
            continue;
        }
        ASSERT_GE(waves.size(), 3u);
        for (std::size_t i = 1; i < waves.size(); ++i)
        {
            EXPECT_EQ(waves[i].trigger, waves[i - 1].trigger + 2000 + 5000);
            EXPECT_NE(waves[i].firstFlags & (1 << 13), 0);
        }
    }
}

TEST(EmulatedKezStream, DigitalChannelsFollowTheirSignalsFromTheirStartSample)
{
    EmulatedCaptureSettings s;
    s.dataPath = true;
    s.channelEnables = 0xF | (1u << 21);  // port 0, all four; derived channel 1
    s.cableConfigIds[0] = 77;
    s.cableInstrumentIds[0] = (1 << 5) | 1;
    s.derivedConfigId = 55;
    s.derivedLow[1] = -500;
    s.derivedHigh[1] = 500;
    EmulatedStreamGenerator g({}, s);
    StreamRecord r;
    ReadStream(Pull(g, 20), r);
    std::map<std::pair<int, int>, std::pair<uint64_t, bool>> cursor;  // (instrument, channel) -> sample, level
    std::map<std::pair<int, int>, uint64_t> checked;
    for (const DigitalRecord& d : r.digital)
    {
        const auto key = std::make_pair(int(d.instrument), d.channel);
        if (d.start)
        {
            ASSERT_FALSE(cursor.count(key));
            EXPECT_EQ(d.configId, d.instrument == 0 ? 55u : 77u);
            cursor[key] = {d.timestamp, d.firstLevel};
        }
        ASSERT_TRUE(cursor.count(key)) << "no start packet";
        uint64_t at = cursor[key].first;
        bool level = d.firstLevel;
        for (uint64_t run : d.runs)
        {
            // Each run has one level throughout and the next sample has the other.
            for (uint64_t n : {at, at + run - 1})
            {
                const bool expected = d.instrument == 0 ? (DefaultAnalog(1, n) > 0) : DefaultCable(d.channel, n);
                ASSERT_EQ(level, expected) << int(d.instrument) << "/" << d.channel << " sample " << n;
            }
            at += run;
            level = !level;
            checked[key] += run;
        }
        cursor[key].first = at;
    }
    for (int c = 0; c < 4; ++c)
        EXPECT_GT((checked[{(1 << 5) | 1, c}]), 100000u) << c;
    EXPECT_GT((checked[{0, 1}]), 100000u);
}

// Late cables send nothing before the oscilloscope's N-th waveform, and begin halfway through
// it: their first packets carry that sample, and their runs follow their signals from there.
// The latest waveform counted is far enough that a count or a sample number kept too narrow, or
// work that grows with the waveforms waited for, would show.
TEST(EmulatedKezStream, LateCablesBeginHalfwayThroughTheirWaveform)
{
    struct Case
    {
        uint64_t fromWaveform;
        int64_t pre, post;
        uint32_t analogEnables;  // bits 0..3
    };
    for (const Case c : {Case{2, 100, 900, 0xF}, Case{100'000, 10, 10, 0x1}})
    {
        SCOPED_TRACE(c.fromWaveform);
        EmulatedKezOptions options;
        options.stream.cablesFromWaveform = c.fromWaveform;
        constexpr uint32_t kRatio = 4;
        EmulatedCaptureSettings s = Scope(kRatio, c.pre, c.post, 256);
        s.channelEnables = (c.analogEnables << 24) | 0x3;  // port 0, channels 0 and 1
        s.cableConfigIds[0] = 77;
        s.cableInstrumentIds[0] = 1;
        EmulatedStreamGenerator g(options, s);
        // Until both cable channels sent their first packets (up to 2^20 of their samples each).
        const StreamRecord r = PullUntil(
            g,
            [](const StreamRecord& got) {
                std::map<int, bool> seen;
                for (const DigitalRecord& d : got.digital)
                    seen[d.channel] = true;
                return seen.size() == 2;
            },
            1000);
        // The first chunks of the lowest analog channel, one per waveform.
        std::vector<uint64_t> triggers;
        for (const ChunkRecord& chunk : r.chunks)
            if (chunk.First() && chunk.Channel() == 0)
                triggers.push_back(((chunk.timestamp & ~uint64_t{7}) + (chunk.timestamp & 7) * kRatio) / kRatio);
        ASSERT_GE(triggers.size(), c.fromWaveform);
        // The cables run at the ADC's rate here: the middle of waveform N in ADC samples.
        const uint64_t middle =
            (triggers[c.fromWaveform - 1] - static_cast<uint64_t>(c.pre) + static_cast<uint64_t>(c.pre + c.post) / 2) *
            kRatio;
        std::map<int, uint64_t> checked;
        for (const DigitalRecord& d : r.digital)
        {
            ASSERT_EQ(d.instrument, 1);
            if (checked.count(d.channel) == 0)
            {
                EXPECT_TRUE(d.start) << d.channel;
                EXPECT_EQ(d.timestamp, middle) << d.channel;
                EXPECT_EQ(d.firstLevel, DefaultCable(d.channel, middle)) << d.channel;
                checked[d.channel] = 0;
            }
            else
                EXPECT_FALSE(d.start) << d.channel;
            for (uint64_t run : d.runs)
                checked[d.channel] += run;
        }
        EXPECT_EQ(checked.size(), 2u);
        for (const auto& [channel, samples] : checked)
            EXPECT_GT(samples, 0u) << channel;
    }
}

// A cable that stops sends exactly its first N ms of data, counted in its own clock from the
// first sample it sends (a late one's too), its last packet cut there; the cable on port 1 and
// the oscilloscope go on well past that sample.
TEST(EmulatedKezStream, ACableThatStopsEndsExactlyNMillisecondsAfterItsFirstSample)
{
    struct Case
    {
        uint64_t ms;
        double cableRateHz;
        std::optional<uint64_t> cablesFromWaveform;
    };
    for (const Case c : {Case{1, 1e9, std::nullopt}, Case{3, 5e8, std::nullopt}, Case{2, 1e9, 40}})
    {
        SCOPED_TRACE(testing::Message() << c.ms << " ms at " << c.cableRateHz << " Hz, late from "
                                        << c.cablesFromWaveform.value_or(0));
        EmulatedKezOptions options;
        options.stream.cableStopsAfterMs = c.ms;
        options.stream.cablesFromWaveform = c.cablesFromWaveform;
        options.smartCableSampleRateHz = c.cableRateHz;
        constexpr uint32_t kRatio = 4;
        EmulatedCaptureSettings s = Scope(kRatio, 100, 900, 256);
        s.channelEnables = (0x1u << 24) | 0x33;  // analog 0; ports 0 and 1, channels 0 and 1
        s.cableConfigIds = {70, 71};
        s.cableInstrumentIds = {1, 2};
        const uint64_t msSamples = static_cast<uint64_t>(c.cableRateHz / 1000);
        const double samplesPerAdc = c.cableRateHz / 1e9;

        // Every cable channel's first sample and the sample after its last, in order: each packet
        // follows the one before it.
        std::map<std::pair<int, int>, std::pair<uint64_t, uint64_t>> spans;  // (instrument, channel)
        std::size_t seen = 0;
        const auto follow = [&](const StreamRecord& got) {
            for (; seen < got.digital.size(); ++seen)
            {
                const DigitalRecord& d = got.digital[seen];
                const auto key = std::make_pair(int(d.instrument), d.channel);
                if (d.start)
                {
                    EXPECT_FALSE(spans.count(key)) << "a second start";
                    spans[key] = {d.timestamp, d.timestamp};
                }
                for (uint64_t run : d.runs)
                    spans[key].second += run;
            }
        };
        // Until port 1 is 2 ms past the latest point port 0 could stop at.
        EmulatedStreamGenerator g(options, s);
        const StreamRecord r = PullUntil(
            g,
            [&](const StreamRecord& got) {
                follow(got);
                const auto it = spans.find({1, 0});
                return spans.count({2, 0}) && it != spans.end() &&
                       spans.at({2, 0}).second >= it->second.first + (c.ms + 2) * msSamples;
            },
            4000);
        follow(r);
        ASSERT_EQ(spans.size(), 4u);
        for (int channel = 0; channel < 2; ++channel)
        {
            SCOPED_TRACE(channel);
            const auto [first, end] = spans.at({1, channel});
            EXPECT_EQ(end, first + c.ms * msSamples) << "port 0 from " << first;
            const auto [first1, end1] = spans.at({2, channel});
            EXPECT_EQ(first1, first) << "the two cables start together";
            EXPECT_GE(end1, first + (c.ms + 2) * msSamples) << "port 1";
        }
        // The oscilloscope's waveforms go on past the stop too: in ADC samples.
        const double stopAdc = static_cast<double>(spans.at({1, 0}).first + c.ms * msSamples) / samplesPerAdc;
        uint64_t lastTrigger = 0;
        for (const ChunkRecord& chunk : r.chunks)
            lastTrigger = std::max(lastTrigger, (chunk.timestamp & ~uint64_t{7}) + (chunk.timestamp & 7) * kRatio);
        EXPECT_GT(static_cast<double>(lastTrigger), stopAdc + 1e6);
    }
}

// A cable that restarts in place starts each of its channels' streams again every N ms of its own
// clock, counted from the first sample it sends: the packet that begins there carries a start
// part whose timestamp is where the data before it ended, and its runs go on as the signal does
// (nothing skipped, nothing sent twice). The cable on port 1 never restarts.
TEST(EmulatedKezStream, ACableThatRestartsStartsItsStreamsAgainWhereTheirDataEnded)
{
    constexpr uint64_t kEveryMs = 2;
    EmulatedKezOptions options;
    options.stream.cableRestartsEveryMs = kEveryMs;
    EmulatedCaptureSettings s = Scope(4, 100, 900, 256);
    s.channelEnables = (0x1u << 24) | 0x33;  // analog 0; ports 0 and 1, channels 0 and 1
    s.cableConfigIds = {70, 71};
    s.cableInstrumentIds = {1, 2};
    const auto msSamples = static_cast<uint64_t>(options.smartCableSampleRateHz / 1000);

    // Per (instrument, channel): the first sample, the sample after the last, the starts.
    struct Followed
    {
        uint64_t first = 0;
        uint64_t end = 0;
        std::vector<uint64_t> starts;
    };
    std::map<std::pair<int, int>, Followed> streams;
    std::size_t seen = 0;
    const auto follow = [&](const StreamRecord& got) {
        for (; seen < got.digital.size(); ++seen)
        {
            const DigitalRecord& d = got.digital[seen];
            const auto key = std::make_pair(int(d.instrument), d.channel);
            Followed& f = streams[key];
            if (d.start)
            {
                if (f.starts.empty())
                    f.first = f.end = d.timestamp;
                EXPECT_EQ(d.timestamp, f.end) << "a restart where the data did not end";
                EXPECT_EQ(d.configId, d.instrument == 1 ? 70u : 71u);
                f.starts.push_back(d.timestamp);
            }
            ASSERT_FALSE(f.starts.empty()) << "no start packet";
            // Each run has one level throughout and the next sample has the other.
            bool level = d.firstLevel;
            for (uint64_t run : d.runs)
            {
                for (uint64_t n : {f.end, f.end + run - 1})
                    ASSERT_EQ(level, DefaultCable(d.channel, n)) << int(d.instrument) << "/" << d.channel << " " << n;
                f.end += run;
                level = !level;
            }
        }
    };
    EmulatedStreamGenerator g(options, s);
    const StreamRecord r = PullUntil(
        g,
        [&](const StreamRecord& got) {
            follow(got);
            return streams.size() == 4 && std::all_of(streams.begin(), streams.end(), [&](const auto& stream) {
                       return stream.second.end >= stream.second.first + (3 * kEveryMs + 1) * msSamples;
                   });
        },
        4000);
    follow(r);
    ASSERT_EQ(streams.size(), 4u);
    for (const auto& [key, f] : streams)
    {
        SCOPED_TRACE(testing::Message() << key.first << "/" << key.second);
        if (key.first == 2)
        {
            EXPECT_EQ(f.starts, std::vector<uint64_t>{f.first});
            continue;
        }
        ASSERT_GE(f.starts.size(), 4u);
        for (std::size_t k = 0; k < f.starts.size(); ++k)
            EXPECT_EQ(f.starts[k], f.first + k * kEveryMs * msSamples) << k;
    }
}

// A lagging cable's packets go out byte for byte as its healthy twin's do, none before the lag
// has passed on the reads' clock (the twin's first come within its first reads), while the
// waveforms go out as they ever do.
TEST(EmulatedKezStream, LaggingCablesSendTheSamePacketsOnlyOnceTheLagHasPassed)
{
    using Clock = EmulatedBulkSource::Clock;
    constexpr auto kLag = std::chrono::milliseconds(50);
    EmulatedCaptureSettings s = Scope(4, 100, 900, 256);
    s.channelEnables = (0x1u << 24) | 0x3;  // analog 0; port 0, channels 0 and 1
    s.cableConfigIds[0] = 77;
    s.cableInstrumentIds[0] = 1;
    EmulatedKezOptions lagging;
    lagging.stream.cableLag = kLag;

    struct Twin
    {
        Twin(const EmulatedKezOptions& options, const EmulatedCaptureSettings& settings) : generator(options, settings)
        {
        }

        EmulatedStreamGenerator generator;
        std::vector<std::vector<uint8_t>> cablePackets;
        std::vector<ChunkRecord> chunks;
        std::optional<Clock::time_point> firstCable;
        std::vector<uint8_t> left;

        // One read at `now`; its whole packets sorted into cable packets and the rest.
        void Read(Clock::time_point now)
        {
            std::vector<uint8_t> buffer(200000);
            Clock::time_point retry{};
            const auto outcome = generator.Next(buffer, now, retry);
            ASSERT_TRUE(outcome);
            left.insert(left.end(), buffer.begin(), buffer.begin() + outcome->length);
            for (const std::vector<uint8_t>& packet : TakeWholePackets(left))
            {
                const uint32_t word = Le<uint32_t>(packet.data());
                if (((word >> 8) & 0xFF) == 1 && (word & 0xFF) == 1)
                {
                    cablePackets.push_back(packet);
                    firstCable = firstCable.value_or(now);
                }
                else
                {
                    StreamRecord r;
                    ReadStream(packet, r);
                    chunks.insert(chunks.end(), r.chunks.begin(), r.chunks.end());
                }
            }
        }
    };
    Twin healthy({}, s);
    Twin lagged(lagging, s);
    // One read a millisecond, until the lagging cable has sent 20 packets (the lag and 20 ms of
    // reads when it sends one a read at least).
    const Clock::time_point t0 = Clock::time_point{} + std::chrono::hours(1);
    for (int i = 0; i < 1000 && lagged.cablePackets.size() < 20; ++i)
    {
        const Clock::time_point now = t0 + std::chrono::milliseconds(i);
        healthy.Read(now);
        lagged.Read(now);
        ASSERT_FALSE(testing::Test::HasFatalFailure());
    }
    ASSERT_TRUE(healthy.firstCable && lagged.firstCable);
    EXPECT_LT(*healthy.firstCable, t0 + kLag / 10);
    EXPECT_GE(*lagged.firstCable, t0 + kLag);
    ASSERT_GE(lagged.cablePackets.size(), 20u);
    ASSERT_GE(healthy.cablePackets.size(), lagged.cablePackets.size());
    for (std::size_t i = 0; i < lagged.cablePackets.size(); ++i)
        ASSERT_EQ(lagged.cablePackets[i], healthy.cablePackets[i]) << "cable packet " << i;
    // The waveforms are not held: the lagging twin sent as many as the healthy one at least, the same.
    ASSERT_GE(lagged.chunks.size(), healthy.chunks.size());
    ASSERT_GT(healthy.chunks.size(), 100u);
    for (std::size_t i = 0; i < healthy.chunks.size(); ++i)
    {
        ASSERT_EQ(lagged.chunks[i].waveformId, healthy.chunks[i].waveformId) << "chunk " << i;
        ASSERT_EQ(lagged.chunks[i].samples, healthy.chunks[i].samples) << "chunk " << i;
    }
}

// Cable packets held back an hour, of an unpaced stream, whose reads make all they can: the lag
// queue fills to one of its bounds and takes no more storage than its byte bound, whether its
// packets are a few bytes (a level that holds for longer than a packet spans: the packet bound
// is reached first) or of the largest size (the clock: the byte bound is).
TEST(EmulatedKezStream, TheLagQueueTakesNoMoreThanItsBound)
{
    struct Case
    {
        const char* name;
        EmulatedDigitalSignal signal;
        bool bytesBound;  // the byte bound is reached before the packet bound
    };
    const Case cases[] = {
        {"one long run a packet", {false, {uint64_t{1} << 30, uint64_t{1} << 30}}, false},
        {"the clock", DefaultEmulatedSignals().cable[0], true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        EmulatedKezOptions options;
        options.stream.cableLag = std::chrono::hours(1);
        options.signals.cable[0] = c.signal;
        EmulatedStreamGenerator g(options, CablePort0(0x1));
        // Nothing comes before the hour: every read makes packets for the queue until it is full.
        for (int read = 0; read < 3; ++read)
        {
            StreamRecord r;
            ReadStream(Pull(g, 1), r);
            EXPECT_TRUE(r.digital.empty());
        }
        const std::size_t held = g.LaggedBytesHeld();
        EXPECT_LE(held, EmulatedStreamGenerator::kMaxLaggedBytes + 16384);
        if (c.bytesBound)
            EXPECT_GE(held, EmulatedStreamGenerator::kMaxLaggedBytes);
        else
            EXPECT_LT(held, EmulatedStreamGenerator::kMaxLaggedBytes / 4);
    }
}

TEST(EmulatedKezStream, DataDueUpToAWholeTileOfTheClockEndsWithoutAnEmptyRun)
{
    // The clock's runs go out 256 periods (25,600 samples) at a time: data due up to exactly
    // such a multiple once left a last run of no samples, written as the longest run there is.
    const EmulatedCaptureSettings s = CablePort0(0x1);  // port 0, channel 0: the clock
    EmulatedStreamGenerator g({}, s);
    std::vector<uint8_t> all;
    std::vector<uint8_t> buffer(131072);
    constexpr uint64_t kTile = 25'600;
    for (uint64_t limit = kTile; limit <= 20 * kTile; limit += kTile)
        while (const std::size_t n = g.Produce(buffer, limit))
            all.insert(all.end(), buffer.begin(), buffer.begin() + n);
    StreamRecord r;
    ReadStream(all, r);
    uint64_t samples = 0;
    for (const DigitalRecord& d : r.digital)
        for (const uint64_t run : d.runs)
        {
            ASSERT_GE(run, 1u);
            ASSERT_LE(run, 50u);
            samples += run;
        }
    EXPECT_EQ(samples, 20 * kTile);
}

TEST(EmulatedKezStream, ADerivedInputThatNeverCrossesItsThresholdsGivesOneUnbrokenLevel)
{
    // Channel 0 swings through +-1500 codes: each pair of thresholds leaves it on one side,
    // or between them, for good.
    struct Case
    {
        int16_t low, high;
        bool level;
    };
    for (const Case c :
         {Case{-1700, 1700, false}, Case{-32768, 32767, false}, Case{1600, 1700, false}, Case{-1700, -1600, true}})
    {
        SCOPED_TRACE(testing::Message() << c.low << ".." << c.high);
        EmulatedCaptureSettings s;
        s.dataPath = true;
        s.channelEnables = 1u << 20;  // derived channel 0
        s.derivedConfigId = 55;
        s.derivedLow[0] = c.low;
        s.derivedHigh[0] = c.high;
        EmulatedStreamGenerator g({}, s);
        StreamRecord r;
        ReadStream(Pull(g, 4), r);
        ASSERT_FALSE(r.digital.empty());
        uint64_t samples = 0;
        for (const DigitalRecord& d : r.digital)
        {
            EXPECT_EQ(d.firstLevel, c.level);
            EXPECT_EQ(d.runs.size(), 1u) << "a level change inside a packet";
            for (uint64_t run : d.runs)
                samples += run;
        }
        EXPECT_GT(samples, 10'000'000u);
    }
}

// While cable packets wait out their lag the device still has data to send: it sends no GPIF
// time-out word, which would tell the host that all it made before is in (a drain after a device
// error ends on one). Reads a millisecond apart, on the reads' own clock, until the first
// packet has gone out.
TEST(EmulatedKezStream, PacketsHeldForTheLagAreNoIdleTime)
{
    using Clock = EmulatedBulkSource::Clock;
    constexpr uint32_t kGpifTimeoutWord = 0x0004FFFF;
    EmulatedKezOptions options;
    options.stream.cableLag = std::chrono::milliseconds(50);
    EmulatedStreamGenerator g(options, CablePort0(0x1));
    std::vector<uint8_t> buffer(200000);
    std::vector<uint8_t> left;
    const Clock::time_point t0 = Clock::time_point{} + std::chrono::hours(1);
    uint64_t idle = 0;
    uint64_t packets = 0;
    for (int ms = 0; ms < 200 && packets == 0; ++ms)
    {
        Clock::time_point retry{};
        const auto outcome = g.Next(buffer, t0 + std::chrono::milliseconds(ms), retry);
        if (!outcome)
            continue;
        left.insert(left.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(outcome->length));
        for (const std::vector<uint8_t>& packet : TakeWholePackets(left))
        {
            const bool timeout = Le<uint32_t>(packet.data()) == kGpifTimeoutWord;
            idle += timeout ? 1 : 0;
            packets += timeout ? 0 : 1;
        }
    }
    EXPECT_GT(packets, 0u);
    EXPECT_EQ(idle, 0u);
}

TEST(EmulatedKezStream, IdleStreamsSendGpifTimeoutWords)
{
    EmulatedCaptureSettings s;
    s.dataPath = true;
    EmulatedStreamGenerator g({}, s);
    StreamRecord r;
    ReadStream(Pull(g, 3), r);
    EXPECT_EQ(r.gpifTimeouts, 3u);
}

TEST(EmulatedKezStream, FaultScenariosBreakThePacketsTheySay)
{
    struct Case
    {
        const char* what;
        EmulatedStreamFaults faults;
    };
    EmulatedStreamFaults type;
    type.badPacketType = true;
    EmulatedStreamFaults length;
    length.badPacketLength = true;
    const Case cases[] = {{"type", type}, {"length", length}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        EmulatedKezOptions options;
        options.stream = c.faults;
        EmulatedStreamGenerator g(options, Scope(1, 100, 900, 1000));
        StreamRecord r;
        EXPECT_THROW(ReadStream(Pull(g, 1), r), std::runtime_error);
    }
}

TEST(EmulatedKezStream, OneChannelLosesTheLastChunkOfEveryOtherWaveform)
{
    // Two analog channels, one trigger per two chunks of 100 samples on each: channel 1 gets
    // only chunk 0 of the second, fourth, ... trigger; channel 0 gets every chunk.
    EmulatedCaptureSettings s = Scope(1, 100, 100, 100);
    s.channelEnables = 0x3u << 24;
    EmulatedKezOptions options;
    options.stream.dropLastChunkOfChannel = 1;
    auto triggers = StreamTriggers(options, s);
    ASSERT_GE(triggers.size(), 20u);
    std::size_t k = 0;
    for (const auto& [timestamp, channels] : triggers)
    {
        SCOPED_TRACE(k);
        const bool second = k++ % 2 == 1;  // the second, fourth, ... trigger
        EXPECT_EQ(WholeOn(channels, 2), second ? std::vector<int>{0} : (std::vector<int>{0, 1}));
        ASSERT_EQ(channels.size(), 2u);
        const std::vector<ChunkRecord>& lossy = channels.at(1);
        ASSERT_EQ(lossy.size(), second ? 1u : 2u);
        // What channel 1 gets of a trigger it does not hold whole is its first chunk as sent,
        // with the id channel 0's first chunk carries.
        EXPECT_TRUE(lossy.front().First());
        EXPECT_EQ(lossy.front().waveformId, channels.at(0).front().waveformId);
        EXPECT_EQ(lossy.front().samples.size(), 100u);
    }

    // Waveforms of one chunk, three channels: channel 2 misses every other trigger whole.
    s = Scope(1, 100, 100, 7680);
    s.channelEnables = 0x7u << 24;
    options.stream.dropLastChunkOfChannel = 2;
    triggers = StreamTriggers(options, s);
    ASSERT_GE(triggers.size(), 20u);
    k = 0;
    for (const auto& [timestamp, channels] : triggers)
    {
        SCOPED_TRACE(k);
        EXPECT_EQ(WholeOn(channels, 1), k++ % 2 == 1 ? (std::vector<int>{0, 1}) : (std::vector<int>{0, 1, 2}));
    }
}

TEST(EmulatedKezStream, EveryNthChunkLostOnThreeChannelsLeavesNoTriggerWholeOnEvery)
{
    // drop-waveform-chunks=2 counts the packets of every channel together: with three
    // channels and waveforms of one chunk, the first trigger is lost on channel 1, the second
    // on channels 0 and 2, and so on; no trigger is whole on every channel.
    EmulatedCaptureSettings s = Scope(1, 100, 100, 7680);
    s.channelEnables = 0x7u << 24;
    EmulatedKezOptions options;
    options.stream.dropWaveformChunkEvery = 2;
    const auto triggers = StreamTriggers(options, s);
    ASSERT_GE(triggers.size(), 20u);
    std::size_t k = 0;
    for (const auto& [timestamp, channels] : triggers)
    {
        SCOPED_TRACE(k);
        EXPECT_EQ(WholeOn(channels, 1), k++ % 2 == 0 ? (std::vector<int>{0, 2}) : (std::vector<int>{1}));
    }
}

TEST(EmulatedKezStream, BadDigitalRunsEndEveryNthPacketInsideARunAndTheStreamGoesOn)
{
    const EmulatedCaptureSettings s = CablePort0(0x2);  // port 0, channel 1: the UART
    EmulatedKezOptions options;
    options.stream.badDigitalRunsEvery = 3;
    EmulatedStreamGenerator g(options, s);
    StreamRecord r;
    ReadStream(Pull(g, 4), r);
    ASSERT_GT(r.digital.size(), 9u);
    // The runs before the broken one are the packet's samples: the next packet starts after
    // them, at the level the signal has there.
    uint64_t at = r.digital.front().timestamp;
    for (size_t i = 0; i < r.digital.size(); ++i)
    {
        const DigitalRecord& d = r.digital[i];
        EXPECT_EQ(d.endsInsideARun, i % 3 == 2) << i;
        EXPECT_EQ(d.firstLevel, DefaultCable(1, at)) << i;
        bool level = d.firstLevel;
        for (const uint64_t run : d.runs)
        {
            ASSERT_EQ(DefaultCable(1, at + run - 1), level) << i;
            at += run;
            level = !level;
        }
    }
}

TEST(EmulatedKezStream, MoreThanTheLinkCarriesFollowsTheDdrOverflowSetting)
{
    // Four channels at full rate: 8 GB/s of samples against a 400 MB/s link.
    for (const bool abort : {false, true})
    {
        SCOPED_TRACE(abort ? "abort" : "finish");
        EmulatedCaptureSettings s = Scope(1, 0, 200'000, 7680);
        s.triggerMode = 3;
        s.maskSamples = 0;
        s.abortOnOverflow = abort;
        EmulatedStreamGenerator g({}, s, true);
        std::vector<uint8_t> all;
        std::vector<uint8_t> buffer(131072);
        constexpr uint64_t kMilliseconds = 200;
        for (uint64_t limit = 0; limit <= kMilliseconds * 1'000'000; limit += 1'000'000)
            while (const std::size_t n = g.Produce(buffer, limit))
                all.insert(all.end(), buffer.begin(), buffer.begin() + n);
        // What went out fits the link: 400 bytes a microsecond, 20 ms of slack, one waveform.
        EXPECT_LE(all.size(), 400'000u * (kMilliseconds + 20) + 1'700'000);
        EXPECT_GE(all.size(), 300'000u * kMilliseconds);
        StreamRecord r;
        ReadStream(all, r);
        bool sawCurrent = false, sawPrevious = false, sawShort = false;
        uint64_t samples = 0, firstId = 0;
        for (const ChunkRecord& c : r.chunks)
        {
            if (c.Channel() != 0)
                continue;
            if (c.First())
            {
                samples = 0;
                firstId = c.waveformId;
                sawPrevious = sawPrevious || (c.flags & (1 << 14));
            }
            samples += c.samples.size();
            if (c.Last())
            {
                sawCurrent = sawCurrent || (c.flags & (1 << 15));
                sawShort = sawShort || samples < 200'000;
                EXPECT_EQ(c.waveformId - firstId + 1, (samples + 7679) / 7680);
            }
        }
        EXPECT_TRUE(sawPrevious);
        EXPECT_EQ(sawShort, abort);
        if (abort)
        {
            EXPECT_TRUE(sawCurrent);
        }
    }
}

}  // namespace Zelkor::Testing
