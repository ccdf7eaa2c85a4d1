/*
 * Turns a requested oscilloscope configuration into the settings the hardware is given, and works
 * out what differs between two such states. PreprocessConfiguration refuses what the device cannot
 * take, then picks each channel's attenuators, VGA and offset DAC, adjusts the sampling window and
 * converts the trigger levels to ADC codes with the source channel's transform.
 * CompareConfigurationStates reduces two results to change flags, from which
 * ChannelSettleMicroseconds derives a waiting time. The functions keep no state between calls; a
 * refusal is an OscilloscopeConfigurationError thrown before a result exists.
 */
#include "kez_device/instruments/OscilloscopePreprocessing.h"

#include "kez_device/KezCalibration.h"
#include "kez_device/component/KezFpgaTypes.h"
#include "kez_device/models/FpgaMapping.h"
#include "zelkor_base/Logging.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace Zelkor {

OscilloscopeConfigurationError::~OscilloscopeConfigurationError() = default;

namespace {

// Does not return, so the code after a failed check may rely on the condition it tested.
[[noreturn]] void Refuse(std::string message) { throw OscilloscopeConfigurationError(std::move(message)); }

// A derived digital channel is fed by the analog input, so it needs the front end even when the
// analog channel itself is off.
bool IsUsedChannel(const OscilloscopeChannelConfiguration& channel)
{
    return channel.mAnalogSettings.mEnabled || channel.mDigitalSettings.mEnabled;
}

// Compares attenuators, ladder and preamp mode. The DAC voltage is left out: it is free for each
// setting, and CheckChannel tests it separately.
bool IsInTable(const AfeConfig_RawHardware& raw)
{
    return std::any_of(AfeConfig_RawHardware::AllConfigs.begin(), AfeConfig_RawHardware::AllConfigs.end(),
                       [&](const AfeConfig_RawHardware& entry) {
                           return entry.mAttenuator1 == raw.mAttenuator1 && entry.mAttenuator2 == raw.mAttenuator2 &&
                                  entry.mVgaConfig.mLadderAttenuation == raw.mVgaConfig.mLadderAttenuation &&
                                  entry.mVgaConfig.mPreampMode == raw.mVgaConfig.mPreampMode;
                       });
}

// Continuous capture and the statistics block padding; logs the padding.
void AdjustSampling(AnalogSamplingConfiguration& sampling, ScopeTriggerMode mode, bool log)
{
    // Comes before the padding, so that the padding works on the continuous indexes and not on the
    // requested ones.
    if (mode == ScopeTriggerMode::Continuous)
    {
        sampling.mPreTriggerIndex = 0;
        sampling.mPostTriggerIndex = kContinuousPostTriggerIndex;
    }
    if (IsAnalogStatsEnabled(sampling.mDownsampleRatio))
    {
        // Rounds the length up to whole blocks of 256 by moving the end; the trigger position
        // stays. A window from -200 to 800 has 1000 samples and is padded to 1024, so it ends at
        // 824. A length that is already a multiple stays as it is, so adjusting twice gives the
        // same result.
        const int64_t total = sampling.mPostTriggerIndex - sampling.mPreTriggerIndex;
        const int64_t padded = (total + 255) / 256 * 256;
        sampling.mPostTriggerIndex += padded - total;
        if (log)
            ZLOG_INFO(Loggers::kez__scope, "Padding total samples from {} to {}", total, padded);
    }
}

void CheckSampling(const AnalogSamplingConfiguration& requested, const TriggerConfiguration& trigger)
{
    if (requested.mDownsampleMode == DownsampleMode::MinMax)
        Refuse("MinMax downsample mode is not supported");
    // The ratio must be one that DownsampleRatioFloor returns unchanged. Another one is refused
    // rather than rounded, because rounding would alter the time base the caller asked for.
    if (requested.mDownsampleRatio != DownsampleRatioFloor(requested.mDownsampleMode, requested.mDownsampleRatio))
        Refuse("Invalid downsample ratio");
    if (trigger.mMode == ScopeTriggerMode::Continuous)
        return;  // the indexes are replaced by the continuous ones
    const int64_t pre = requested.mPreTriggerIndex;
    const int64_t post = requested.mPostTriggerIndex;
    if (pre < KezConstants::MinTriggerBufferIndex_Xilinx)
        Refuse(fmt::format("Pre-trigger index {} is beyond the buffer's {}", pre,
                           KezConstants::MinTriggerBufferIndex_Xilinx));
    if (post > KezConstants::MaxTriggerBufferIndex)
        Refuse(
            fmt::format("Post-trigger index {} is beyond the buffer's {}", post, KezConstants::MaxTriggerBufferIndex));
    // Keeps the length positive, which the rounding in AdjustSampling relies on.
    if (pre >= post)
        Refuse(fmt::format("Pre-trigger index {} must be below the post-trigger index {}", pre, post));
    // The length limits apply to the window that will really be captured, so they are tested on an
    // adjusted copy. PreprocessConfiguration repeats the adjustment on the real configuration and
    // logs it there.
    AnalogSamplingConfiguration adjusted = requested;
    AdjustSampling(adjusted, trigger.mMode, false);
    const int64_t total = adjusted.mPostTriggerIndex - adjusted.mPreTriggerIndex;
    if (total < KezConstants::MinTriggerBufferSamples)
        Refuse(
            fmt::format("A waveform needs at least {} samples, not {}", KezConstants::MinTriggerBufferSamples, total));
    // Tested again after the padding, which can push an end that was within the limit beyond it.
    if (adjusted.mPostTriggerIndex > KezConstants::MaxTriggerBufferIndex ||
        total > KezConstants::MaxTriggerBufferSamples_Xilinx)
        Refuse(fmt::format("A waveform of {} samples does not fit the instrument's buffer of {}", total,
                           KezConstants::MaxTriggerBufferSamples_Xilinx));
    // The trigger masks count ADC samples: ratio x the waveform's length must fit them.
    const uint64_t ratio = requested.mDownsampleRatio;
    // Counts from the trigger, not from the window's start: -1000 to 3000 gives 4000, but 100 to
    // 200 gives 200, since the 100 samples before the start pass as well.
    const uint64_t length = static_cast<uint64_t>(std::max<int64_t>(0, -adjusted.mPreTriggerIndex)) +
                            static_cast<uint64_t>(std::max<int64_t>(0, adjusted.mPostTriggerIndex));
    // Divides the limit instead of multiplying the length, so the product cannot overflow.
    // Rounding down is exact enough: with a limit of 1000 and ratio 3 the most is 333, and 334 x 3
    // = 1002 would indeed not fit.
    if (length > KezConstants::MaxMaskCountSamples / ratio)
        Refuse(fmt::format("A waveform of {} samples at ratio {} is too long for the trigger", length, ratio));
    const uint64_t preBuffer = static_cast<uint64_t>(std::max<int64_t>(0, -adjusted.mPreTriggerIndex));
    // The initial mask also has to leave room for the front end's settling time, so its largest
    // value is taken off before the ratio is applied.
    if (preBuffer > (KezConstants::MaxInitialMaskCountSamples - KezConstants::MaxAfeSettlingTimeSamples) / ratio)
        Refuse(
            fmt::format("A pre-trigger part of {} samples at ratio {} is too long for the trigger", preBuffer, ratio));
}

void CheckPulseWidth(int64_t samples, const char* what)
{
    // The largest 32-bit value itself is refused too, so 4294967294 is the longest width accepted.
    if (samples < 0 || samples >= static_cast<int64_t>(std::numeric_limits<uint32_t>::max()))
        Refuse(fmt::format("Trigger pulse {} of {} samples is outside 0..4294967294", what, samples));
}

// Runs whether or not the trigger is enabled, because PreprocessConfiguration calculates trigger
// parameters in both cases.
void CheckTrigger(const KezDeviceConstants& constants, const TriggerConfiguration& trigger)
{
    // PreprocessConfiguration indexes the hardware settings with this channel, so it must be one
    // the device has. It need not be an enabled one.
    if (static_cast<int64_t>(trigger.mChannelSource) >= constants.mAnalogChannelCount)
        Refuse(fmt::format("Trigger source channel {} is beyond the device's {} analog channels",
                           trigger.mChannelSource, constants.mAnalogChannelCount));
    if (!std::isfinite(trigger.mThreshold) || !std::isfinite(trigger.mHysteresis))
        Refuse("Trigger threshold and hysteresis must be finite numbers");
    if (trigger.mTriggerHoldoffSamples < 0 ||
        static_cast<uint64_t>(trigger.mTriggerHoldoffSamples) > KezConstants::MaxHoldoffSamples)
        Refuse(fmt::format("Trigger hold-off of {} samples is outside 0..{}", trigger.mTriggerHoldoffSamples,
                           KezConstants::MaxHoldoffSamples));
    // Both time-outs share one limit; the name is there for the message.
    for (const auto& [value, name] : {std::pair{trigger.mRealTriggerTimeoutSamples, "real trigger time-out"},
                                      std::pair{trigger.mAutoTriggerTimeoutSamples, "auto trigger time-out"}})
    {
        if (value < 0 || static_cast<uint64_t>(value) > KezConstants::MaxTimeoutSamples)
            Refuse(
                fmt::format("Trigger {} of {} samples is outside 0..{}", name, value, KezConstants::MaxTimeoutSamples));
    }
    // An edge trigger carries no widths, so it has nothing more to check.
    if (const auto* pulse = std::get_if<TriggerType_Pulse>(&trigger.mType))
    {
        // The last branch takes the remaining condition, the one with a hold time. A new condition
        // type without that field would fail to compile here rather than go unchecked.
        std::visit(
            [](const auto& c) {
                using C = std::decay_t<decltype(c)>;
                if constexpr (std::is_same_v<C, PulseTriggerCondition_Min>)
                    CheckPulseWidth(c.mMinPulseWidthSamples, "minimum width");
                else if constexpr (std::is_same_v<C, PulseTriggerCondition_Max>)
                    CheckPulseWidth(c.mMaxPulseWidthSamples, "maximum width");
                else if constexpr (std::is_same_v<C, PulseTriggerCondition_MinMax>)
                {
                    CheckPulseWidth(c.mMinPulseWidthSamples, "minimum width");
                    CheckPulseWidth(c.mMaxPulseWidthSamples, "maximum width");
                }
                else
                    CheckPulseWidth(c.mMinHoldSamples, "hold");
            },
            pulse->mCondition);
    }
}

// Called for used channels only. The settings of an unused channel are not looked at, so leftovers
// in them do not cause a refusal.
void CheckChannel(size_t i, const OscilloscopeChannelConfiguration& channel)
{
    const AnalogChannelConfiguration& analog = channel.mAnalogSettings;
    const DerivedDigitalChannelConfiguration& digital = channel.mDigitalSettings;
    // The gain is the reciprocal of this value, so zero would give infinity, and a negative number
    // would turn the voltage range over.
    if (!std::isfinite(analog.mProbeAttenuation) || analog.mProbeAttenuation <= 0.0)
        Refuse(fmt::format("Channel {}: probe attenuation {} must be a positive number", i, analog.mProbeAttenuation));
    if (const auto* scale = std::get_if<AfeConfig_VoltageScale>(&analog.mAfeConfig))
    {
        if (!std::isfinite(scale->mMinVoltageScale) || !std::isfinite(scale->mMaxVoltageScale) ||
            !(scale->mMinVoltageScale < scale->mMaxVoltageScale))
            Refuse(fmt::format("Channel {}: voltage scale minimum {} must be below its maximum {}", i,
                               scale->mMinVoltageScale, scale->mMaxVoltageScale));
    }
    else
    {
        const auto& raw = std::get<AfeConfig_RawHardware>(analog.mAfeConfig);
        if (!IsInTable(raw))
            Refuse(fmt::format("Channel {}: the front-end setting is none of the instrument's", i));
        if (!std::isfinite(raw.mDacVoltage))
            Refuse(fmt::format("Channel {}: DAC voltage must be a finite number", i));
    }
    if (digital.mEnabled &&
        (!std::isfinite(digital.mVinHigh) || !std::isfinite(digital.mVinLow) ||
         !std::isfinite(digital.mMinimumPulseWidthSeconds) || digital.mMinimumPulseWidthSeconds < 0.0))
        Refuse(fmt::format("Channel {}: digital thresholds and pulse width must be finite, the width not negative", i));
}

// Limits a voltage at the instrument's input, that is, after the probe.
double ClampVolts(double v) { return std::clamp(v, -kInputVoltageLimit, kInputVoltageLimit); }

}  // namespace

void CheckOscilloscopeConfiguration(const KezDeviceConstants& constants, const KezCalibrationProfile&,
                                    const OscilloscopeConfiguration& configuration)
{
    for (size_t i = 0; i < configuration.mChannelConfigurations.size(); ++i)
    {
        const auto& channel = configuration.mChannelConfigurations[i];
        if (!IsUsedChannel(channel))
            continue;
        // Only used channels count: on a device with two analog channels, settings for channel 2
        // are accepted as long as it is disabled.
        if (static_cast<int64_t>(i) >= constants.mAnalogChannelCount)
            Refuse(fmt::format("Channel {} is enabled, but the device has {} analog channels", i,
                               constants.mAnalogChannelCount));
        CheckChannel(i, channel);
    }
    CheckSampling(configuration.mAnalogSamplingConfiguration, configuration.mTriggerConfiguration);
    CheckTrigger(constants, configuration.mTriggerConfiguration);
}

// Searches the front-end table for the first setting whose range covers the wanted one, centring
// it with the offset DAC. minVolts and maxVolts are at the probe tip; probeGain x volts is what
// reaches the input, so 5 V through a gain of 0.1 counts as 0.5 V here.
ChannelHardwareConfiguration AnalogChannelConfigToHardwareConfig(const KezDeviceConstants& constants, double minVolts,
                                                                 double maxVolts, double probeGain,
                                                                 const KezChannelCalibration& calibration)
{
    // Written with a negation so that a NaN is refused as well.
    if (!(minVolts < maxVolts))
        Refuse(fmt::format("Voltage scale minimum {} must be below its maximum {}", minVolts, maxVolts));
    ChannelHardwareConfiguration result;
    const double p = ClampVolts(probeGain * minVolts);
    const double q = ClampVolts(probeGain * maxVolts);
    // The larger magnitude decides on the attenuators: a range from -1 V to 8 V has to be handled
    // like one that reaches 8 V on both sides.
    const double r = std::max(std::abs(p), std::abs(q));
    const bool needs1 = r > VoltageLimitAfterAttenuators;
    // The second attenuator is demanded only when the signal is still too large after the first
    // one.
    const bool needs2 = needs1 && r * kAttenuatorFactor > VoltageLimitAfterAttenuators;
    const double centre = (p + q) / 2.0;

    const auto& table = AfeConfig_RawHardware::AllConfigs;
    // The order of the table matters: the search stops at the first setting that fits. Each
    // candidate overwrites the result, so when none covers the range the last one examined is
    // kept.
    for (size_t number = 0; number < table.size(); ++number)
    {
        const AfeConfig_RawHardware& candidate = table[number];
        // The two needs are minimums: a setting with more attenuation than demanded remains a
        // candidate.
        if (candidate.IsDisabled() || (needs1 && !candidate.mAttenuator1) || (needs2 && !candidate.mAttenuator2))
            continue;
        const AfeConfigCalibration& e = calibration.mAfeConfigCalibrations[number];
        // Both scales are divided by below, so a zero would give infinite settings. A setting
        // without usable constants ends the search with a refusal and is not skipped in favour of
        // a later one.
        if (IsUnityOrZeroTransform(e) || e.mAdcToVoltageTransform.mScale == 0.0 || e.mAdcToDacVoltageScale == 0.0)
            Refuse(fmt::format("The calibration has no usable constants for front-end setting {}", number));
        // The calibration maps codes to volts; its inverse gives the code a voltage would have
        // without an offset.
        const Graph::LinearTransform v = e.mAdcToVoltageTransform.Inverse();
        result.mAttenuator1 = candidate.mAttenuator1;
        result.mAttenuator2 = candidate.mAttenuator2;
        // Chosen so that the centre lands on code 0. If the centre reads code 100 and the DAC
        // scale is 0.001 V per code, the DAC gets -0.1 V, which shifts every code by -100.
        result.mDacVoltage = constants.ClampAndQuantizeDacVoltage(-v.Apply(centre) * e.mAdcToDacVoltageScale);
        // Uses the DAC voltage after clamping and quantizing, so the transform describes the
        // offset the hardware really produces and not the ideal one.
        const Graph::LinearTransform code{v.mScale, v.mTranslation + result.mDacVoltage / e.mAdcToDacVoltageScale};
        const Graph::LinearTransform input = code.Inverse();
        // Dividing by the probe gain brings the volts back to the probe tip: 0.5 V at the input is
        // 5 V at a gain of 0.1.
        result.mAdcToVoltageTransform = {input.mScale / probeGain, input.mTranslation / probeGain};
        result.mVoltageScaleMin = result.mAdcToVoltageTransform.Apply(constants.mMinAdcCode);
        result.mVoltageScaleMax = result.mAdcToVoltageTransform.Apply(constants.mMaxAdcCode);
        const VgaGain gain = VgaConfigToGain(candidate.mVgaConfig);
        result.mVgaLinearGain = gain.mLinearGain;
        result.mVgaLadderAttenuation = gain.mLadderAttenuation;
        result.mVgaPreamp = static_cast<uint16_t>(gain.mPreampMode);
        // Tests the requested limits, not the clamped ones, against the range at the probe tip.
        // Both ends must be covered, since a DAC voltage that was clamped can leave the range off
        // centre.
        if (result.mVoltageScaleMin <= minVolts && maxVolts <= result.mVoltageScaleMax)
            break;
    }
    if (!std::isfinite(result.mVoltageScaleMin) || !std::isfinite(result.mVoltageScaleMax))
        Refuse("The selected front-end setting has no finite voltage range");
    return result;
}

int16_t VoltsToAdcCode(const KezDeviceConstants& constants, const Graph::LinearTransform& adcToVolts, double volts)
{
    const double code = std::round(adcToVolts.Inverse().Apply(volts));
    // A NaN passes through clamp, and converting it to an integer is undefined, so it is given a
    // code of its own.
    if (std::isnan(code))
        return 0;
    // Clamped while still a double, so a voltage far outside the range ends at the nearest limit
    // instead of overflowing the 16-bit code.
    return static_cast<int16_t>(std::clamp<double>(code, constants.mMinAdcCode, constants.mMaxAdcCode));
}

// Derives a threshold and two hysteresis levels in volts and converts them to ADC codes. For a
// threshold of 1.0 V and a hysteresis of 0.2 V, a rising edge gets levels 1.0 and 0.8, a falling
// edge 1.2 and 1.0, and either edge 1.2 and 0.8.
TriggerParameters CalculateTriggerParameters(const KezDeviceConstants& constants, const TriggerConfiguration& trigger,
                                             const Graph::LinearTransform& transform)
{
    // The usable range stops a margin short of both ends of the ADC.
    double lo = transform.Apply(static_cast<int16_t>(constants.mMinAdcCode + kTriggerMarginCodes));
    double hi = transform.Apply(static_cast<int16_t>(constants.mMaxAdcCode - kTriggerMarginCodes));
    if (lo > hi)
        std::swap(lo, hi);  // a negative scale turns the range over
    const auto limit = [&](double v) { return std::clamp(v, lo, hi); };
    // The hysteresis is applied to the limited threshold. One far outside the range therefore
    // triggers at the range's edge.
    const double u = limit(trigger.mThreshold);
    const double h = trigger.mHysteresis;
    double upper = u;
    double lower = u;
    if (const auto* edge = std::get_if<TriggerType_Edge>(&trigger.mType))
    {
        switch (edge->mEdgeType)
        {
        case EdgeType::Rising: lower = u - h; break;
        case EdgeType::Falling: upper = u + h; break;
        case EdgeType::Either:
            upper = u + h;
            lower = u - h;
            break;
        }
    }
    else
    {
        switch (std::get<TriggerType_Pulse>(trigger.mType).mPulseType)
        {
        // A positive pulse gets the levels of a falling edge and a negative pulse those of a
        // rising edge.
        case PulseType::PositivePulse: upper = u + h; break;
        case PulseType::NegativePulse: lower = u - h; break;
        case PulseType::EitherPulse:
            upper = u + h;
            lower = u - h;
            break;
        }
    }
    TriggerParameters result;
    result.mThresholdAdc = VoltsToAdcCode(constants, transform, u);
    // Limited a second time, as adding the hysteresis can leave the range again. With a range up
    // to 5 V and a threshold of 5 V, an upper level of 5.2 V becomes 5 V, so the hysteresis
    // shrinks near the ends.
    result.mHysteresisFallingAdc = VoltsToAdcCode(constants, transform, limit(upper));
    result.mHysteresisRisingAdc = VoltsToAdcCode(constants, transform, limit(lower));
    // The threshold after limiting, which can differ from the requested one.
    result.mThresholdVolts = u;
    return result;
}

// Checks first, so a refused configuration leaves nothing half done. The channels come before the
// trigger, whose levels need the source channel's transform. The returned configuration holds the
// adjusted sampling window, not the requested one.
PreprocessedConfiguration PreprocessConfiguration(const KezDeviceConstants& constants,
                                                  const KezCalibrationProfile& calibration,
                                                  OscilloscopeConfiguration configuration,
                                                  const std::optional<OscilloscopeConfigurationState>& previous)
{
    CheckOscilloscopeConfiguration(constants, calibration, configuration);
    PreprocessedConfiguration result;
    const bool allDisabled = std::none_of(configuration.mChannelConfigurations.begin(),
                                          configuration.mChannelConfigurations.end(), IsUsedChannel);
    // Limited to the four entries of the per-channel arrays; entries beyond the device's channels
    // keep their defaults.
    const size_t count = static_cast<size_t>(std::clamp<int64_t>(constants.mAnalogChannelCount, 0, 4));
    for (size_t i = 0; i < count; ++i)
    {
        // With every channel off, the earlier front-end settings are carried over, so that
        // comparing the two states finds no change in attenuators or DAC and switching the
        // channels off moves no relay for them.
        if (allDisabled && previous)
        {
            result.mHardwareConfiguration[i] = previous->mHardwareConfiguration[i];
            continue;
        }
        const OscilloscopeChannelConfiguration& channel = configuration.mChannelConfigurations[i];
        AfeConfig afe = channel.mAnalogSettings.mAfeConfig;
        // An unused channel next to used ones is put at the strongest attenuation, whatever its
        // own settings say. It still gets a complete transform, which the trigger calculation
        // needs if that channel is its source.
        if (!IsUsedChannel(channel))
            afe = AfeConfig_RawHardware::GetMaxAttenuatedConfiguration();
        const double gain = 1.0 / channel.mAnalogSettings.mProbeAttenuation;
        const KezChannelCalibration& cal = calibration.mAfeChannels[i];
        ChannelHardwareConfiguration& hw = result.mHardwareConfiguration[i];
        if (const auto* scale = std::get_if<AfeConfig_VoltageScale>(&afe))
        {
            hw = AnalogChannelConfigToHardwareConfig(constants, scale->mMinVoltageScale, scale->mMaxVoltageScale, gain,
                                                     cal);
        }
        else
        {
            const auto& raw = std::get<AfeConfig_RawHardware>(afe);
            hw.mAttenuator1 = raw.mAttenuator1;
            hw.mAttenuator2 = raw.mAttenuator2;
            const VgaGain vga = VgaConfigToGain(raw.mVgaConfig);
            hw.mVgaLinearGain = vga.mLinearGain;
            hw.mVgaLadderAttenuation = vga.mLadderAttenuation;
            hw.mVgaPreamp = static_cast<uint16_t>(vga.mPreampMode);
            hw.mDacVoltage = raw.mDacVoltage;
            // A raw setting fixes the hardware and the voltage range follows from it, the reverse
            // of the branch above, where the range is given and the hardware is searched for.
            hw.mAdcToVoltageTransform = CalculateAdcToVoltageTransform(raw, gain, cal.mAfeConfigCalibrations);
            hw.mVoltageScaleMin = hw.mAdcToVoltageTransform.Apply(constants.mMinAdcCode);
            hw.mVoltageScaleMax = hw.mAdcToVoltageTransform.Apply(constants.mMaxAdcCode);
        }
    }
    AdjustSampling(configuration.mAnalogSamplingConfiguration, configuration.mTriggerConfiguration.mMode, true);
    const TriggerConfiguration& trigger = configuration.mTriggerConfiguration;
    // The trigger settings are read through a reference into the configuration, so this has to
    // happen before the configuration is moved into the result.
    result.mTriggerParameters = CalculateTriggerParameters(
        constants, trigger, result.mHardwareConfiguration[trigger.mChannelSource].mAdcToVoltageTransform);
    result.mConfiguration = std::move(configuration);
    return result;
}

// Sets the summary flags together with the flags of the single parts; ChannelSettleMicroseconds
// needs both and then returns the longest of its times.
ConfigurationChanges ConfigurationChanges::All()
{
    ConfigurationChanges c;
    c.mAnalogChanged.fill(true);
    c.mTriggerChanged = true;
    c.mSamplingChanged = true;
    c.mDigitalChanged.fill(true);
    c.mAttenuator1Changed.fill(true);
    c.mAttenuator2Changed.fill(true);
    c.mCouplingChanged.fill(true);
    c.mVgaChanged.fill(true);
    c.mDacChanged.fill(true);
    return c;
}

bool ConfigurationChanges::AnyAnalogChanged() const
{
    return std::find(mAnalogChanged.begin(), mAnalogChanged.end(), true) != mAnalogChanged.end();
}

bool ConfigurationChanges::AnyDigitalChanged() const
{
    return std::find(mDigitalChanged.begin(), mDigitalChanged.end(), true) != mDigitalChanged.end();
}

// Compares mostly the calculated hardware settings, not the request: two voltage scales that lead
// to the same attenuators, VGA and DAC voltage leave the analog flags clear. Coupling and
// bandwidth limit have no calculated counterpart here and are compared as requested.
ConfigurationChanges CompareConfigurationStates(const OscilloscopeConfigurationState& previous,
                                                const OscilloscopeConfigurationState& next)
{
    ConfigurationChanges c;
    for (size_t ch = 0; ch < 4; ++ch)
    {
        const auto& p = previous.mConfiguration.mChannelConfigurations[ch];
        const auto& n = next.mConfiguration.mChannelConfigurations[ch];
        const auto& hp = previous.mHardwareConfiguration[ch];
        const auto& hn = next.mHardwareConfiguration[ch];
        c.mAttenuator1Changed[ch] = hp.mAttenuator1 != hn.mAttenuator1;
        c.mAttenuator2Changed[ch] = hp.mAttenuator2 != hn.mAttenuator2;
        c.mCouplingChanged[ch] = p.mAnalogSettings.mCoupling != n.mAnalogSettings.mCoupling;
        c.mDacChanged[ch] = hp.mDacVoltage != hn.mDacVoltage;  // a NaN differs from everything
        // The bandwidth limit counts as a VGA change, so changing it alone also brings the VGA's
        // settling time.
        c.mVgaChanged[ch] = hp.mVgaLadderAttenuation != hn.mVgaLadderAttenuation || hp.mVgaPreamp != hn.mVgaPreamp ||
                            p.mAnalogSettings.mBandwidthLimit != n.mAnalogSettings.mBandwidthLimit;
        c.mAnalogChanged[ch] = c.mAttenuator1Changed[ch] || c.mAttenuator2Changed[ch] || c.mCouplingChanged[ch] ||
                               c.mDacChanged[ch] || c.mVgaChanged[ch];
        // An enabled derived channel also changes with its front end, because the ADC codes that
        // its threshold voltages correspond to depend on it. A disabled one changes only with its
        // own settings.
        c.mDigitalChanged[ch] =
            p.mDigitalSettings != n.mDigitalSettings || (n.mDigitalSettings.mEnabled && c.mAnalogChanged[ch]);
    }
    const auto& tp = previous.mConfiguration.mTriggerConfiguration;
    const auto& tn = next.mConfiguration.mTriggerConfiguration;
    // The mode is compared as well, since two modes can have equal sampling settings and would
    // otherwise look the same.
    c.mSamplingChanged =
        previous.mConfiguration.mAnalogSamplingConfiguration != next.mConfiguration.mAnalogSamplingConfiguration ||
        tp.mMode != tn.mMode;
    c.mTriggerChanged = tp != tn;
    return c;
}

// The parts settle side by side, so the longest time counts and not the sum: changes that need 10
// and 30 microseconds give 30, not 40.
int64_t ChannelSettleMicroseconds(const ConfigurationChanges& changes, size_t channel)
{
    // CompareConfigurationStates sets this flag when one of the five parts below changed, so the
    // early return loses nothing. Code that fills the flags by hand must set it too, or the
    // channel gets no settling time.
    if (!changes.mAnalogChanged[channel])
        return 0;
    int64_t delay = 0;
    if (changes.mAttenuator1Changed[channel])
        delay = std::max(delay, AfeSettleTimeMicroseconds::Attenuator1);
    if (changes.mAttenuator2Changed[channel])
        delay = std::max(delay, AfeSettleTimeMicroseconds::Attenuator2);
    if (changes.mCouplingChanged[channel])
        delay = std::max(delay, AfeSettleTimeMicroseconds::Coupling);
    if (changes.mVgaChanged[channel])
        delay = std::max(delay, AfeSettleTimeMicroseconds::Vga);
    if (changes.mDacChanged[channel])
        delay = std::max(delay, AfeSettleTimeMicroseconds::Dac);
    return delay;
}

}  // namespace Zelkor
