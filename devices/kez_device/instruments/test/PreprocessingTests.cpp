/*
 * Checks the step that turns a requested scope configuration into front-end, DAC and trigger
 * values the hardware can take, and the comparison of two such results. The voltage tests call the
 * scale selection through the fixture, map the answer back to its number in the table of settings,
 * and work out separately which settings would have covered the scale. Later tests run the whole
 * preprocessing, with std::nullopt or an earlier state as the previous one, and expect
 * OscilloscopeConfigurationError for input that cannot be met. The last one compares two
 * preprocessed states and reads off the changes and settling times.
 */
#include "kez_device/instruments/OscilloscopePreprocessing.h"

#include "kez_device/KezCalibration.h"

#include <gtest/gtest.h>

#include <cmath>

namespace Zelkor::Testing {
namespace {

class PreprocessingTest : public ::testing::Test
{
protected:
    KezDeviceConstants mConstants = GetKezDeviceConstants(KezPodPartNumber::KezPod_4ch_200Mhz_12b_1000Ms);
    KezCalibrationProfile mCalibration = DefaultCalibrationProfile();

    ChannelHardwareConfiguration Select(double min, double max, double gain = 1.0)
    {
        return AnalogChannelConfigToHardwareConfig(mConstants, min, max, gain, mCalibration.mAfeChannels[0]);
    }
    // Recovers the table number of a chosen setting by matching both attenuators, the ladder and
    // the preamp. Disabled entries are skipped and the first match wins; -1 means the values
    // belong to no usable entry.
    int NumberOf(const ChannelHardwareConfiguration& hw)
    {
        for (int n = 0; n < KezConstants::TotalAfeConfigurations; ++n)
        {
            const auto& raw = AfeConfig_RawHardware::AllConfigs[n];
            if (!raw.IsDisabled() && raw.mAttenuator1 == hw.mAttenuator1 && raw.mAttenuator2 == hw.mAttenuator2 &&
                raw.mVgaConfig.mLadderAttenuation == hw.mVgaLadderAttenuation &&
                static_cast<uint16_t>(raw.mVgaConfig.mPreampMode) == hw.mVgaPreamp)
                return n;
        }
        return -1;
    }
    // Whether setting `number` (DAC centred as the selection does) covers the scale.
    bool Covers(int number, double min, double max)
    {
        const auto& e = mCalibration.mAfeChannels[0].mAfeConfigCalibrations[number];
        // v turns volts into codes, and the DAC must move the code of the scale's middle to 0.
        // With 1 mV per code and a scale of 0.5 to 1.5 V, the middle is code 1000 and the shift
        // -1000, so codes -500 to 500 then read as 0.5 to 1.5 V.
        const auto v = e.mAdcToVoltageTransform.Inverse();
        const double dac = mConstants.ClampAndQuantizeDacVoltage(-v.Apply((min + max) / 2) * e.mAdcToDacVoltageScale);
        const Graph::LinearTransform t =
            Graph::LinearTransform{v.mScale, v.mTranslation + dac / e.mAdcToDacVoltageScale}.Inverse();
        // Takes volts to rise with the code, so the lowest code is held against min and the
        // highest against max.
        return t.Apply(mConstants.mMinAdcCode) <= min && max <= t.Apply(mConstants.mMaxAdcCode);
    }
};

TEST_F(PreprocessingTest, SmallScalesTakeTheFirstCoveringSetting)
{
    const auto small = Select(-0.2, 0.2);
    EXPECT_FALSE(small.mAttenuator1);
    EXPECT_FALSE(small.mAttenuator2);
    for (const double v : {0.2, 1.0})
    {
        const auto hw = Select(-v, v);
        EXPECT_LE(hw.mVoltageScaleMin, -v);
        EXPECT_GE(hw.mVoltageScaleMax, v);
        const int chosen = NumberOf(hw);
        ASSERT_GE(chosen, 0);
        // Settings are tried in table order, so each enabled one before the chosen must fail to
        // cover the scale; otherwise the selection passed over a usable setting.
        for (int n = 0; n < chosen; ++n)
            if (!AfeConfig_RawHardware::AllConfigs[n].IsDisabled())
            {
                EXPECT_FALSE(Covers(n, -v, v)) << "setting " << n << " covers +-" << v << " too and comes first";
            }
    }
}

TEST_F(PreprocessingTest, AttenuatorsFollowTheClampedInputVoltage)
{
    const auto five = Select(-5.0, 5.0);  // needs attenuator 1 (5 > 2), not 2 (0.5 <= 2)
    EXPECT_TRUE(five.mAttenuator1);
    EXPECT_GE(NumberOf(five), 33);
    EXPECT_LE(five.mVoltageScaleMin, -5.0);
    EXPECT_GE(five.mVoltageScaleMax, 5.0);

    // 30 V exceeds the 2 V limit, and the 3 V left after attenuator 1 still does, so attenuator 2
    // is needed as well.
    const auto hundred = Select(-100.0, 100.0);  // clamped to 30 V: both attenuators
    EXPECT_TRUE(hundred.mAttenuator1);
    EXPECT_TRUE(hundred.mAttenuator2);
    if (hundred.mVoltageScaleMax < 100.0)
    {
        EXPECT_EQ(NumberOf(hundred), 63) << "without a covering setting the last candidate is returned";
    }

    // A 10x probe: like +-5 V at the input, the range given at the probe tip.
    const auto probe = Select(-50.0, 50.0, 0.1);
    // At the input 50 V * 0.1 = 5 V, so the setting is the same, while dividing by 0.1 makes each
    // code worth ten times the volts.
    EXPECT_EQ(NumberOf(probe), NumberOf(five));
    EXPECT_NEAR(probe.mAdcToVoltageTransform.mScale, 10.0 * five.mAdcToVoltageTransform.mScale, 1e-12);
    EXPECT_NEAR(probe.mVoltageScaleMax, 10.0 * five.mVoltageScaleMax, 1e-9);
}

TEST_F(PreprocessingTest, DacCentresTheScaleOnTheAdcRange)
{
    const auto hw = Select(0.5, 1.5);
    const double mid = (mConstants.mMinAdcCode + mConstants.mMaxAdcCode) / 2.0;
    const double lsb = std::abs(hw.mAdcToVoltageTransform.mScale);
    EXPECT_NEAR(hw.mAdcToVoltageTransform.Apply(mid), 1.0, 4 * lsb);
    EXPECT_NE(hw.mDacVoltage, 0.0);
    // Quantizing once more changes nothing, which shows that the returned voltage is already a
    // step the DAC can produce.
    EXPECT_EQ(hw.mDacVoltage, mConstants.ClampAndQuantizeDacVoltage(hw.mDacVoltage));
}

TEST_F(PreprocessingTest, DacStaysWithinItsUsableRange)
{
    const auto hw = Select(25.0, 30.0);
    EXPECT_GE(hw.mDacVoltage, mConstants.mMinUsableDacVoltage);
    EXPECT_LE(hw.mDacVoltage, mConstants.mMaxUsableDacVoltage);
}

TEST_F(PreprocessingTest, TriggerThresholdKeepsItsMarginAndHysteresisFollowsTheType)
{
    const Graph::LinearTransform t{0.001, 0.0};
    TriggerConfiguration trigger;
    trigger.mThreshold = 100.0;  // far above the range
    // 100 V at 1 mV per code would be code 100000, more than an int16_t holds, so the limit must
    // be applied before narrowing.
    auto p = CalculateTriggerParameters(mConstants, trigger, t);
    EXPECT_EQ(p.mThresholdAdc, mConstants.mMaxAdcCode - kTriggerMarginCodes);
    // The volts are recomputed from the limited code, so the result reports the threshold in use
    // instead of the 100 V asked for. The literal 5 also pins the margin constant.
    EXPECT_DOUBLE_EQ(p.mThresholdVolts, t.Apply(static_cast<int16_t>(mConstants.mMaxAdcCode - 5)));

    trigger.mThreshold = 0.5;
    trigger.mHysteresis = 0.1;
    struct Case
    {
        TriggerType type;
        int16_t upper;
        int16_t lower;
    };
    // 0.1 V of hysteresis is 100 codes beside the threshold at 500. A rising edge puts the band
    // below it (500 to 400), a falling edge above it (600 to 500), and Either spans both sides.
    // Pulses follow the edge that ends them: a positive pulse ends falling, a negative one rising.
    for (const Case& c :
         {Case{TriggerType_Edge{EdgeType::Rising}, 500, 400}, Case{TriggerType_Edge{EdgeType::Falling}, 600, 500},
          Case{TriggerType_Edge{EdgeType::Either}, 600, 400},
          Case{TriggerType_Pulse{PulseType::PositivePulse, {}}, 600, 500},
          Case{TriggerType_Pulse{PulseType::NegativePulse, {}}, 500, 400}})
    {
        trigger.mType = c.type;
        p = CalculateTriggerParameters(mConstants, trigger, t);
        EXPECT_EQ(p.mThresholdAdc, 500);
        EXPECT_EQ(p.mHysteresisFallingAdc, c.upper);
        EXPECT_EQ(p.mHysteresisRisingAdc, c.lower);
    }
}

TEST_F(PreprocessingTest, ContinuousModeTakesTheWholeBufferPadded)
{
    OscilloscopeConfiguration c;
    c.mTriggerConfiguration.mMode = ScopeTriggerMode::Continuous;
    c.mAnalogSamplingConfiguration.mDownsampleRatio = 1;
    const auto result = PreprocessConfiguration(mConstants, mCalibration, c, std::nullopt);
    EXPECT_EQ(result.mConfiguration.mAnalogSamplingConfiguration.mPreTriggerIndex, 0);
    // The end index is 2^48 - 0x4100, that is 16640 short of 2^48, though the configuration never
    // set it.
    EXPECT_EQ(result.mConfiguration.mAnalogSamplingConfiguration.mPostTriggerIndex, 0xFFFF'FFFF'BF00);
}

TEST_F(PreprocessingTest, AllDisabledKeepsThePreviousFrontEnd)
{
    OscilloscopeConfiguration c;  // every channel disabled
    const auto first = PreprocessConfiguration(mConstants, mCalibration, c, std::nullopt);
    const auto maxAttenuated = AfeConfig_RawHardware::GetMaxAttenuatedConfiguration();
    EXPECT_EQ(first.mHardwareConfiguration[0].mAttenuator2, maxAttenuated.mAttenuator2);

    OscilloscopeConfigurationState previous;
    previous.mHardwareConfiguration[1].mDacVoltage = 0.25;
    previous.mHardwareConfiguration[1].mAttenuator1 = true;
    const auto kept = PreprocessConfiguration(mConstants, mCalibration, c, previous);
    EXPECT_EQ(kept.mHardwareConfiguration[1], previous.mHardwareConfiguration[1]);
}

// What the hardware cannot take is refused with a clear error, never an assertion.
TEST_F(PreprocessingTest, RefusesWhatTheHardwareCannotTake)
{
    struct Case
    {
        const char* name;
        std::function<void(OscilloscopeConfiguration&)> edit;
        const char* text;
    };
    // Each entry spoils a default configuration in one respect, so the defaults must pass on their
    // own, and the message fragment shows which check refused it.
    const std::vector<Case> cases = {
        {"ratio off the grid", [](auto& c) { c.mAnalogSamplingConfiguration.mDownsampleRatio = 3; },
         "Invalid downsample ratio"},
        {"ratio 0", [](auto& c) { c.mAnalogSamplingConfiguration.mDownsampleRatio = 0; }, "Invalid downsample ratio"},
        {"negative hold-off", [](auto& c) { c.mTriggerConfiguration.mTriggerHoldoffSamples = -8; }, "hold-off"},
        {"negative time-out", [](auto& c) { c.mTriggerConfiguration.mRealTriggerTimeoutSamples = -1; }, "time-out"},
        {"negative auto time-out", [](auto& c) { c.mTriggerConfiguration.mAutoTriggerTimeoutSamples = -1; },
         "time-out"},
        {"hold-off beyond the FPGA", [](auto& c) { c.mTriggerConfiguration.mTriggerHoldoffSamples = int64_t{1} << 40; },
         "hold-off"},
        {"pre not below post", [](auto& c) { c.mAnalogSamplingConfiguration.mPreTriggerIndex = 6000; }, "below"},
        {"post beyond the buffer", [](auto& c) { c.mAnalogSamplingConfiguration.mPostTriggerIndex = int64_t{1} << 50; },
         "beyond"},
        {"waveform beyond the DDR",
         [](auto& c) { c.mAnalogSamplingConfiguration.mPostTriggerIndex = int64_t{1} << 31; }, "does not fit"},
        {"trigger mask beyond 47 bits",
         [](auto& c) {
             // 1,300,000 * 1,000,000,000 is 1.3e15 samples before downsampling, above 2^47 (about
             // 1.4e14). The index alone is below the 2^31 of the case above, so it is the product
             // that is too large.
             c.mAnalogSamplingConfiguration.mDownsampleRatio = 1'300'000;
             c.mAnalogSamplingConfiguration.mPostTriggerIndex = 1'000'000'000;
         },
         "too long"},
        {"NaN threshold", [](auto& c) { c.mTriggerConfiguration.mThreshold = std::nan(""); }, "finite"},
        {"pulse width beyond 32 bits",
         [](auto& c) {
             c.mTriggerConfiguration.mType =
                 TriggerType_Pulse{PulseType::PositivePulse, PulseTriggerCondition_Min{int64_t{1} << 33}};
         },
         "pulse"},
        {"scale min not below max",
         [](auto& c) {
             c.mChannelConfigurations[0].mAnalogSettings.mEnabled = true;
             c.mChannelConfigurations[0].mAnalogSettings.mAfeConfig = AfeConfig_VoltageScale{2.0, 2.0};
         },
         "below its maximum"},
        {"zero probe attenuation",
         [](auto& c) {
             c.mChannelConfigurations[0].mAnalogSettings.mEnabled = true;
             // Volts at the probe tip are the input volts divided by this value, so zero gives no
             // usable scale.
             c.mChannelConfigurations[0].mAnalogSettings.mProbeAttenuation = 0.0;
         },
         "probe attenuation"},
        {"raw setting not in the table",
         [](auto& c) {
             AfeConfig_RawHardware raw;
             raw.mVgaConfig.mLadderAttenuation = -3;
             c.mChannelConfigurations[0].mAnalogSettings.mEnabled = true;
             c.mChannelConfigurations[0].mAnalogSettings.mAfeConfig = raw;
         },
         "none of the instrument's"},
        {"negative digital pulse width",
         [](auto& c) {
             c.mChannelConfigurations[0].mDigitalSettings.mEnabled = true;
             c.mChannelConfigurations[0].mDigitalSettings.mMinimumPulseWidthSeconds = -1.0;
         },
         "pulse width"},
    };
    for (const Case& c : cases)
    {
        OscilloscopeConfiguration configuration;
        c.edit(configuration);
        try
        {
            // Caught by hand because the message text is checked too. ADD_FAILURE does not stop
            // the loop, so one accepted case does not hide the rest.
            PreprocessConfiguration(mConstants, mCalibration, configuration, std::nullopt);
            ADD_FAILURE() << c.name << ": accepted";
        }
        catch (const OscilloscopeConfigurationError& error)
        {
            EXPECT_NE(std::string(error.message()).find(c.text), std::string::npos)
                << c.name << ": " << error.message();
        }
    }
}

TEST_F(PreprocessingTest, ChannelsBeyondTheDeviceAreRefused)
{
    const auto twoChannels = GetKezDeviceConstants(KezPodPartNumber::KezPod_2ch_100Mhz_12b_1000Ms);
    OscilloscopeConfiguration c;
    c.mChannelConfigurations[2].mDigitalSettings.mEnabled = true;
    EXPECT_THROW(PreprocessConfiguration(twoChannels, mCalibration, c, std::nullopt), OscilloscopeConfigurationError);
    c = {};
    c.mTriggerConfiguration.mChannelSource = 3;
    EXPECT_THROW(PreprocessConfiguration(twoChannels, mCalibration, c, std::nullopt), OscilloscopeConfigurationError);
    c.mTriggerConfiguration.mChannelSource = 1;
    EXPECT_NO_THROW(PreprocessConfiguration(twoChannels, mCalibration, c, std::nullopt));
}

TEST_F(PreprocessingTest, UnityCalibrationCannotServeAVoltageScale)
{
    OscilloscopeConfiguration c;
    c.mChannelConfigurations[0].mAnalogSettings.mEnabled = true;
    EXPECT_THROW(PreprocessConfiguration(mConstants, KezCalibrationProfile{}, c, std::nullopt),
                 OscilloscopeConfigurationError);
    // A raw setting names its table entry directly, so no volts have to be converted to choose
    // one, and the unity calibration is enough.
    c.mChannelConfigurations[0].mAnalogSettings.mAfeConfig = AfeConfig_RawHardware::AllConfigs[0];
    EXPECT_NO_THROW(PreprocessConfiguration(mConstants, KezCalibrationProfile{}, c, std::nullopt));
}

TEST_F(PreprocessingTest, ComparisonFlagsOnlyWhatChanged)
{
    OscilloscopeConfiguration c;
    c.mChannelConfigurations[0].mAnalogSettings.mEnabled = true;
    c.mTriggerConfiguration.mEnabled = true;
    const auto a = PreprocessConfiguration(mConstants, mCalibration, c, std::nullopt);
    OscilloscopeConfigurationState p{1, 0, a.mConfiguration, a.mHardwareConfiguration, a.mTriggerParameters};
    c.mTriggerConfiguration.mThreshold = 0.2;
    const auto b = PreprocessConfiguration(mConstants, mCalibration, c, p);
    OscilloscopeConfigurationState n{2, 0, b.mConfiguration, b.mHardwareConfiguration, b.mTriggerParameters};
    // Only the threshold differs between the two requests, so a single flag is expected, even
    // though the ids 1 and 2 differ as well.
    ConfigurationChanges expected;
    expected.mTriggerChanged = true;
    EXPECT_EQ(CompareConfigurationStates(p, n), expected);

    // Edited in the finished state, past preprocessing. The threshold change is still present too,
    // so channel 0 needing no settling time shows that a trigger change alone costs none.
    n.mConfiguration.mChannelConfigurations[1].mAnalogSettings.mCoupling = Coupling::AcCoupling;
    const auto changes = CompareConfigurationStates(p, n);
    EXPECT_TRUE(changes.mCouplingChanged[1]);
    EXPECT_TRUE(changes.mAnalogChanged[1]);
    EXPECT_EQ(ChannelSettleMicroseconds(changes, 1), 500'000);
    EXPECT_EQ(ChannelSettleMicroseconds(changes, 0), 0);
}

}  // namespace
}  // namespace Zelkor::Testing
