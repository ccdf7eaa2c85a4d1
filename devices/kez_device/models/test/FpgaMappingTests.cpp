/*
 * Checks the arithmetic that turns an oscilloscope configuration into the records the FPGA takes.
 * Tables of cases cover downsample ratios, chunk sizes and pulse widths, including rounding and
 * limits. The TriggerRecord fixture then maps a full trigger configuration with a fixed time and
 * fixed settling deadlines, and each of its tests changes a few inputs before calling Map. Broken
 * preconditions end the process, so they are tested as death tests in separate suites. Two device
 * constants with different sample rates are used to show where the rate enters.
 */
#include "kez_device/models/FpgaMapping.h"

#include "zelkor_base/testing/DeathTestLog.h"

#include <gtest/gtest.h>

namespace Zelkor::Testing {
namespace {

using std::chrono::nanoseconds;
using std::chrono::steady_clock;

// At this rate one nanosecond is one sample, while k200MHz gives 1.6 samples per nanosecond. The
// expected counts below depend on which of the two a test passes.
const KezDeviceConstants k100MHz = GetKezDeviceConstants(99200066);
const KezDeviceConstants k200MHz = GetKezDeviceConstants(99200070);

TEST(FpgaMapping, DownsampleRatioFloor)
{
    struct Case
    {
        DownsampleMode mode;
        uint32_t ratio, floor;
    };
    using M = DownsampleMode;
    // The result is the largest allowed ratio not above the request, but never below the smallest
    // one of the mode: 1 for Drop, 2 for Average, 4 for MinMax. Below 8 the allowed ratios are 1,
    // 2, 4 and 6, and from 8 on the multiples of 8, so 15 gives 8 and 17 gives 16. Anything above
    // 1'300'000 is held there, up to UINT32_MAX.
    const Case cases[] = {
        {M::Drop, 0, 1},
        {M::Drop, 1, 1},
        {M::Drop, 2, 2},
        {M::Drop, 3, 2},
        {M::Drop, 4, 4},
        {M::Drop, 5, 4},
        {M::Drop, 6, 6},
        {M::Drop, 7, 6},
        {M::Average, 0, 2},
        {M::Average, 1, 2},
        {M::Average, 3, 2},
        {M::Average, 5, 4},
        {M::MinMax, 0, 4},
        {M::MinMax, 3, 4},
        {M::MinMax, 4, 4},
        {M::MinMax, 7, 6},
        {M::Drop, 8, 8},
        {M::Drop, 15, 8},
        {M::Average, 17, 16},
        {M::MinMax, 1000, 1000},
        {M::Drop, 1'300'007, 1'300'000},
        {M::Drop, 2'000'000, 1'300'000},
        {M::Drop, UINT32_MAX, 1'300'000},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DownsampleRatioFloor(c.mode, c.ratio), c.floor) << fmt::format("{}", c.mode) << " " << c.ratio;
    // Statistics go off at a ratio of exactly 1000. SamplingRecord relies on the same limit for
    // its slow record.
    EXPECT_TRUE(IsAnalogStatsEnabled(999));
    EXPECT_FALSE(IsAnalogStatsEnabled(1000));
}

// The default window is 5120 + 128 = 5248 samples. The downsample mode stays at its default, Drop,
// so tests of another mode set it afterwards.
AnalogSamplingConfiguration Sampling(uint32_t ratio, std::optional<uint32_t> chunksPerSecond, int64_t pre = -128,
                                     int64_t post = 5120)
{
    AnalogSamplingConfiguration sampling;
    sampling.mDownsampleRatio = ratio;
    sampling.mMinimumAnalogChunksPerSecond = chunksPerSecond;
    sampling.mPreTriggerIndex = pre;
    sampling.mPostTriggerIndex = post;
    return sampling;
}

TEST(FpgaMapping, SamplesPerChunk)
{
    struct Case
    {
        uint32_t ratio;
        std::optional<uint32_t> rate;
        bool stats;
        uint32_t expected;
    };
    // The target is sample rate / ratio / chunks per second, held between 256 and a ceiling of
    // 6400 with statistics or 7680 without. With statistics it is also rounded down to a multiple
    // of 256, so 1e9 / 1 / 1'000'000 = 1000 becomes 768. A rate or ratio of 0 cannot be divided by
    // and leaves the ceiling as the result.
    const Case cases[] = {
        {1, std::nullopt, true, 6400},
        {1, std::nullopt, false, 7680},
        {1, 1'000'000, true, 768},  // 1000 rounded down to 256s
        {1, 1'000'000, false, 1000},
        {1, 10'000'000, true, 256},  // target 100 -> minimum 256, one block
        {1, 10'000'000, false, 256},
        {1, 60, true, 6400},  // target far above the ceiling
        {1, 60, false, 7680},
        {8, 390'625, false, 320},  // 1e9 / 8 / 390625 = 320
        {1000, 1'000'000'000, false, 256},
        {1, 0, true, 6400},    // a chunk rate of 0: no limit from the rate
        {0, 60, false, 7680},  // a ratio of 0 likewise
    };
    for (const Case& c : cases)
        EXPECT_EQ(CalculateSamplesPerChunk(k100MHz, c.stats, Sampling(c.ratio, c.rate)), c.expected)
            << c.ratio << " " << c.rate.value_or(0) << " " << c.stats;
    // The chunk count rounds up so the tail of a waveform still has room: 5248 / 768 = 6.83 gives
    // 7. The next two lines sit on the boundary, where 6400 samples fill one chunk and 6401 need a
    // second.
    EXPECT_EQ(CalculateChunksPerWaveform(k100MHz, true, Sampling(1, 1'000'000, -128, 5120)), 7u);  // 5248 / 768
    EXPECT_EQ(CalculateChunksPerWaveform(k100MHz, true, Sampling(1, std::nullopt, 0, 6400)), 1u);
    EXPECT_EQ(CalculateChunksPerWaveform(k100MHz, true, Sampling(1, std::nullopt, 0, 6401)), 2u);
}

TEST(FpgaMapping, SamplingRecord)
{
    AnalogSamplingConfiguration sampling = Sampling(8, std::nullopt, -256, 1024);
    sampling.mDownsampleMode = DownsampleMode::Average;
    const auto record = ToFpgaSamplingConfig(sampling, k100MHz, DdrOverflowBehavior::AbortWaveform);
    // The record holds the number of samples before the trigger, so the sign of the pre-trigger
    // index flips: -256 becomes 256. No chunk rate is given and statistics are on, hence 6400.
    EXPECT_EQ(record, (KezFpga::AnalogChannelConfiguration{true, 8, DownsampleMode::Average, 256, 1024, 6400,
                                                           DdrOverflowBehavior::AbortWaveform}));
    // A positive index of 10 becomes -10. Ratio 1000 turns statistics off, so the window of 4990
    // samples is accepted. The chunk target of 1.6e9 / 1000 / 1 = 1'600'000 is cut to 7680.
    const auto slow = ToFpgaSamplingConfig(Sampling(1000, 1, 10, 5000), k200MHz, DdrOverflowBehavior::FinishWaveform);
    EXPECT_EQ(slow, (KezFpga::AnalogChannelConfiguration{false, 1000, DownsampleMode::Drop, -10, 5000, 7680,
                                                         DdrOverflowBehavior::FinishWaveform}));
}

TEST(FpgaMappingDeathTest, SamplingPreconditions)
{
    // An invalid ratio is not rounded here. Callers have to pass it through DownsampleRatioFloor
    // first, which would turn 9 into 8.
    ZELKOR_EXPECT_DEATH(ToFpgaSamplingConfig(Sampling(9, std::nullopt), k100MHz, {}), "Invalid downsample ratio");
    // The floor function has limits for MinMax, but the sampling record refuses that mode. A ratio
    // of 8 is valid, so the mode alone causes the abort.
    AnalogSamplingConfiguration minMax = Sampling(8, std::nullopt);
    minMax.mDownsampleMode = DownsampleMode::MinMax;
    ZELKOR_EXPECT_DEATH(ToFpgaSamplingConfig(minMax, k100MHz, {}), "MinMax mode not supported");
    ZELKOR_EXPECT_DEATH(ToFpgaSamplingConfig(Sampling(1, std::nullopt, 0, 300), k100MHz, {}),
                        "Invalid sample count for enabling analog stats. sample_count=300");
}

TEST(FpgaMapping, SampleArithmetic)
{
    EXPECT_EQ(NanosecondsToSamples(k200MHz, 1000), 1600);
    EXPECT_EQ(NanosecondsToSamples(k100MHz, -1500), -1500);
    EXPECT_EQ(NanosecondsToSamples(k200MHz, 1), 1);  // 1.6 truncated
    // A window edge on the far side of the trigger counts as 0: (1000 + 5000) x 8 = 48000, then (0
    // + 5000) x 2 = 10000 for a positive pre index, and (5000 + 0) x 3 = 15000 for a negative post
    // index.
    EXPECT_EQ(TotalTriggerSamples(-1000, 5000, 8), 48000);
    EXPECT_EQ(TotalTriggerSamples(100, 5000, 2), 10000);
    EXPECT_EQ(TotalTriggerSamples(-5000, -100, 3), 15000);
}

TEST(FpgaMapping, ModeAndTypeCodes)
{
    using Mode = TriggerConfiguration::TriggerMode;
    EXPECT_EQ(ToFpgaTriggerMode(Mode::Normal), KezFpga::TriggerMode::Normal);
    EXPECT_EQ(ToFpgaTriggerMode(Mode::Auto), KezFpga::TriggerMode::Auto);
    EXPECT_EQ(ToFpgaTriggerMode(Mode::OneShot), KezFpga::TriggerMode::OneShot);
    EXPECT_EQ(ToFpgaTriggerMode(Mode::FreeRun), KezFpga::TriggerMode::FreeRun);
    EXPECT_EQ(ToFpgaTriggerType(TriggerType_Edge{EdgeType::Rising}), KezFpga::TriggerType::RisingEdge);
    EXPECT_EQ(ToFpgaTriggerType(TriggerType_Edge{EdgeType::Falling}), KezFpga::TriggerType::FallingEdge);
    EXPECT_EQ(ToFpgaTriggerType(TriggerType_Edge{EdgeType::Either}), KezFpga::TriggerType::EitherEdge);
    // The empty condition shows that the type code depends on the pulse polarity alone. Its widths
    // go through CalculateFpgaPulseData.
    EXPECT_EQ(ToFpgaTriggerType(TriggerType_Pulse{PulseType::PositivePulse, {}}), KezFpga::TriggerType::PositivePulse);
    EXPECT_EQ(ToFpgaTriggerType(TriggerType_Pulse{PulseType::NegativePulse, {}}), KezFpga::TriggerType::NegativePulse);
    EXPECT_EQ(ToFpgaTriggerType(TriggerType_Pulse{PulseType::EitherPulse, {}}), KezFpga::TriggerType::EitherPulse);
}

TEST(FpgaMappingDeathTest, ContinuousIsNotAnFpgaMode)
{
    // Continuous has no code of its own, so a caller has to handle it before this conversion.
    // ToFpgaTriggerConfig maps it to FreeRun, as the TriggerRecord test for it shows.
    ZELKOR_EXPECT_DEATH(ToFpgaTriggerMode(TriggerConfiguration::TriggerMode::Continuous), "Assert: false");
}

TEST(FpgaMapping, PulseRule)
{
    using P = KezFpga::Trigger_PulseType;
    struct Case
    {
        PulseTriggerCondition condition;
        FpgaPulseData expected;
    };
    // Expected values are type, minimum, maximum. Widths are rounded down to a multiple of 8 and
    // never go below 8, so 13 and 0 both give 8, and 100 gives 96. A side the condition does not
    // use is also 8. A minimum above the maximum passes through unswapped.
    const Case cases[] = {
        {PulseTriggerCondition_Min{13}, {P::MinPulse, 8, 8}},
        {PulseTriggerCondition_Min{3}, {P::MinPulse, 8, 8}},
        {PulseTriggerCondition_Min{0}, {P::MinPulse, 8, 8}},
        {PulseTriggerCondition_Min{4'294'967'294}, {P::MinPulse, 4'294'967'288u, 8}},
        {PulseTriggerCondition_Max{100}, {P::MaxPulse, 8, 96}},
        {PulseTriggerCondition_MinMax{17, 1025}, {P::MinMaxPulse, 16, 1024}},
        {PulseTriggerCondition_MinMax{64, 16}, {P::MinMaxPulse, 64, 16}},  // only logged
        {PulseTriggerCondition_MinHold{40}, {P::Interval, 40, 8}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CalculateFpgaPulseData(TriggerType_Pulse{PulseType::NegativePulse, c.condition}), c.expected)
            << fmt::format("{}", c.condition);
    // An edge trigger has no pulse condition but still fills the fields, with a minimum pulse of
    // 8.
    EXPECT_EQ(CalculateFpgaPulseData(TriggerType_Edge{EdgeType::Falling}), (FpgaPulseData{P::MinPulse, 8, 8}));
}

TEST(FpgaMappingDeathTest, PulseWidthsOutside32Bits)
{
    ZELKOR_EXPECT_DEATH(
        CalculateFpgaPulseData(TriggerType_Pulse{PulseType::PositivePulse, PulseTriggerCondition_Min{-1}}),
        "mMinPulseWidthSamples out of range: -1");
    // The largest accepted width is 4'294'967'294, as PulseRule shows. The top 32-bit value itself
    // is already refused.
    ZELKOR_EXPECT_DEATH(
        CalculateFpgaPulseData(TriggerType_Pulse{PulseType::PositivePulse, PulseTriggerCondition_Max{4'294'967'295}}),
        "mMaxPulseWidthSamples out of range: 4294967295");
    // The minimum is tested before the maximum.
    ZELKOR_EXPECT_DEATH(
        CalculateFpgaPulseData(TriggerType_Pulse{PulseType::PositivePulse, PulseTriggerCondition_MinMax{-1, -2}}),
        "mMinPulseWidthSamples out of range: -1");
}

// Holds a complete trigger input that tests adjust member by member. The clock is a fixed time
// point and is passed in, so the settling masks come out as exact sample counts.
class TriggerRecord : public testing::Test
{
protected:
    TriggerRecord()
    {
        mConfiguration.mTriggerConfiguration.mEnabled = true;
        mConfiguration.mTriggerConfiguration.mChannelSource = 2;
        mConfiguration.mTriggerConfiguration.mMode = TriggerConfiguration::TriggerMode::Normal;
        mConfiguration.mTriggerConfiguration.mTriggerHoldoffSamples = 64;
        mConfiguration.mTriggerConfiguration.mRealTriggerTimeoutSamples = 800;
        mConfiguration.mTriggerConfiguration.mAutoTriggerTimeoutSamples = 1600;
        mConfiguration.mAnalogSamplingConfiguration = Sampling(8, std::nullopt, -1000, 4000);
        // Deadlines one second in the past mean the front end has settled, so they add nothing to
        // the mask until a test moves one past mNow.
        mDeadlines.fill(mNow - std::chrono::seconds(1));
    }

    // Reads the members at the time of the call, so changes have to be made first.
    KezFpga::AnalogTriggerConfiguration Map() const
    {
        return ToFpgaTriggerConfig(mConfiguration, mParameters, k200MHz, mDeadlines, mNow);
    }

    OscilloscopeConfiguration mConfiguration;
    // Threshold, falling level and rising level come first. The falling level lies above the
    // threshold and the rising level below it.
    TriggerParameters mParameters{100, 110, 90, 0.5};
    steady_clock::time_point mNow = steady_clock::time_point(std::chrono::hours(1000));
    AfeSettlingDeadlines mDeadlines;
};

TEST_F(TriggerRecord, NormalModeMasks)
{
    const auto record = Map();
    EXPECT_TRUE(record.mTriggerEnabled);
    EXPECT_EQ(record.mTriggerChannel, 2);
    EXPECT_EQ(record.mTriggerMode, KezFpga::TriggerMode::Normal);
    EXPECT_EQ(record.mTriggerInitialMaskCountSamples, 8000u);  // pre-trigger index -1000 x ratio 8
    // The mask covers the whole window in undownsampled samples: (1000 + 4000) x 8 = 40000.
    EXPECT_EQ(record.mTriggerMaskCountSamples, 40000u);
    EXPECT_EQ(record.mTriggerHoldoffSamples, 64u);
    // The real trigger timeout goes into the Normal field and the auto timeout into the Auto
    // field. Both are carried over whatever the mode, except in continuous mode.
    EXPECT_EQ(record.mTriggerNormal_TimeoutSamples, 800u);
    EXPECT_EQ(record.mTriggerAuto_TimeoutSamples, 1600u);
    // The fixture leaves the trigger type at its default, a rising edge, which is why the pulse
    // fields below hold 8 and 8.
    EXPECT_EQ(record.mTriggerType, KezFpga::TriggerType::RisingEdge);
    EXPECT_EQ(record.mTriggerPulseType, KezFpga::Trigger_PulseType::MinPulse);
    EXPECT_EQ(record.mTriggerPulseMin, 8u);
    EXPECT_EQ(record.mTriggerPulseMax, 8u);
    EXPECT_EQ(record.mTriggerThreshold, 100);
    EXPECT_EQ(record.mTriggerHysteresisFalling, 110);
    EXPECT_EQ(record.mTriggerHysteresisRising, 90);
}

TEST_F(TriggerRecord, PositivePreTriggerIndexGivesNoPreTriggerMask)
{
    // With the window starting after the trigger there are no earlier samples to wait for, so the
    // mask is 0 and not a negative count wrapped to a large unsigned one.
    mConfiguration.mAnalogSamplingConfiguration.mPreTriggerIndex = 100;
    EXPECT_EQ(Map().mTriggerInitialMaskCountSamples, 0u);
}

TEST_F(TriggerRecord, SettlingAddsToTheInitialMask)
{
    // Channel 3 is not the trigger source, yet its deadline counts. 2500 ns x 1.6 = 4000 samples
    // are added to the 8000 of the pre-trigger part, and the 1000 ns of channel 1 are not summed
    // in.
    mDeadlines[3] = mNow + nanoseconds(2500);  // the latest counts
    mDeadlines[1] = mNow + nanoseconds(1000);
    EXPECT_EQ(Map().mTriggerInitialMaskCountSamples, 8000u + 4000u);
}

TEST_F(TriggerRecord, ContinuousRunsFreeWithOnlyTheSettlingMask)
{
    mConfiguration.mTriggerConfiguration.mMode = TriggerConfiguration::TriggerMode::Continuous;
    mConfiguration.mTriggerConfiguration.mType =
        TriggerType_Pulse{PulseType::EitherPulse, PulseTriggerCondition_Max{99}};
    // 500 ns x 1.6 = 800 samples. The pre-trigger part of 8000 is left out in this mode, so this
    // is the whole initial mask.
    mDeadlines[0] = mNow + nanoseconds(500);
    const auto record = Map();
    EXPECT_EQ(record.mTriggerMode, KezFpga::TriggerMode::FreeRun);
    EXPECT_EQ(record.mTriggerInitialMaskCountSamples, 800u);
    EXPECT_EQ(record.mTriggerMaskCountSamples, 0u);
    EXPECT_EQ(record.mTriggerHoldoffSamples, 0u);
    EXPECT_EQ(record.mTriggerNormal_TimeoutSamples, 0u);
    EXPECT_EQ(record.mTriggerAuto_TimeoutSamples, 0u);
    // Type, pulse and levels apply in every mode.
    EXPECT_EQ(record.mTriggerType, KezFpga::TriggerType::EitherPulse);
    EXPECT_EQ(record.mTriggerPulseType, KezFpga::Trigger_PulseType::MaxPulse);
    EXPECT_EQ(record.mTriggerPulseMax, 96u);
    EXPECT_EQ(record.mTriggerThreshold, 100);
}

TEST_F(TriggerRecord, LevelsStayAroundTheThresholdInsideTheRange)
{
    struct Case
    {
        TriggerParameters parameters;
        int16_t falling, rising;
    };
    // The falling level is at least threshold + 1 and at most 2047. The rising level is at most
    // threshold - 1 and at least -2048. A threshold of 100 with both levels on the wrong side
    // gives 101 and 99. The last case would need a falling level of 32768, which int16_t cannot
    // hold, and still ends at 2047 without wrapping.
    const Case cases[] = {
        {{100, 100, 100, 0}, 101, 99},        // re-arm levels at least one code away
        {{100, 50, 150, 0}, 101, 99},         // on the wrong side
        {{2047, 2047, 2000, 0}, 2047, 2000},  // top code: falling clamped to it
        {{2047, 32767, 2000, 0}, 2047, 2000},
        {{-2048, -2040, -2048, 0}, -2040, -2048},
        {{32767, 32767, 32767, 0}, 2047, 32766},
    };
    for (const Case& c : cases)
    {
        mParameters = c.parameters;
        const auto record = Map();
        EXPECT_EQ(record.mTriggerHysteresisFalling, c.falling) << c.parameters.mThresholdAdc;
        EXPECT_EQ(record.mTriggerHysteresisRising, c.rising) << c.parameters.mThresholdAdc;
    }
}

}  // namespace
}  // namespace Zelkor::Testing
