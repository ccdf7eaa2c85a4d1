/*
 * Translates the oscilloscope configuration into the sampling and trigger settings the FPGA takes.
 * ToFpgaSamplingConfig expects a ratio already passed through DownsampleRatioFloor and sizes the
 * chunks; ToFpgaTriggerConfig combines mode, type, pulse widths, front-end settling and ADC
 * levels. Pre- and post-trigger indices count downsampled samples while the trigger masks count
 * ADC samples, so the ratio must be multiplied in between them. No state is kept between calls,
 * and broken preconditions end in assertions.
 */
#include "kez_device/models/FpgaMapping.h"

#include "zelkor_base/Assert.h"
#include "zelkor_base/Logging.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace Zelkor {

namespace {

constexpr uint32_t kStatsRatioLimit = 1000;
constexpr uint32_t kRatioGrid = 8;
constexpr uint32_t kMaxRatioSteps = 162'500;
constexpr uint32_t kPulseGranularity = 8;
constexpr uint64_t kStatsChunkCeiling = 6400;
constexpr uint64_t kPlainChunkCeiling = 7680;

// A double as an unsigned 64-bit count. The figure comes from the configuration (a chunk
// rate of 0 gives infinity), so out-of-range values saturate instead of being undefined.
uint64_t SaturatingToUint64(double value)
{
    if (!(value > 0.0))  // also NaN
        return 0;
    // The largest uint64_t has no exact double and would round up to 2^64, so the test is against
    // 2^64 itself, which already does not fit.
    if (value >= 18446744073709551616.0)  // 2^64
        return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(value);
}

}  // namespace

// Rounds a ratio down to one the mode can use: 23 gives 16, 7 gives 6, 5 gives 4. Below 4 the mode
// decides and may round up: 1 becomes 2 for Average and 4 for MinMax. The result is never 0, and
// applying the function again changes nothing, which the assertion in ToFpgaSamplingConfig relies
// on.
uint32_t DownsampleRatioFloor(DownsampleMode mode, uint32_t ratio)
{
    // The cap applies to the steps of 8, so the largest result is 162,500 x 8 = 1,300,000.
    if (ratio >= kRatioGrid)
        return std::min(ratio / kRatioGrid, kMaxRatioSteps) * kRatioGrid;
    if (ratio >= 6)
        return 6;
    if (ratio >= 4)
        return 4;
    switch (mode)
    {
    case DownsampleMode::Average: return 2;
    case DownsampleMode::MinMax: return 4;
    default: return ratio >= 2 ? 2 : 1;
    }
}

// On the grid of 8 the last ratio with statistics is 992; 1000 is the first without.
bool IsAnalogStatsEnabled(uint32_t downsampleRatio) { return downsampleRatio < kStatsRatioLimit; }

// Picks the chunk size that gives the wanted chunk rate. At 1 GHz, ratio 1000 and 300 chunks per
// second the target is 3333 samples; without statistics, and if the device's limits allow it, that
// becomes 1666 units of 2, so 3332.
uint32_t CalculateSamplesPerChunk(const KezDeviceConstants& constants, bool analogStats,
                                  const AnalogSamplingConfiguration& sampling)
{
    const uint64_t unit = analogStats ? KezConstants::SampleCountMultipleForStats : 2;
    const uint64_t ceiling = analogStats ? kStatsChunkCeiling : kPlainChunkCeiling;
    // Without a minimum chunk rate the ceiling stands, and the device's own chunk limits are not
    // consulted.
    uint64_t clamped = ceiling;
    if (sampling.mMinimumAnalogChunksPerSecond)
    {
        const uint64_t target =
            SaturatingToUint64(constants.mAdcSampleRateHz / static_cast<double>(sampling.mDownsampleRatio) /
                               static_cast<double>(*sampling.mMinimumAnalogChunksPerSecond));
        const uint64_t upper = std::min(constants.mMaxSamplesPerChunk, ceiling);
        // The upper limit is tested first, so a target saturated by a tiny or zero chunk rate ends
        // there. A target of 0, from a very high rate, is raised to the device's minimum.
        clamped = upper < target ? upper : std::max(target, constants.mMinSamplesPerChunk);
    }
    // Rounds down to whole units but keeps at least one, so the result is never 0 and
    // CalculateChunksPerWaveform can divide by it.
    const auto units = static_cast<uint32_t>(clamped / unit);
    return std::max<uint32_t>(1, units) * static_cast<uint32_t>(unit);
}

uint64_t CalculateChunksPerWaveform(const KezDeviceConstants& constants, bool analogStats,
                                    const AnalogSamplingConfiguration& sampling)
{
    const uint64_t perChunk = CalculateSamplesPerChunk(constants, analogStats, sampling);
    // The post index must not lie below the pre index: the unsigned cast would turn a negative
    // length into a huge one. The division rounds up, so 10,000 samples in chunks of 3332 need 4
    // chunks, the last holding only 4 samples.
    const auto total = static_cast<uint64_t>(sampling.mPostTriggerIndex - sampling.mPreTriggerIndex);
    return (total + perChunk - 1) / perChunk;
}

KezFpga::AnalogChannelConfiguration ToFpgaSamplingConfig(const AnalogSamplingConfiguration& sampling,
                                                         const KezDeviceConstants& constants,
                                                         DdrOverflowBehavior ddrOverflowBehavior)
{
    // The ratio is checked, not corrected: a caller that skips DownsampleRatioFloor fails here
    // instead of sampling at another rate than it asked for.
    ZELKOR_ASSERT(sampling.mDownsampleRatio ==
                      DownsampleRatioFloor(sampling.mDownsampleMode, sampling.mDownsampleRatio),
                  "Invalid downsample ratio");
    ZELKOR_ASSERT(sampling.mDownsampleMode != DownsampleMode::MinMax, "MinMax mode not supported");
    const bool stats = IsAnalogStatsEnabled(sampling.mDownsampleRatio);
    if (stats)
    {
        const int64_t total = sampling.mPostTriggerIndex - sampling.mPreTriggerIndex;
        ZELKOR_ASSERT(total % KezConstants::SampleCountMultipleForStats == 0,
                      fmt::format("Invalid sample count for enabling analog stats. sample_count={}", total));
    }
    KezFpga::AnalogChannelConfiguration result;
    result.mAnalogStatsEnabled = stats;
    result.mDownsampleRatio = sampling.mDownsampleRatio;
    result.mDownsampleMode = sampling.mDownsampleMode;
    // The index is relative to the trigger and the length counts back from it, so -500 becomes
    // 500.
    result.mPreTriggerLength = -sampling.mPreTriggerIndex;
    result.mPostTriggerLength = sampling.mPostTriggerIndex;
    result.mSamplesPerChunk = CalculateSamplesPerChunk(constants, stats, sampling);
    result.mDdrOverflowBehavior = ddrOverflowBehavior;
    return result;
}

// Works in floating point, so a long time does not overflow an integer product, and drops the
// fraction: 1500 ns at 1 GHz is 1500 samples, 2 ns at 200 MHz is 0.
int64_t NanosecondsToSamples(const KezDeviceConstants& constants, int64_t nanoseconds)
{
    return static_cast<int64_t>(static_cast<double>(nanoseconds) / 1e9 * constants.mAdcSampleRateHz);
}

// Gives the waveform's span around the trigger in ADC samples: ratio 8, pre -500 and post 1500
// give 8 x 2000 = 16,000. A waveform that starts after the trigger is counted from the trigger, so
// pre 100 and post 1500 give 12,000.
int64_t TotalTriggerSamples(int64_t preTriggerIndex, int64_t postTriggerIndex, uint32_t downsampleRatio)
{
    return static_cast<int64_t>(downsampleRatio) *
           (std::max<int64_t>(0, -preTriggerIndex) + std::max<int64_t>(0, postTriggerIndex));
}

// Continuous has no case here because ToFpgaTriggerConfig handles it on a branch of its own;
// passing it in reaches the assertion.
KezFpga::TriggerMode ToFpgaTriggerMode(TriggerConfiguration::TriggerMode mode)
{
    using Mode = TriggerConfiguration::TriggerMode;
    switch (mode)
    {
    case Mode::Normal: return KezFpga::TriggerMode::Normal;
    case Mode::Auto: return KezFpga::TriggerMode::Auto;
    case Mode::OneShot: return KezFpga::TriggerMode::OneShot;
    case Mode::FreeRun: return KezFpga::TriggerMode::FreeRun;
    default: break;
    }
    ZELKOR_ASSERT(false);
    return KezFpga::TriggerMode::Normal;
}

// The switches have no default, so an edge or pulse value without a case falls out to the same
// assertion as an unknown alternative.
KezFpga::TriggerType ToFpgaTriggerType(const TriggerType& type)
{
    if (const auto* edge = std::get_if<TriggerType_Edge>(&type))
    {
        switch (edge->mEdgeType)
        {
        case EdgeType::Rising: return KezFpga::TriggerType::RisingEdge;
        case EdgeType::Falling: return KezFpga::TriggerType::FallingEdge;
        case EdgeType::Either: return KezFpga::TriggerType::EitherEdge;
        }
    }
    else if (const auto* pulse = std::get_if<TriggerType_Pulse>(&type))
    {
        switch (pulse->mPulseType)
        {
        case PulseType::PositivePulse: return KezFpga::TriggerType::PositivePulse;
        case PulseType::NegativePulse: return KezFpga::TriggerType::NegativePulse;
        case PulseType::EitherPulse: return KezFpga::TriggerType::EitherPulse;
        }
    }
    ZELKOR_ASSERT(false);
    return KezFpga::TriggerType::RisingEdge;
}

namespace {

constexpr int64_t kPulseWidthLimit = 4'294'967'295;  // 2^32 - 1, itself excluded

// Takes the width as 64 bits so that a negative or too large one is caught before narrowing could
// wrap it. The member's name goes into the message to show which setting was wrong.
uint32_t CheckedWidth(int64_t width, const char* member)
{
    if (width < 0 || width >= kPulseWidthLimit)
        AssertionFailed("width >= 0 && width < 4294967295", __PRETTY_FUNCTION__, __FILE__, __LINE__,
                        fmt::format("{} out of range: {}", member, width));
    return static_cast<uint32_t>(width);
}

// Raises to 8 first, then clears the low three bits, so 0 and 5 give 8 and 20 gives 16. The mask
// works only while the granularity is a power of two.
uint32_t ToPulseGrid(uint32_t width) { return std::max(width, kPulseGranularity) & ~(kPulseGranularity - 1); }

}  // namespace

FpgaPulseData CalculateFpgaPulseData(const TriggerType& type)
{
    FpgaPulseData result;
    const auto* pulse = std::get_if<TriggerType_Pulse>(&type);
    // An edge trigger has no pulse condition and keeps the default values, which skip the grid
    // rounding below.
    if (pulse == nullptr)
        return result;
    std::visit(
        [&](const auto& condition) {
            using Condition = std::decay_t<decltype(condition)>;
            if constexpr (std::is_same_v<Condition, PulseTriggerCondition_Min>)
            {
                result.mPulseType = KezFpga::Trigger_PulseType::MinPulse;
                result.mPulseMinSamples = CheckedWidth(condition.mMinPulseWidthSamples, "mMinPulseWidthSamples");
            }
            else if constexpr (std::is_same_v<Condition, PulseTriggerCondition_Max>)
            {
                result.mPulseType = KezFpga::Trigger_PulseType::MaxPulse;
                result.mPulseMaxSamples = CheckedWidth(condition.mMaxPulseWidthSamples, "mMaxPulseWidthSamples");
            }
            else if constexpr (std::is_same_v<Condition, PulseTriggerCondition_MinMax>)
            {
                result.mPulseType = KezFpga::Trigger_PulseType::MinMaxPulse;
                // Only warned about: the widths are still checked and passed on as they are.
                if (condition.mMaxPulseWidthSamples < condition.mMinPulseWidthSamples)
                    ZLOG_WARN(Loggers::kez__scope,
                              "MinMax Pulse Trigger user settings assign max < min, no triggers can be generated.");
                result.mPulseMinSamples = CheckedWidth(condition.mMinPulseWidthSamples, "mMinPulseWidthSamples");
                result.mPulseMaxSamples = CheckedWidth(condition.mMaxPulseWidthSamples, "mMaxPulseWidthSamples");
            }
            else
            {
                // Takes whichever condition is left and needs its mMinHoldSamples, so a new
                // condition type without that member fails to compile here.
                result.mPulseType = KezFpga::Trigger_PulseType::Interval;
                result.mPulseMinSamples = CheckedWidth(condition.mMinHoldSamples, "mMinHoldSamples");
            }
        },
        pulse->mCondition);
    // Both bounds are rounded whatever the condition, so even a bound the condition did not set is
    // at least 8.
    result.mPulseMinSamples = ToPulseGrid(result.mPulseMinSamples);
    result.mPulseMaxSamples = ToPulseGrid(result.mPulseMaxSamples);
    return result;
}

KezFpga::AnalogTriggerConfiguration ToFpgaTriggerConfig(const OscilloscopeConfiguration& configuration,
                                                        TriggerParameters parameters,
                                                        const KezDeviceConstants& constants,
                                                        const AfeSettlingDeadlines& settlingDeadlines)
{
    return ToFpgaTriggerConfig(configuration, parameters, constants, settlingDeadlines,
                               std::chrono::steady_clock::now());
}

// Takes the current time as a parameter, so the same inputs give the same settling mask; the other
// overload supplies the steady clock.
KezFpga::AnalogTriggerConfiguration ToFpgaTriggerConfig(const OscilloscopeConfiguration& configuration,
                                                        TriggerParameters parameters,
                                                        const KezDeviceConstants& constants,
                                                        const AfeSettlingDeadlines& settlingDeadlines,
                                                        std::chrono::steady_clock::time_point now)
{
    const TriggerConfiguration& trigger = configuration.mTriggerConfiguration;
    const AnalogSamplingConfiguration& sampling = configuration.mAnalogSamplingConfiguration;
    KezFpga::AnalogTriggerConfiguration result;
    result.mTriggerEnabled = trigger.mEnabled;
    result.mTriggerChannel = trigger.mChannelSource;

    // The channel that settles last decides for all. A deadline already past leaves the remaining
    // time at or below zero, and settling stays 0.
    const auto latest = *std::max_element(settlingDeadlines.begin(), settlingDeadlines.end());
    const int64_t remainingNs = std::chrono::duration_cast<std::chrono::nanoseconds>(latest - now).count();
    int64_t settling = 0;
    if (remainingNs >= 1)
    {
        settling = NanosecondsToSamples(constants, remainingNs);
        ZLOG_DEBUG(Loggers::kez__scope, "AFE Settling Time: {} ns, {} samples", remainingNs, settling);
        ZELKOR_ASSERT(settling <= KezConstants::MaxAfeSettlingTimeSamples);
    }

    if (trigger.mMode == TriggerConfiguration::TriggerMode::Continuous)
    {
        // Free running: the only mask is the front end's settling.
        result.mTriggerInitialMaskCountSamples = static_cast<uint64_t>(settling);
        result.mTriggerMaskCountSamples = 0;
        result.mTriggerHoldoffSamples = 0;
        result.mTriggerNormal_TimeoutSamples = 0;
        result.mTriggerAuto_TimeoutSamples = 0;
        result.mTriggerMode = KezFpga::TriggerMode::FreeRun;
    }
    else
    {
        // With ratio 8 and pre -500 this is 4000 ADC samples; 1500 samples of settling make the
        // initial mask 5500. The ratio is widened to a signed type first so that the negative
        // index keeps its sign.
        const int64_t preBuffer =
            std::max<int64_t>(0, -(static_cast<int64_t>(sampling.mDownsampleRatio) * sampling.mPreTriggerIndex));
        const int64_t minimumInitial = settling + preBuffer;
        ZLOG_DEBUG(Loggers::kez__scope, "max: {}, afe_settling: {}, pre_trigger_buffer: {}, minimum_initial: {}",
                   KezConstants::MaxInitialMaskCountSamples, settling, preBuffer, minimumInitial);
        ZELKOR_ASSERT(static_cast<uint64_t>(minimumInitial) <= KezConstants::MaxInitialMaskCountSamples);
        // No trigger before the front end has settled and the pre-trigger part is recorded;
        // after one, none for the length of a waveform.
        result.mTriggerInitialMaskCountSamples = static_cast<uint64_t>(minimumInitial);
        result.mTriggerMaskCountSamples = static_cast<uint64_t>(
            TotalTriggerSamples(sampling.mPreTriggerIndex, sampling.mPostTriggerIndex, sampling.mDownsampleRatio));
        result.mTriggerHoldoffSamples = static_cast<uint64_t>(trigger.mTriggerHoldoffSamples);
        result.mTriggerNormal_TimeoutSamples = static_cast<uint64_t>(trigger.mRealTriggerTimeoutSamples);
        result.mTriggerAuto_TimeoutSamples = static_cast<uint64_t>(trigger.mAutoTriggerTimeoutSamples);
        result.mTriggerMode = ToFpgaTriggerMode(trigger.mMode);
    }

    // Runs for Continuous as well, so an invalid trigger type or pulse width fails there too.
    result.mTriggerType = ToFpgaTriggerType(trigger.mType);
    const FpgaPulseData pulse = CalculateFpgaPulseData(trigger.mType);
    result.mTriggerPulseType = pulse.mPulseType;
    result.mTriggerPulseMin = pulse.mPulseMinSamples;
    result.mTriggerPulseMax = pulse.mPulseMaxSamples;

    // Re-arm levels at least one code beyond the threshold, inside the ADC's range.
    const int32_t threshold = parameters.mThresholdAdc;
    result.mTriggerThreshold = parameters.mThresholdAdc;
    // The falling level lies above the threshold and the rising one below: at threshold 100, a
    // falling code of 90 becomes 101 and a rising code of 120 becomes 99. The range limit is
    // applied last and wins, so a threshold at the highest code gets a falling level equal to it.
    // The 32-bit arithmetic keeps the step of one from overflowing.
    result.mTriggerHysteresisFalling = static_cast<int16_t>(
        std::min<int32_t>(std::max<int32_t>(parameters.mHysteresisFallingAdc, threshold + 1), constants.mMaxAdcCode));
    result.mTriggerHysteresisRising = static_cast<int16_t>(
        std::max<int32_t>(std::min<int32_t>(parameters.mHysteresisRisingAdc, threshold - 1), constants.mMinAdcCode));
    return result;
}

}  // namespace Zelkor
