/*
 * Turns a configuration state and the converters' link status into log text. The Format functions
 * only build strings and the Log functions pass them to the scope logger, so the text can be had
 * without logging. The state dump runs from what was asked for (sampling, trigger, analog and
 * digital channels) to the hardware settings derived from it.
 */
#include "kez_device/models/ConfigurationLog.h"

#include "zelkor_base/Logging.h"

#include <fmt/format.h>

#include <iterator>

namespace Zelkor {

std::string FormatConfigurationState(const OscilloscopeConfigurationState& state, const KezDeviceConstants& constants)
{
    const OscilloscopeConfiguration& configuration = state.mConfiguration;
    const AnalogSamplingConfiguration& sampling = configuration.mAnalogSamplingConfiguration;
    const TriggerConfiguration& trigger = configuration.mTriggerConfiguration;
    const TriggerParameters& levels = state.mTriggerParameters;
    // Counts are taken as ADC samples, with no downsample ratio applied: at 1 GHz, 2,500,000
    // samples are 2.5 ms.
    const auto ms = [&](int64_t samples) { return static_cast<double>(samples) / constants.mAdcSampleRateHz * 1000.0; };

    // The enumerations become names first, so a value without one fails before anything is written.
    const std::string_view mode = EnumToName(trigger.mMode);

    std::string text = "\n";
    // The iterator refers to text itself, so passing a copy of it to each call still appends at
    // the end.
    auto out = std::back_inserter(text);
    // The 0x before the brace is literal text and the format adds only the hexadecimal digits, so
    // 26 prints as 26 [0x1a].
    fmt::format_to(out, "  Id={} [0x{:0x}], CallId={},\n", state.mId, state.mId, state.mCallId);
    fmt::format_to(out, "  Sampling Configuration\n");
    // The pre index is negative for samples before the trigger, so pre=-500 and post=1500 give
    // size=2000.
    fmt::format_to(out, "    downsample={}, pre={}, post={}, size={}\n", sampling.mDownsampleRatio,
                   sampling.mPreTriggerIndex, sampling.mPostTriggerIndex,
                   sampling.mPostTriggerIndex - sampling.mPreTriggerIndex);
    fmt::format_to(out, "\n");
    fmt::format_to(out, "  Trigger\n");
    // The bracketed figures are the ADC codes from the trigger parameters, beside the configured
    // values; hysteresis shows the rising code first, then the falling one.
    fmt::format_to(out, "    enabled={}, source={}, mode={}, type={}, threshold={} [{}], hysteresis={} [{} {}]\n",
                   trigger.mEnabled, static_cast<unsigned>(trigger.mChannelSource), mode, trigger.mType,
                   trigger.mThreshold, levels.mThresholdAdc, trigger.mHysteresis, levels.mHysteresisRisingAdc,
                   levels.mHysteresisFallingAdc);
    fmt::format_to(out, "    holdoff_samples={} ({} ms), real_timeout_samples={} ({} ms)\n",
                   trigger.mTriggerHoldoffSamples, ms(trigger.mTriggerHoldoffSamples),
                   trigger.mRealTriggerTimeoutSamples, ms(trigger.mRealTriggerTimeoutSamples));
    fmt::format_to(out, "    auto_timeout_samples={} ({} ms)\n", trigger.mAutoTriggerTimeoutSamples,
                   ms(trigger.mAutoTriggerTimeoutSamples));
    fmt::format_to(out, "\n");
    fmt::format_to(out, "  Analog Channels\n");
    for (size_t channel = 0; channel < configuration.mChannelConfigurations.size(); ++channel)
    {
        const AnalogChannelConfiguration& analog = configuration.mChannelConfigurations[channel].mAnalogSettings;
        // A coupling without a name throws here, when part of the text exists. The string is
        // local, so the caller gets the exception and no partial dump.
        fmt::format_to(out, "    {}: enabled={}, coupling={}, probe_attenuation={}, afe_config={}\n", channel,
                       analog.mEnabled, EnumToName(analog.mCoupling), analog.mProbeAttenuation, analog.mAfeConfig);
    }
    fmt::format_to(out, "\n");
    fmt::format_to(out, "  Digital Derived Channels\n");
    for (size_t channel = 0; channel < configuration.mChannelConfigurations.size(); ++channel)
    {
        const DerivedDigitalChannelConfiguration& digital =
            configuration.mChannelConfigurations[channel].mDigitalSettings;
        fmt::format_to(out, "    {}: enabled={}, low={} V, high={} V, invert={}, min_pulse_width={} us\n", channel,
                       digital.mEnabled, digital.mVinLow, digital.mVinHigh, digital.mInvert,
                       digital.mMinimumPulseWidthSeconds * 1'000'000.0);
    }
    fmt::format_to(out, "\n");
    fmt::format_to(out, "  Hardware Configuration\n");
    for (size_t channel = 0; channel < state.mHardwareConfiguration.size(); ++channel)
    {
        const ChannelHardwareConfiguration& hardware = state.mHardwareConfiguration[channel];
        // These are the derived values, to be compared with afe_config above. The preamp is a
        // number here, 1 for HighGain, where a raw afe_config prints the name.
        fmt::format_to(out,
                       "    {}: attn1={}, attn2={}, vga_gain={}, vga_preamp={}, vga_ladder={}, dac={} V, min={} V, "
                       "max={} V\n",
                       channel, hardware.mAttenuator1, hardware.mAttenuator2, hardware.mVgaLinearGain,
                       hardware.mVgaPreamp, static_cast<int>(hardware.mVgaLadderAttenuation), hardware.mDacVoltage,
                       hardware.mVoltageScaleMin, hardware.mVoltageScaleMax);
    }
    return text;
}

void LogConfigurationState(const OscilloscopeConfigurationState& state, const KezDeviceConstants& constants)
{
    ZLOG_DEBUG(Loggers::kez__scope, "{}", FormatConfigurationState(state, constants));
}

std::string FormatAdcLinkLine(std::string_view adcJesdStatusText) { return fmt::format("ADC {}", adcJesdStatusText); }

std::string FormatFpgaJesdLine(const KezFpgaTypes::FpgaJesdStatus& status)
{
    // Hexadecimal lets single bits be read off: an error value of 10 prints as 0xa, bits 1 and 3.
    return fmt::format("FPGA JESD lock=0x{:x} synced=0x{:x} error=0x{:x}", status.lock, status.synced, status.error);
}

void LogConverterLinkStatus(std::string_view adcJesdStatusText, const KezFpgaTypes::FpgaJesdStatus& status)
{
    ZLOG_INFO(Loggers::kez__scope, "{}", FormatAdcLinkLine(adcJesdStatusText));
    ZLOG_INFO(Loggers::kez__scope, "{}", FormatFpgaJesdLine(status));
}

}  // namespace Zelkor
