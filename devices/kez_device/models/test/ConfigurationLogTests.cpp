/*
 * Checks the human-readable dump of an oscilloscope configuration and the two log lines about the
 * converter link. SampleState builds one state with values that differ between channels, and
 * StateDump compares the whole formatted text with a literal. UnnamedValueFailsTheDump spoils one
 * enum in the same state and expects an exception. The link test formats the FPGA status directly,
 * then captures the log to check the order and content of both lines. A change to SampleState has
 * to be matched in the expected text.
 */
#include "kez_device/models/ConfigurationLog.h"
#include "zelkor_base/testing/LogCapture.h"

#include <gtest/gtest.h>

namespace Zelkor::Testing {
namespace {

// Sets a few fields per section and leaves the rest at their defaults, so the dump shows both.
// Only channel 1 gets a raw hardware setting, which makes both forms of afe_config appear in the
// text.
OscilloscopeConfigurationState SampleState()
{
    OscilloscopeConfigurationState state;
    // 26 is printed in decimal and in hex, as 26 [0x1a].
    state.mId = 26;
    state.mCallId = 9001;
    OscilloscopeConfiguration& configuration = state.mConfiguration;
    configuration.mAnalogSamplingConfiguration.mDownsampleRatio = 8;
    // The dump derives size from the two indexes: 4864 - (-256) = 5120.
    configuration.mAnalogSamplingConfiguration.mPreTriggerIndex = -256;
    configuration.mAnalogSamplingConfiguration.mPostTriggerIndex = 4864;
    TriggerConfiguration& trigger = configuration.mTriggerConfiguration;
    trigger.mEnabled = true;
    trigger.mChannelSource = 2;
    trigger.mMode = TriggerConfiguration::TriggerMode::Normal;
    trigger.mType = TriggerType_Pulse{PulseType::NegativePulse, PulseTriggerCondition_MinMax{16, 64}};
    trigger.mThreshold = 1.25;
    trigger.mHysteresis = 0.05;
    // Times in the dump come from the sample rate of the device constants, 1.6 samples per
    // nanosecond for 99200070. 1600 samples are 1000 ns or 0.001 ms, and 16'000'000 samples are 10
    // ms.
    trigger.mTriggerHoldoffSamples = 1600;
    trigger.mRealTriggerTimeoutSamples = 16'000'000;
    trigger.mAutoTriggerTimeoutSamples = 0;
    // The order is threshold, falling level, rising level. The dump prints the threshold code as
    // [312] and the two levels with the rising one first, as [299 325].
    state.mTriggerParameters = {312, 325, 299, 1.25};
    auto& channels = configuration.mChannelConfigurations;
    channels[0].mAnalogSettings.mEnabled = true;
    channels[1].mAnalogSettings.mCoupling = Coupling::AcCoupling;
    channels[1].mAnalogSettings.mAfeConfig = AfeConfig_RawHardware::ForConfigNumber(0);
    channels[3].mAnalogSettings.mProbeAttenuation = 10;
    channels[2].mDigitalSettings.mEnabled = true;
    // Stored in seconds but printed in microseconds, so 0.000002 appears as 2 us.
    channels[2].mDigitalSettings.mMinimumPulseWidthSeconds = 0.000002;
    channels[2].mDigitalSettings.mInvert = true;
    channels[2].mDigitalSettings.mVinLow = 1.2;
    channels[2].mDigitalSettings.mVinHigh = 1.8;
    // The values follow the channel number, so a line printed for the wrong channel shows. Channel
    // 3 gets attenuator 1 on, preamp 0, ladder -6, gain 10, DAC -0.375 V and a maximum of 8 V.
    for (size_t channel = 0; channel < 4; ++channel)
    {
        ChannelHardwareConfiguration& hardware = state.mHardwareConfiguration[channel];
        hardware.mAttenuator1 = channel >= 2;
        hardware.mVgaPreamp = channel % 2 == 0 ? 1 : 0;
        // The channel is cast to int first because -2 times a size_t would be computed unsigned.
        hardware.mVgaLadderAttenuation = static_cast<int8_t>(-2 * static_cast<int>(channel));
        hardware.mVgaLinearGain = 2.5 * static_cast<double>(channel + 1);
        // Subtracting from 0.0 gives channel 0 a positive zero. -0.125 * 0.0 would be negative
        // zero, which fmt prints as -0 and the expected text would not match.
        hardware.mDacVoltage = 0.0 - 0.125 * static_cast<double>(channel);
        hardware.mVoltageScaleMin = -5.0;
        hardware.mVoltageScaleMax = 5.0 + static_cast<double>(channel);
    }
    return state;
}

TEST(ConfigurationLog, StateDump)
{
    const std::string text = FormatConfigurationState(SampleState(), GetKezDeviceConstants(99200070));
    // The text is compared as one string, so spacing, blank lines and the leading and final
    // newline all count.
    EXPECT_EQ(
        text,
        "\n"
        "  Id=26 [0x1a], CallId=9001,\n"
        "  Sampling Configuration\n"
        "    downsample=8, pre=-256, post=4864, size=5120\n"
        "\n"
        "  Trigger\n"
        "    enabled=true, source=2, mode=Normal, type=TriggerType_Pulse(type=NegativePulse, "
        "pulse=PulseTriggerCondition_MinMax(min_samples=16, max_samples=64)), threshold=1.25 [312], "
        "hysteresis=0.05 [299 325]\n"
        "    holdoff_samples=1600 (0.001 ms), real_timeout_samples=16000000 (10 ms)\n"
        "    auto_timeout_samples=0 (0 ms)\n"
        "\n"
        "  Analog Channels\n"
        "    0: enabled=true, coupling=DcCoupling, probe_attenuation=1, afe_config=AfeConfig_VoltageScale(min=-5, "
        "max=5)\n"
        "    1: enabled=false, coupling=AcCoupling, probe_attenuation=1, afe_config=AfeConfig_RawHardware("
        "attn1=false, attn2=false, dac=0.000000, preamp=HighGain, ladder=0, filter=MHz_350, pwoer=HighImpedance)\n"
        "    2: enabled=false, coupling=DcCoupling, probe_attenuation=1, afe_config=AfeConfig_VoltageScale(min=-5, "
        "max=5)\n"
        "    3: enabled=false, coupling=DcCoupling, probe_attenuation=10, afe_config=AfeConfig_VoltageScale(min=-5, "
        "max=5)\n"
        "\n"
        "  Digital Derived Channels\n"
        "    0: enabled=false, low=0.8 V, high=2 V, invert=false, min_pulse_width=0 us\n"
        "    1: enabled=false, low=0.8 V, high=2 V, invert=false, min_pulse_width=0 us\n"
        "    2: enabled=true, low=1.2 V, high=1.8 V, invert=true, min_pulse_width=2 us\n"
        "    3: enabled=false, low=0.8 V, high=2 V, invert=false, min_pulse_width=0 us\n"
        "\n"
        "  Hardware Configuration\n"
        "    0: attn1=false, attn2=false, vga_gain=2.5, vga_preamp=1, vga_ladder=0, dac=0 V, min=-5 V, max=5 V\n"
        "    1: attn1=false, attn2=false, vga_gain=5, vga_preamp=0, vga_ladder=-2, dac=-0.125 V, min=-5 V, max=6 V\n"
        "    2: attn1=true, attn2=false, vga_gain=7.5, vga_preamp=1, vga_ladder=-4, dac=-0.25 V, min=-5 V, max=7 V\n"
        "    3: attn1=true, attn2=false, vga_gain=10, vga_preamp=0, vga_ladder=-6, dac=-0.375 V, min=-5 V, max=8 V\n");
}

TEST(ConfigurationLog, UnnamedValueFailsTheDump)
{
    OscilloscopeConfigurationState state = SampleState();
    // The value 2 has no name. One such field in the last channel makes the whole call throw, so a
    // caller gets no dump at all for that state.
    state.mConfiguration.mChannelConfigurations[3].mAnalogSettings.mCoupling = static_cast<Coupling>(2);
    EXPECT_THROW(FormatConfigurationState(state, GetKezDeviceConstants(99200070)), std::runtime_error);
}

TEST(ConfigurationLog, ConverterLinkLines)
{
    KezFpgaTypes::FpgaJesdStatus status;
    // Values are printed in hex without padding: 0x0F comes out as 0xf and 0x00 as 0x0.
    status.lock = 0xF0;
    status.synced = 0x0F;
    status.error = 0x00;
    EXPECT_EQ(FormatFpgaJesdLine(status), "FPGA JESD lock=0xf0 synced=0xf error=0x0");
    // The capture has to exist before the call that logs, or the lines would be missed.
    LogCapture log;
    LogConverterLinkStatus("JesdStatus(link_up=true, sync_status=asserted, realigned=false, aligned=true, "
                           "spll_locked=true, cpll_locked=true)",
                           status);
    const auto lines = log.LinesContaining("[kez.scope]");
    // An assertion rather than an expectation, because the next lines index lines[0] and lines[1].
    // The ADC text comes first, with the passed string kept as it is after the ADC prefix.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("ADC JesdStatus(link_up=true, sync_status=asserted"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("FPGA JESD lock=0xf0 synced=0xf error=0x0"), std::string::npos) << lines[1];
}

}  // namespace
}  // namespace Zelkor::Testing
