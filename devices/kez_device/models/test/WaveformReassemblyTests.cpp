/*
 * Checks how packets from the device are joined into numbered waveforms, one chunk at a time. The
 * fixture's Send builds a packet, writes and parses it, and processes it with a state that lasts
 * through the test, so a result depends on the packets sent before. The result is a chunk with its
 * place in the waveform, or empty when the packet is dropped, with the reason looked for in the
 * captured log. Packet ids have to rise within a channel. A clock moved by the tests drives the
 * limits on repeated log lines.
 */
#include "kez_device/models/WaveformReassembly.h"
#include "kez_device/models/testing/PacketWriter.h"
#include "zelkor_base/testing/LogCapture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Zelkor::Testing {
namespace {

using namespace std::chrono_literals;
using namespace WaveformFlags;
using Graph::GraphTime;
using Graph::RawWaveformData;
using Graph::SampleInterval;

class Reassembly : public testing::Test
{
protected:
    Reassembly()
    {
        // Plain chunks of 1000 samples (1e9 / 1 / 1e6 chunks per second); 7680 samples per
        // waveform: 8 chunks.
        mSampling.mDownsampleRatio = 1;
        // The waveform spans 7424 + 256 = 7680 samples with the trigger at sample 256. At 1000
        // samples a chunk that is 7.68 chunks, rounded up to 8.
        mSampling.mPreTriggerIndex = -256;
        mSampling.mPostTriggerIndex = 7424;
        mSampling.mMinimumAnalogChunksPerSecond = 1'000'000;
        mTrigger.mEnabled = true;
        mTrigger.mChannelSource = 1;
        // The first and last values are one level in two units: code 50 x 0.01 V per code = 0.5 V.
        // They have to change together with the trigger transform below.
        mParameters = {50, 60, 40, 0.5};
        mTriggerHardware.mAdcToVoltageTransform = {0.01, 0.0};
        mChannelHardware.mAdcToVoltageTransform = {0.002, -0.1};
    }

    // One packet as a test describes it. The defaults make a continuation chunk on channel 0,
    // neither first nor last, whose trigger samples cross code 50 between the fourth and the
    // fifth.
    struct Sent
    {
        uint64_t id = 0;
        uint16_t flags = 0;
        size_t samples = 10;
        uint8_t channel = 0;
        std::array<int16_t, 8> trigger{0, 0, 0, -100, 100, 0, 0, 0};
        uint64_t timestamp = 0;
    };

    std::optional<RawWaveformData> Send(const Sent& sent, bool measureTrigger = true)
    {
        WaveformPacket packet;
        packet.mConfigurationId = 77;
        packet.mWaveformId = sent.id;
        // The channel shares the flags word and is merged into its low bits, so a test can also
        // send a number no channel has, such as 255.
        packet.mFlags = static_cast<uint16_t>(sent.flags | sent.channel);
        packet.mTimestamp = sent.timestamp;
        packet.mTriggerSamples = sent.trigger;
        packet.mSamples.assign(sent.samples, 5);
        // Splitting at 7 puts a span boundary inside the 36-byte header, so the tests also read a
        // header that is not contiguous. Parsing has to come before the payload is moved into the
        // call below.
        SharedSpanList payload = SplitPayload(packet.Write(), {7});
        const KezWaveformData chunk = ParseKezWaveformData(payload);
        return ProcessKezWaveformData(mState, chunk, 4242, mTrigger, mParameters, mSampling, mTriggerHardware,
                                      mChannelHardware, mConstants, mOrigin, mOffsets, std::move(payload),
                                      measureTrigger);
    }

    // The lost-chunk lines' clock, which the tests move.
    RepeatLimiter::TimePoint mNow{};
    // The limiters' clocks read mNow through this, so moving mNow moves their time. mNow is
    // declared above the state and is therefore initialised first.
    ProcessKezWaveformDataState mState = [this] {
        ProcessKezWaveformDataState state;
        state.mLostChunkLog = RepeatLimiter(1s, [this] { return mNow; });
        state.mMissingBeginningLog = RepeatLimiter(1s, [this] { return mNow; });
        state.mUnfinishedLog = RepeatLimiter(1s, [this] { return mNow; });
        return state;
    }();
    TriggerConfiguration mTrigger;
    TriggerParameters mParameters;
    AnalogSamplingConfiguration mSampling;
    ChannelHardwareConfiguration mTriggerHardware;
    ChannelHardwareConfiguration mChannelHardware;
    KezDeviceConstants mConstants = GetKezDeviceConstants(99200066);
    GraphTime mOrigin{1'700'000'000'000, 0.0};
    KezDeviceSignalOffsets mOffsets{};
    LogCapture mLog;

    // The logged lines holding `text`, from there on.
    std::vector<std::string> Lines(const std::string& text)
    {
        mLog.Sync();
        std::vector<std::string> found;
        // Cuts off whatever precedes the match, so that a test can compare the rest exactly, down
        // to the repeat count and the newline.
        for (const std::string& line : mLog.LinesContaining(text))
            found.push_back(line.substr(line.find(text)));
        return found;
    }
};

TEST_F(Reassembly, NumbersConsecutiveChunks)
{
    const auto a = Send({.id = 10, .flags = FirstChunk, .samples = 1000});
    const auto b = Send({.id = 11, .samples = 1000});
    // This chunk ends at sample 2300, far short of 7680: the flag closes the waveform, not the
    // length. The total of 8 comes from the sampling configuration, whatever arrives, and the
    // start time is that of sample zero, so the chunks share it.
    const auto c = Send({.id = 12, .flags = LastChunk, .samples = 300});
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(a->mWaveformChunkIndex, 0u);
    EXPECT_EQ(b->mWaveformChunkIndex, 1u);
    EXPECT_EQ(c->mWaveformChunkIndex, 2u);
    EXPECT_EQ(a->mSampleInterval, (SampleInterval{0, 1000}));
    EXPECT_EQ(b->mSampleInterval, (SampleInterval{1000, 2000}));
    EXPECT_EQ(c->mSampleInterval, (SampleInterval{2000, 2300}));
    for (const auto* chunk : {&*a, &*b, &*c})
    {
        EXPECT_EQ(chunk->mWaveformId, 1u);
        EXPECT_EQ(chunk->mTotalChunksInWaveform, 8u);
        EXPECT_EQ(chunk->mStartTime, a->mStartTime);
    }
    EXPECT_FALSE(mState.mChannels[0].mInProgress);
    // Id 13 follows on in number, but the waveform is closed and there is no first chunk for it to
    // belong to.
    EXPECT_EQ(Send({.id = 13}), std::nullopt);
    EXPECT_EQ(mLog.LinesContaining("Missing beginning of waveform").size(), 1u);
}

TEST_F(Reassembly, ResultMembers)
{
    mTrigger.mChannelSource = 3;
    const auto first = Send({.id = 5, .flags = FirstChunk | AutoTriggered, .samples = 12, .channel = 2});
    ASSERT_TRUE(first);
    EXPECT_EQ(first->mChannel, 2);
    EXPECT_EQ(first->mTriggerChannel, 3);
    // The samples start after 36 bytes of header, and 12 samples of 2 bytes add the 24.
    EXPECT_EQ(first->mSamplesOffset, 36u);
    EXPECT_EQ(first->mData.Size(), 36u + 24u);
    EXPECT_EQ(first->mData.Spans().size(), 2u);  // the payload as received
    EXPECT_FALSE(first->mStatsOffset.has_value());
    EXPECT_EQ(first->mStatsSize, 0u);
    EXPECT_EQ(first->mCodePair, (std::array<int16_t, 2>{-2048, 2047}));
    EXPECT_EQ(first->mTransform, mChannelHardware.mAdcToVoltageTransform);
    EXPECT_EQ(first->mTriggerSample, 256);
    EXPECT_FALSE(first->mTriggered);  // auto-triggered
    EXPECT_EQ(first->mTriggerFraction, 0.0f);
    EXPECT_EQ(first->mSampleRate, 1e9);
    EXPECT_EQ(first->mDeviceConfigurationId, 77u);
    EXPECT_EQ(first->mConfigurationId, 4242u);
    EXPECT_FALSE(first->mRequestId.has_value());

    // The trigger settings are read at each call, so turning the trigger off in mid-waveform
    // changes the reported channel to 255 from the next chunk on.
    mTrigger.mEnabled = false;
    const auto next = Send({.id = 6, .flags = LastChunk, .channel = 2});
    ASSERT_TRUE(next);
    EXPECT_EQ(next->mTriggerChannel, 255);
}

TEST_F(Reassembly, StatisticsChunks)
{
    mSampling.mMinimumAnalogChunksPerSecond.reset();  // 6400 samples per chunk with statistics
    const auto chunk = Send({.id = 1, .flags = FirstChunk | AnalogStats, .samples = 512});
    ASSERT_TRUE(chunk);
    // The statistics follow the samples, 512 x 2 = 1024 bytes after the header.
    EXPECT_EQ(chunk->mStatsOffset, 36u + 1024u);
    EXPECT_EQ(chunk->mStatsSize, 248u);
    EXPECT_EQ(chunk->mTotalChunksInWaveform, 2u);  // 7680 / 6400
}

TEST_F(Reassembly, LostChunkRejectsTheRestOfTheWaveform)
{
    ASSERT_TRUE(Send({.id = 10, .flags = FirstChunk}));
    // Id 11 is missing, and from here the rest of the waveform is refused: 13 does follow 12, but
    // the hole before them remains. The next first chunk starts afresh, whatever the gap in ids.
    EXPECT_EQ(Send({.id = 12}), std::nullopt);
    EXPECT_EQ(Send({.id = 13}), std::nullopt);
    // Within a second: one line, the second one held back.
    EXPECT_EQ(mLog.LinesContaining("A waveform chunk was lost").size(), 1u);
    const auto next = Send({.id = 20, .flags = FirstChunk});
    ASSERT_TRUE(next);
    EXPECT_EQ(next->mWaveformId, 2u);
    EXPECT_EQ(next->mWaveformChunkIndex, 0u);
    EXPECT_EQ(mLog.LinesContaining("Did not receive all of previous waveform").size(), 1u);
}

TEST_F(Reassembly, LostChunkLinesAreLoggedOnceThenAtMostOnceASecondWithTheirCount)
{
    // Ids 12 to 19 make eight lost-chunk lines: one is logged and seven are held until the end of
    // the stream. Ids 40 to 44 log one line and hold four; a second later 45 lets a line through
    // that counts itself as well, giving 5.
    ASSERT_TRUE(Send({.id = 10, .flags = FirstChunk}));
    for (uint64_t id = 12; id < 20; ++id)
        EXPECT_EQ(Send({.id = id}), std::nullopt);
    // The next waveform, then continuation chunks whose first chunk never came.
    ASSERT_TRUE(Send({.id = 30, .flags = FirstChunk}));
    ASSERT_TRUE(Send({.id = 31, .flags = LastChunk}));
    for (uint64_t id = 40; id < 45; ++id)
        EXPECT_EQ(Send({.id = id}), std::nullopt);
    mNow += 1s;
    EXPECT_EQ(Send({.id = 45}), std::nullopt);
    // The end of the stream logs what is still held back.
    EndReassemblyLogs(mState);
    EXPECT_EQ(Lines("A waveform chunk was lost"),
              (std::vector<std::string>{"A waveform chunk was lost\n", "A waveform chunk was lost (7 more times)\n"}));
    EXPECT_EQ(Lines("Missing beginning of waveform"),
              (std::vector<std::string>{"Missing beginning of waveform\n",
                                        "Missing beginning of waveform (5 more times)\n"}));
}

TEST_F(Reassembly, UnfinishedWaveformLinesAreLoggedOnceThenAtMostOnceASecondWithTheirCount)
{
    // Every waveform loses its end: each first chunk finds the waveform before it unfinished.
    for (uint64_t id = 10; id <= 50; id += 10)
        ASSERT_TRUE(Send({.id = id, .flags = FirstChunk}));
    // The five first chunks so far leave four unfinished waveforms: one line logged, three held.
    // At 60 the second is over, and the line reports those three plus itself. The line for 70 is
    // held again until the stream ends.
    mNow += 1s;
    ASSERT_TRUE(Send({.id = 60, .flags = FirstChunk}));
    ASSERT_TRUE(Send({.id = 70, .flags = FirstChunk}));
    EndReassemblyLogs(mState);
    const std::string text = "Did not receive all of previous waveform";
    EXPECT_EQ(Lines(text),
              (std::vector<std::string>{text + "\n", text + " (4 more times)\n", text + " (1 more times)\n"}));
}

TEST_F(Reassembly, OldOrDuplicateChunks)
{
    ASSERT_TRUE(Send({.id = 10, .flags = FirstChunk}));
    EXPECT_EQ(Send({.id = 10}), std::nullopt);
    EXPECT_EQ(mLog.LinesContaining("Received old or duplicate waveform: this=10 previous=10").size(), 1u);
    ASSERT_TRUE(Send({.id = 11}));
    // A dropped packet does not move the previous id: it stays 11, so 12 continues at index 2.
    EXPECT_EQ(Send({.id = 9}), std::nullopt);
    EXPECT_EQ(mLog.LinesContaining("Received old or duplicate waveform: this=9 previous=11").size(), 1u);
    // The state is unchanged: the next chunk continues.
    const auto next = Send({.id = 12});
    ASSERT_TRUE(next);
    EXPECT_EQ(next->mWaveformChunkIndex, 2u);
}

// A repeated first chunk would restart the channel's waveform under the same number, which
// the waveform collection refuses fatally: it is dropped as a duplicate.
TEST_F(Reassembly, RepeatedFirstChunkIsDroppedAsDuplicate)
{
    const auto first = Send({.id = 10, .flags = FirstChunk});
    ASSERT_TRUE(first);
    ASSERT_TRUE(Send({.id = 11}));
    // The id is checked before the first-chunk flag is acted on, so the waveform is untouched and
    // 12 continues as chunk 2. The last id outlives the waveform, which is why 10 is still refused
    // at the end.
    EXPECT_EQ(Send({.id = 10, .flags = FirstChunk}), std::nullopt);
    EXPECT_EQ(mLog.LinesContaining("Received old or duplicate waveform: this=10 previous=11").size(), 1u);
    const auto next = Send({.id = 12, .flags = LastChunk});
    ASSERT_TRUE(next);
    EXPECT_EQ(next->mWaveformChunkIndex, 2u);
    // Also after the waveform ended.
    EXPECT_EQ(Send({.id = 10, .flags = FirstChunk | LastChunk}), std::nullopt);
}

TEST_F(Reassembly, WaveformNumbersAcrossChannels)
{
    // The channels share one counter: id 7 on channels 0 and 1 gives the same waveform number, and
    // id 8 moves it to 2. Counting each first chunk by itself would give the two channels
    // different numbers for the same id.
    const auto zero = Send({.id = 7, .flags = FirstChunk | LastChunk, .channel = 0});
    const auto one = Send({.id = 7, .flags = FirstChunk | LastChunk, .channel = 1});
    const auto later = Send({.id = 8, .flags = FirstChunk | LastChunk, .channel = 0});
    ASSERT_TRUE(zero && one && later);
    EXPECT_EQ(zero->mWaveformId, 1u);
    EXPECT_EQ(one->mWaveformId, 1u);
    EXPECT_EQ(later->mWaveformId, 2u);
}

TEST_F(Reassembly, FirstWaveformNumberAfterConstruction)
{
    // In a fresh state a first chunk with id 0 is waveform 0, while id 3 is waveform 1, so the
    // numbering need not start at 1.
    const auto zero = Send({.id = 0, .flags = FirstChunk | LastChunk});
    ASSERT_TRUE(zero);
    EXPECT_EQ(zero->mWaveformId, 0u);
    ProcessKezWaveformDataState fresh;
    mState = fresh;
    const auto other = Send({.id = 3, .flags = FirstChunk | LastChunk});
    ASSERT_TRUE(other);
    EXPECT_EQ(other->mWaveformId, 1u);
}

TEST_F(Reassembly, TriggerFraction)
{
    // s3 = -100, s4 = 100, T = 50, 0.01 V per code, threshold 0.5 V.
    const auto measured = Send({.id = 1, .flags = FirstChunk, .trigger = {0, 0, 0, -100, 100, 0, 0, 0}});
    ASSERT_TRUE(measured);
    // The line from -100 to 100 meets 50 at (50 + 100) / 200 = 0.75 of the step, and the fraction
    // is counted back from the later sample: 0.75 - 1 = -0.25. Falling from 100 to 0 it is 0.5 - 1
    // = -0.5.
    EXPECT_FLOAT_EQ(measured->mTriggerFraction, -0.25f);
    EXPECT_TRUE(measured->mTriggered);
    // The fraction belongs to the waveform: continuation chunks carry it too.
    const auto next = Send({.id = 2, .flags = LastChunk});
    ASSERT_TRUE(next);
    EXPECT_FLOAT_EQ(next->mTriggerFraction, -0.25f);
    // Falling through the level.
    const auto falling = Send({.id = 3, .flags = FirstChunk | LastChunk, .trigger = {0, 0, 0, 100, 0, 0, 0, 0}});
    ASSERT_TRUE(falling);
    EXPECT_FLOAT_EQ(falling->mTriggerFraction, -0.5f);
}

TEST_F(Reassembly, TriggerNotMeasured)
{
    // The default trigger samples do cross the level and would give -0.25, so a 0 shows that no
    // measurement was made. Skipping it must not log a failed crossing either.
    struct Case
    {
        uint16_t flags;
        bool measure;
    };
    uint64_t id = 100;
    for (const Case& c : {Case{SoftwareTrigger, false}, Case{StatusBit11, true}, Case{AutoTriggered, true}})
    {
        const auto chunk =
            Send({.id = ++id, .flags = static_cast<uint16_t>(FirstChunk | LastChunk | c.flags)}, c.measure);
        ASSERT_TRUE(chunk);
        EXPECT_EQ(chunk->mTriggerFraction, 0.0f) << c.flags;
    }
    EXPECT_TRUE(mLog.LinesContaining("do not cross threshold").empty());
}

TEST_F(Reassembly, TriggerSamplesThatDoNotCross)
{
    // The fourth and fifth samples are both exactly 50, so there is no step to interpolate in. The
    // chunk is kept with fraction 0, and the samples are logged in volts and in codes, with
    // brackets around the pair that should have crossed.
    const auto chunk = Send({.id = 1, .flags = FirstChunk | LastChunk, .trigger = {1, 2, 3, 50, 50, 6, 7, 8}});
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->mTriggerFraction, 0.0f);
    EXPECT_EQ(mLog.LinesContaining("Trigger before/after samples do not cross threshold, trigger-crossing samples "
                                   "(v): ch=0, requested_threshold=0.5, 0.01 0.02 0.03 [0.5 0.5] 0.06 0.07 0.08, "
                                   "threshold=0.5")
                  .size(),
              1u);
    EXPECT_EQ(mLog.LinesContaining("Trigger before/after samples do not cross threshold, trigger-crossing samples "
                                   "(adc): ch=0, threshold=50, 1 2 3 [50 50] 6 7 8")
                  .size(),
              1u);
}

// A calibration with a zero scale maps every code to one voltage, so no crossing exists: the
// trigger position is logged as not measured, its fraction stays 0 and the chunk is kept, as
// device data never ends the process.
TEST_F(Reassembly, DegenerateTransformIsNotFatal)
{
    mTriggerHardware.mAdcToVoltageTransform = {0.0, 0.25};
    const auto chunk = Send({.id = 1, .flags = FirstChunk | LastChunk});
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->mTriggerFraction, 0.0f);
    EXPECT_EQ(mLog.LinesContaining("trigger position not measured").size(), 1u);
}

TEST_F(Reassembly, TimeOfSampleZero)
{
    // Timestamp 1003 is 1000, a multiple of 8, plus 3 in the low three bits. Those bits count
    // output samples, each 4 ADC samples here, and the pre-trigger index is scaled the same way,
    // 100 x 4 = 400.
    mSampling.mDownsampleRatio = 4;
    mSampling.mPreTriggerIndex = -100;
    // ADC sample 1000 + 3 x 4 - 400 = 612, before the offsets.
    const auto chunk = Send({.id = 1, .flags = FirstChunk | LastChunk, .timestamp = 1003});
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->mSampleRate, 0.25e9);
    EXPECT_EQ(chunk->mStartTime, mOrigin + 612e-9);
    EXPECT_EQ(chunk->mTriggerSample, 100);

    // Two of the four offsets show in this result: the last, scaled by the ratio and cut towards
    // zero, and the first. That gives 612 - 190 - 278 = 144 ns.
    mOffsets = {-278, -86, -260, -47.54};  // trunc(4 x -47.54) = -190
    const auto offset = Send({.id = 2, .flags = FirstChunk | LastChunk, .timestamp = 1003});
    ASSERT_TRUE(offset);
    EXPECT_EQ(offset->mStartTime, mOrigin + (612 - 190 - 278) * 1e-9);
}

// The device's timestamp counts ADC samples as an unsigned number; sample zero is signed. A
// timestamp that does not fit is dropped like any bad chunk, and the waveform in progress
// goes on.
TEST_F(Reassembly, TimestampBeyondTheSignedRangeIsDropped)
{
    mSampling.mDownsampleRatio = 4;
    mSampling.mPreTriggerIndex = -100;
    constexpr uint64_t kTop = uint64_t{1} << 63;
    struct Case
    {
        uint64_t timestamp;
        bool accepted;
    };
    // The limit applies before the pre-trigger part is taken off: 2^63 - 8 + 8 is refused although
    // subtracting 400 would bring it back into range.
    const Case cases[] = {
        {kTop, false},     {UINT64_MAX, false}, {kTop - 1, false},  // 2^63 - 8 plus 7 output samples of 4
        {kTop - 6, false},                                          // 2^63 - 8 plus 2 x 4 is 2^63
        {kTop - 7, true},                                           // 2^63 - 8 plus 1 x 4 is still below
        {kTop - 8, true},
    };
    uint64_t id = 100;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.timestamp);
        ASSERT_TRUE(Send({.id = ++id, .flags = FirstChunk, .samples = 1000}));
        const uint64_t counter = mState.mWaveformCounter;
        const auto refusedOrNot = Send({.id = id + 10, .flags = FirstChunk | LastChunk, .timestamp = c.timestamp});
        EXPECT_EQ(refusedOrNot.has_value(), c.accepted);
        if (c.accepted)
            continue;
        EXPECT_EQ(mState.mWaveformCounter, counter);
        // Directly follows the chunk that opened the waveform, so it is accepted as chunk 1 only
        // if the refused packet changed neither the waveform in progress nor the previous id.
        const auto next = Send({.id = id + 1, .flags = LastChunk, .samples = 1000});
        ASSERT_TRUE(next);
        EXPECT_EQ(next->mWaveformChunkIndex, 1u);
        id += 1;
    }
    EXPECT_EQ(mLog.LinesContaining("Received waveform with invalid timestamp: 9223372036854775808").size(), 1u);
    EXPECT_EQ(mLog.LinesContaining("Received waveform with invalid timestamp").size(), 4u);
}

TEST_F(Reassembly, InvalidChannelIsDropped)
{
    // Channels run from 0 to 3. A packet for another one is dropped without using up a waveform
    // number, so the counter stays at 0.
    EXPECT_EQ(Send({.id = 1, .flags = FirstChunk, .channel = 4}), std::nullopt);
    EXPECT_EQ(Send({.id = 1, .flags = FirstChunk, .channel = 255}), std::nullopt);
    EXPECT_EQ(mLog.LinesContaining("Received waveform with invalid channel: 4").size(), 1u);
    EXPECT_EQ(mState.mWaveformCounter, 0u);
}

// The waveform collection requires every chunk index below the chunk count: a chunk beyond
// it is dropped.
TEST_F(Reassembly, ChunkBeyondTheWaveformIsDropped)
{
    mSampling.mPostTriggerIndex = 1744;  // 2000 samples: 2 chunks of 1000
    ASSERT_TRUE(Send({.id = 1, .flags = FirstChunk, .samples = 1000}));
    ASSERT_TRUE(Send({.id = 2, .samples = 1000}));
    // Id 3 is in sequence; it is dropped because its index of 2 is not below the total of 2.
    EXPECT_EQ(Send({.id = 3, .flags = LastChunk}), std::nullopt);
    EXPECT_EQ(mLog.LinesContaining("Received more chunks than the waveform holds: index=2 total=2").size(), 1u);
}

// Packets are whole words: the last chunk of an odd-length waveform carries one sample more,
// which is not the waveform's.
TEST_F(Reassembly, APaddingSampleBeyondTheWaveformsLengthIsNotPartOfIt)
{
    struct Case
    {
        int64_t pre, post;
        std::vector<size_t> chunks;  // samples each chunk carries
        std::vector<SampleInterval> expected;
    };
    // From -10 to 11 is 21 samples, sent as 22, so the interval ends at 21. With 2001 the last
    // chunk carries 2 samples and covers 2000 to 2001, while an even length loses nothing.
    const Case cases[] = {
        {-10, 11, {22}, {{0, 21}}},
        {0, 2001, {1000, 1000, 2}, {{0, 1000}, {1000, 2000}, {2000, 2001}}},
        {0, 2000, {1000, 1000}, {{0, 1000}, {1000, 2000}}},
    };
    // Ids go on rising across the cases, as starting again at 1 would have the packets dropped as
    // old.
    uint64_t id = 1;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.post - c.pre);
        mSampling.mPreTriggerIndex = c.pre;
        mSampling.mPostTriggerIndex = c.post;
        for (size_t i = 0; i < c.chunks.size(); ++i)
        {
            const uint16_t flags =
                static_cast<uint16_t>((i == 0 ? FirstChunk : 0) | (i + 1 == c.chunks.size() ? LastChunk : 0));
            const auto chunk = Send({.id = id++, .flags = flags, .samples = c.chunks[i]});
            ASSERT_TRUE(chunk);
            EXPECT_EQ(chunk->mSampleInterval, c.expected[i]);
        }
    }
}

}  // namespace
}  // namespace Zelkor::Testing
