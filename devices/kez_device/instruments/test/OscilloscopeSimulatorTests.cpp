/*
 * Checks the oscilloscope simulator by stepping it through made-up times and inspecting what it
 * hands to its two callbacks. A test configures the simulator at one time, and each Simulate(t)
 * then covers the window from the last time reached up to t, so the order and the values of these
 * calls decide the result. The callbacks collect waveforms and digital messages in two vectors,
 * which the tests count and compare. Analog cases trigger on a 1 us triangle on channel 0; the
 * digital case installs no signal.
 */
#include "kez_device/instruments/OscilloscopeSimulator.h"

#include "kez_device/instruments/simulator/SimulatorSignalCsvRepeating.h"

#include <gtest/gtest.h>

#include <cmath>

namespace Zelkor::Testing {
namespace {

// Driven with synthetic times: the simulator never reads a clock.
class OscilloscopeSimulatorTest : public ::testing::Test
{
protected:
    // Each callback stores just the first element of its batch, and at(0) throws on an empty one.
    // Both lambdas hold this, so the fixture must outlive the simulator.
    OscilloscopeSimulatorTest()
        : mSimulator(
              mConstants, mOrigin, [this](auto batch) { mWaveforms.push_back(batch->mChunks.at(0)); },
              [this](auto batch) { mDigital.push_back(batch->mMessages.at(0)); })
    {
        mHardware[0].mAdcToVoltageTransform = {0.001, 0.0};  // 1 mV per code
    }

    // A triangle between -1 V and +1 V, period 1 us: 4 mV per ns on its rising side.
    void InstallTriangle()
    {
        mSimulator.SetChannelSignal(
            0, std::make_unique<SimulatorSignalCsvRepeating>(mConstants, std::vector<double>{0.0, 0.5e-6, 1e-6},
                                                             std::vector<float>{-1.0f, 1.0f, -1.0f}));
    }
    double Sample() const { return 1.0 / mConstants.mAdcSampleRateHz; }
    // Only channel 0 is switched on here. Fields not set keep their struct defaults, among them
    // the time-out and sample indices that the numbers in the Auto test rest on.
    OscilloscopeConfiguration Config(ScopeTriggerMode mode, double threshold = 0.0)
    {
        OscilloscopeConfiguration c;
        c.mChannelConfigurations[0].mAnalogSettings.mEnabled = true;
        c.mTriggerConfiguration.mEnabled = true;
        c.mTriggerConfiguration.mMode = mode;
        c.mTriggerConfiguration.mThreshold = threshold;
        return c;
    }
    Graph::GraphTime At(double seconds) const { return mOrigin + seconds; }

    KezDeviceConstants mConstants = GetKezDeviceConstants(KezPodPartNumber::KezPod_4ch_200Mhz_12b_1000Ms);
    Graph::GraphTime mOrigin{1'700'000'000'000, 0.0};
    HardwareConfiguration mHardware{};
    std::vector<Graph::RawWaveformData> mWaveforms;
    std::vector<KezDigitalMessage> mDigital;
    // Must stay the last member: members are built in declaration order, its constructor takes
    // mConstants and mOrigin, and its callbacks append to the two vectors.
    OscilloscopeSimulator mSimulator;
};

TEST_F(OscilloscopeSimulatorTest, RisingEdgeTriggersAtTheCrossingWithTheTriangleSamples)
{
    InstallTriangle();
    auto c = Config(ScopeTriggerMode::Normal);
    c.mAnalogSamplingConfiguration.mPreTriggerIndex = -10;
    c.mAnalogSamplingConfiguration.mPostTriggerIndex = 4000;
    mSimulator.UpdateConfiguration(c, mHardware, 9, 77, At(0.0));
    mSimulator.Simulate(At(0.1));
    ASSERT_EQ(mWaveforms.size(), 1u) << "one trigger per call";
    const auto& w = mWaveforms[0];
    EXPECT_TRUE(w.mTriggered);
    EXPECT_EQ(w.mDeviceConfigurationId, 9u);
    EXPECT_EQ(w.mConfigurationId, 77u);
    // Indices -10 up to 4000 give 4000 + 10 = 4010 samples, and index 0, the trigger, is then
    // sample number 10.
    EXPECT_EQ(w.mSampleInterval.Length(), 4010);
    EXPECT_EQ(w.mTriggerSample, 10);
    EXPECT_LT(w.mStartTime - At(0.0), 1e-6) << "the first crossing after the configuration";
    std::vector<int16_t> codes(w.GetSampleCount());
    w.mData.Copy(codes.data(), 0, codes.size() * 2);
    // Sample i lies (i - 10) samples after the crossing of 0 V, rising 4 mV (codes) per ns.
    const double codesPerSample = 4.0 * Sample() * 1e9;
    // With a 1 ns sample the expected codes are -40, 0, 160 and 360. A shift of one sample would
    // be 4 codes, well over the tolerance of 1, and index 100 is still on the rising side, which
    // lasts 250 ns past 0 V.
    for (int i : {0, 10, 50, 100})
        EXPECT_NEAR(codes[i], codesPerSample * (i - 10), 1.0) << i;

    mSimulator.Simulate(At(0.2));
    ASSERT_EQ(mWaveforms.size(), 2u);
    EXPECT_EQ(mWaveforms[1].mWaveformId, mWaveforms[0].mWaveformId + 1);
    EXPECT_GE(mWaveforms[1].mStartTime - At(0.1), 0.0);
    EXPECT_FALSE(mWaveforms[1].mStartTime < mWaveforms[0].GetGraphInterval().mEnd);
}

TEST_F(OscilloscopeSimulatorTest, AutoTriggersOncePerCallAtTheWindowStartWithoutACrossing)
{
    InstallTriangle();
    // 5 V lies above the triangle's 1 V peak, so the threshold is never crossed and only the
    // time-out can trigger.
    mSimulator.UpdateConfiguration(Config(ScopeTriggerMode::Auto, 5.0), mHardware, 1, 0, At(0.0));
    mSimulator.Simulate(At(0.1));
    ASSERT_EQ(mWaveforms.size(), 1u);
    EXPECT_FALSE(mWaveforms[0].mTriggered);
    // Configuration time + the 1000-sample time-out; sample 0 is 128 samples later.
    EXPECT_NEAR(mWaveforms[0].mStartTime - At(0.0), (1000 + 128) * Sample(), 1e-12);
    mSimulator.Simulate(At(0.2));
    ASSERT_EQ(mWaveforms.size(), 2u);
    EXPECT_FALSE(mWaveforms[1].mTriggered);
    // The time-out ran out long before this window, so its 1000 samples do not count again: 128
    // samples here against 1128 in the first call.
    EXPECT_NEAR(mWaveforms[1].mStartTime - At(0.1), 128 * Sample(), 1e-12);  // at the window's start
}

TEST_F(OscilloscopeSimulatorTest, OneShotTriggersOnceUntilTheTriggerChanges)
{
    InstallTriangle();
    auto c = Config(ScopeTriggerMode::OneShot);
    mSimulator.UpdateConfiguration(c, mHardware, 1, 0, At(0.0));
    for (double t : {0.1, 0.2, 0.3})
        mSimulator.Simulate(At(t));
    EXPECT_EQ(mWaveforms.size(), 1u);
    c.mTriggerConfiguration.mThreshold = 0.5;
    mSimulator.UpdateConfiguration(c, mHardware, 2, 0, At(0.3));
    mSimulator.Simulate(At(0.4));
    EXPECT_EQ(mWaveforms.size(), 2u);
}

TEST_F(OscilloscopeSimulatorTest, HoldoffMovesTheSearchPastIt)
{
    InstallTriangle();
    auto c = Config(ScopeTriggerMode::Normal);
    // The hold-off ends near 0.15 s, after the window closing at 0.12 s and inside the one closing
    // at 0.3 s. The second call therefore finds nothing, and the third must search from 0.15 s,
    // not from its start at 0.12 s.
    c.mTriggerConfiguration.mTriggerHoldoffSamples = std::llround(0.15 / Sample());  // 0.15 s
    mSimulator.UpdateConfiguration(c, mHardware, 1, 0, At(0.0));
    mSimulator.Simulate(At(0.1));
    mSimulator.Simulate(At(0.12));  // still inside the hold-off
    EXPECT_EQ(mWaveforms.size(), 1u);
    mSimulator.Simulate(At(0.3));
    ASSERT_EQ(mWaveforms.size(), 2u);
    const double apart = mWaveforms[1].mStartTime - mWaveforms[0].mStartTime;
    EXPECT_GE(apart, 0.15 - 1e-12);
    EXPECT_LT(apart, 0.15 + 1e-6) << "the first crossing after the hold-off";
}

TEST_F(OscilloscopeSimulatorTest, DerivedClockBlocksFollowTheWindowAndRestartOnFrontEndChanges)
{
    OscilloscopeConfiguration c;
    c.mChannelConfigurations[1].mDigitalSettings.mEnabled = true;
    mSimulator.UpdateConfiguration(c, mHardware, 3, 0, At(0.0));
    mSimulator.Simulate(At(0.001));
    mSimulator.Simulate(At(0.001));  // no time passed: no block
    ASSERT_EQ(mDigital.size(), 1u);
    EXPECT_TRUE(mDigital[0].mIsStart);
    EXPECT_EQ(mDigital[0].mChannel, 1);
    EXPECT_EQ(mDigital[0].mId, 3u);
    c.mChannelConfigurations[1].mDigitalSettings.mVinHigh = 1.5;  // thresholds alone keep the stream
    mSimulator.UpdateConfiguration(c, mHardware, 4, 0, At(0.001));
    mSimulator.Simulate(At(0.002));
    ASSERT_EQ(mDigital.size(), 2u);
    EXPECT_FALSE(mDigital[1].mIsStart);
    // Coupling belongs to the analog front end, so unlike the threshold change above this one
    // begins a new stream, whose start time is the configuration time of 0.002 s.
    c.mChannelConfigurations[1].mAnalogSettings.mCoupling = Coupling::AcCoupling;
    mSimulator.UpdateConfiguration(c, mHardware, 5, 0, At(0.002));
    mSimulator.Simulate(At(0.003));
    ASSERT_EQ(mDigital.size(), 3u);
    EXPECT_TRUE(mDigital[2].mIsStart);
    EXPECT_EQ(mDigital[2].mSamplingConfiguration.mStartTime, At(0.002));
}

TEST_F(OscilloscopeSimulatorTest, TimeRunningBackwardsDoesNothingAndMissingFilesAreRefused)
{
    InstallTriangle();
    mSimulator.UpdateConfiguration(Config(ScopeTriggerMode::Normal), mHardware, 1, 0, At(0.0));
    mSimulator.Simulate(At(0.1));
    mSimulator.Simulate(At(0.05));
    EXPECT_EQ(mWaveforms.size(), 1u);
    EXPECT_THROW(mSimulator.SetChannelSimulatorConfiguration(0, {"/nonexistent/signal.csv"}), std::runtime_error);
    mSimulator.Simulate(At(0.2));  // the channel keeps its signal
    EXPECT_EQ(mWaveforms.size(), 2u);
}

}  // namespace
}  // namespace Zelkor::Testing
