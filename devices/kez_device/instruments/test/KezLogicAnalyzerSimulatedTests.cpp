// The logic analyzer on a simulated device (fake cables): configuration ids, the clock data
// of enabled channels in blocks of at most two seconds, the start flag, kind checks.
#include "kez_device/instruments/testing/KezLogicAnalyzerTestSupport.h"

#include "signal_generator/FastSimulatedClock.h"
#include "zelkor_base/testing/DeathTestLog.h"

#include <gtest/gtest.h>

namespace Zelkor::Testing {
namespace {

// Fixture that runs one simulated digital probe on a clock moved by hand. The instrument reads mT0
// plus an offset instead of the real time, so it sees time pass just when a test calls SetTime,
// and the sizes of its blocks can be predicted exactly.
class KezLogicAnalyzerSimulated : public ::testing::Test
{
public:
    void SetUp() override
    {
        mDevice = std::make_shared<KezDevice>(mSetup.injector, DeviceId{1, DeviceType::Kez});
        const uint8_t id = mDevice->AddFakeInstrument(2, KezInstrumentType::DigitalProbe);
        mInstrument = std::dynamic_pointer_cast<KezLogicAnalyzerInstrument>(mDevice->GetInstrument(id));
        // A failed assertion here makes gtest skip the test body, so the tests use mInstrument
        // without a null check.
        ASSERT_TRUE(mInstrument);
        // The start time is stored before the clock function is installed, because that function
        // reads it. With the offset still 0, time stands at mT0.
        mT0 = Graph::Now();
        mInstrument->SetNowFunction([this] {
            std::lock_guard lock(mClockMutex);
            return mT0 + mOffsetSeconds;
        });
    }
    void SetTime(double seconds)
    {
        // The lock pairs with the one in the clock function, so the offset can change while the
        // instrument asks for the time on another thread.
        std::lock_guard lock(mClockMutex);
        mOffsetSeconds = seconds;
    }
    void WaitApplied(uint64_t id)
    {
        // Polls for exactly this id, not for one at least as high. An id that a newer
        // configuration has already replaced runs into the ten-second limit, so tests wait for the
        // last id they queued.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (mInstrument->GetAppliedConfigurationId() != id && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(mInstrument->GetAppliedConfigurationId(), id);
    }

    LogicAnalyzerInjected mSetup;
    std::shared_ptr<KezDevice> mDevice;
    std::shared_ptr<KezLogicAnalyzerInstrument> mInstrument;
    std::mutex mClockMutex;
    Graph::GraphTime mT0;
    double mOffsetSeconds = 0;
};

TEST_F(KezLogicAnalyzerSimulated, EnabledChannelProducesClockBlocksOfAtMostTwoSeconds)
{
    EXPECT_EQ(mInstrument->GetType(), KezInstrumentType::DigitalProbe);
    EXPECT_FALSE(mInstrument->HasError());
    // The collector is attached before the channel is enabled, so the first block, the one marked
    // as start, cannot be missed.
    MessageCollector collector;
    collector.Attach(*mInstrument);

    DigitalProbeConfiguration configuration;
    configuration.mChannels[1].mEnabled = true;
    const uint64_t id = mInstrument->Configure(configuration);
    EXPECT_EQ(id, 2u);  // the default configuration of construction was 1
    WaitApplied(id);

    SetTime(0.001);
    // Waiting for the first block keeps the two time steps apart. Jumping straight to 5.001 would
    // leave one gap to split and give other sizes than the expected ones.
    ASSERT_TRUE(collector.WaitForCount(1));
    SetTime(5.001);  // a five-second gap: two, two, then one second
    ASSERT_TRUE(collector.WaitForCount(4));
    // The wait is real time while the instrument's clock stands still. A surplus block would
    // arrive here and make the count five.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));  // nothing more without time passing
    const auto messages = collector.Messages();
    ASSERT_EQ(messages.size(), 4u);
    const double rate = mDevice->GetDeviceConstants()->mSmartCableSampleRateHz;
    const auto r = static_cast<int64_t>(rate);
    // Sizes in samples, with r samples a second: the first millisecond gives r / 1000, and the
    // five seconds up to 5.001 split into 2r, 2r and r.
    const std::vector<int64_t> expected{r / 1000, 2 * r, 2 * r, r};
    // Samples in the blocks before the current one. At i = 2 it holds r / 1000 + 2r, the offset at
    // which the reference clock block must begin.
    int64_t produced = 0;
    for (size_t i = 0; i < messages.size(); ++i)
    {
        const auto& m = messages[i];
        EXPECT_EQ(m.mId, id);
        EXPECT_EQ(m.mChannel, 1);
        EXPECT_EQ(m.mIsStart, i == 0);
        EXPECT_FALSE(m.mStartFlag);
        EXPECT_EQ(m.mSamplingConfiguration.mSampleRate, rate);
        EXPECT_EQ(m.mSamplingConfiguration.mStartTime, mT0);
        EXPECT_EQ(m.mData->GetSampleCount(), expected[i]) << i;
        // The clock continues from the last block: the levels at the block's start agree.
        const auto reference =
            FastSimulatedClockBlock(mT0.GetDifferenceSamples(mDevice->GetOriginTime(), rate) + produced, 4096, rate);
        EXPECT_EQ(m.mData->GetBitState(0), reference->GetBitState(0)) << i;
        produced += expected[i];
    }
    collector.Detach();
}

TEST_F(KezLogicAnalyzerSimulated, LatestConfigurationWinsAndDisabledChannelStops)
{
    // Configuration b leaves its channels at their defaults, so replacing a with b turns channel 0
    // off again.
    DigitalProbeConfiguration a, b;
    a.mChannels[0].mEnabled = true;
    b.mThresholdVolts = 1.8;
    const uint64_t first = mInstrument->Configure(a);
    const uint64_t second = mInstrument->Configure(b);
    EXPECT_EQ(second, first + 1);
    // It does not matter whether the first configuration was ever applied: going from 1 to 2 to 3
    // and going straight from 1 to 3 both end this wait.
    WaitApplied(second);
    EXPECT_EQ(std::get<DigitalProbeConfiguration>(mInstrument->GetConfiguration()).mThresholdVolts, 1.8);

    MessageCollector collector;
    collector.Attach(*mInstrument);
    // Half a second of simulated time would yield a block if channel 0 were still on. The real
    // sleep gives the instrument the chance to send it.
    SetTime(0.5);
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    EXPECT_TRUE(collector.Messages().empty());
    collector.Detach();
}

TEST_F(KezLogicAnalyzerSimulated, WrongKindIsRefused)
{
    EXPECT_THROW(mInstrument->Configure(DiffDigitalProbeConfiguration{}), std::invalid_argument);
    const uint8_t diffId = mDevice->AddFakeInstrument(3, KezInstrumentType::DiffDigitalProbe);
    auto diff = std::dynamic_pointer_cast<KezLogicAnalyzerInstrument>(mDevice->GetInstrument(diffId));
    ASSERT_TRUE(diff);
    EXPECT_EQ(diff->GetType(), KezInstrumentType::DiffDigitalProbe);
    EXPECT_THROW(diff->Configure(DigitalProbeConfiguration{}), std::invalid_argument);
    // The refused call must leave the old configuration in place, still of the instrument's own
    // kind.
    EXPECT_TRUE(std::holds_alternative<DiffDigitalProbeConfiguration>(diff->GetConfiguration()));
}

// A cable the instrument cannot be is a programming error of its maker; each logs its
// condition as written.
TEST(KezLogicAnalyzerDeathTest, ContractsLogTheirConditions)
{
    // The texts are regular expressions, hence the escaped dots and bars. The first cable has a
    // valid type but a port equal to the maximum count, one past the last valid port. The second
    // has the valid port 0 and a type value that is neither probe kind.
    const struct
    {
        SmartCableMetadata cable;
        const char* text;
    } cases[] = {
        {{KezConstants::MaxSmartCablePortCount, 0, SmartCableType::DigitalProbe, {}},
         "Assert: Invalid port number : mMetadata\\.mPortNumber >= 0 && "
         "mMetadata\\.mPortNumber < KezConstants::MaxSmartCablePortCount\n"},
        {{0, 0, static_cast<SmartCableType>(2), {}},
         "Assert: metadata\\.mType == SmartCableType::DigitalProbe \\|\\| "
         "metadata\\.mType == SmartCableType::DiffDigitalProbe\n"},
    };
    // The device is built inside the statement that is expected to die, so each case starts from
    // its own injector and device.
    for (const auto& t : cases)
        ZELKOR_EXPECT_DEATH(
            {
                LogicAnalyzerInjected setup;
                auto device = std::make_shared<KezDevice>(setup.injector, DeviceId{1, DeviceType::Kez});
                CreateKezLogicAnalyzerInstrument(setup.injector, device.get(), t.cable);
            },
            t.text);
}

}  // namespace
}  // namespace Zelkor::Testing
