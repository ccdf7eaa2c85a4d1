// The logic analyzer on the emulated instrument's cables, through the real device and its
// instrument factory: identity record, port colours, threshold DAC codes per board revision
// and only on change, the cables' known signals arriving as published runs, and a cable
// unplugged while the others stream.
#include "kez_device/instruments/testing/KezLogicAnalyzerTestSupport.h"

#include "kez_device/testing/EmulatedKezFixture.h"

#include <gtest/gtest.h>

#include <thread>

namespace Zelkor::Testing {
namespace {

using namespace std::chrono_literals;

// The signal's runs over one period, adjacent equal levels merged.
std::vector<DigitalRun> SignalRuns(const EmulatedDigitalSignal& signal)
{
    // The signal lists lengths alone; the level of each follows from its place, starting at
    // initialLevel and flipping after each entry. RunsFollowSignal compares level and length
    // together, so both are written out here.
    std::vector<DigitalRun> runs;
    bool level = signal.initialLevel;
    for (uint64_t n : signal.runs)
    {
        if (!runs.empty() && runs.back().level == level)
            runs.back().length += static_cast<int64_t>(n);
        else
            runs.push_back({level, static_cast<int64_t>(n)});
        level = !level;
    }
    return runs;
}

// True when the received runs, without the first and last (cut by the stream's ends),
// follow the signal's period from some phase on.
::testing::AssertionResult RunsFollowSignal(const std::vector<DigitalRun>& received,
                                            const EmulatedDigitalSignal& signal)
{
    const auto period = SignalRuns(signal);
    // Leaving out the first and last run needs at least three to have anything to compare. It also
    // makes received[1] in the failure text below a valid access.
    if (received.size() < 3)
        return ::testing::AssertionFailure() << "only " << received.size() << " runs";
    // The stream may begin anywhere in the signal, so each run of the period is tried as the
    // partner of received[1]. With four runs per period and phase 3, received[1] is compared with
    // period[3] and received[2] with period[0]. The inner loop stops at the first difference.
    for (size_t phase = 0; phase < period.size(); ++phase)
    {
        bool all = true;
        for (size_t i = 1; i + 1 < received.size() && all; ++i)
            all = received[i] == period[(phase + i - 1) % period.size()];
        if (all)
            return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "runs do not follow the signal; first received: " << received[1].level
                                         << "x" << received[1].length;
}

// Runs the real device code against an emulated instrument. Start brings the device to ready,
// Cable fetches the instrument of a port, and the tests then compare what the driver reports with
// the registers and signals of the emulation.
class EmulatedLogicAnalyzer : public ::testing::Test
{
public:
    // The connection history is static and would otherwise carry over from the previous test in
    // this process.
    void SetUp() override { KezDevice::ResetConnectionHistory(); }
    void TearDown() override
    {
        // The cable instruments are released before the device they belong to. The bench, which
        // holds the emulated side, stays until the fixture itself is destroyed.
        mInstruments.clear();
        mDevice.reset();
    }

    // Callers wrap this in ASSERT_NO_FATAL_FAILURE because a failed ASSERT leaves just this
    // function; the test would go on with a null or unready device.
    void Start(EmulatedKezOptions options)
    {
        mBench = std::make_unique<EmulatedKezFixture>(std::move(options));
        std::shared_ptr<UsbDevice> usb(mBench->Open().release());
        auto result = HandleUsbDeviceConnectionForKezDevice(mSetup.injector, usb);
        if (std::holds_alternative<DeviceReenumerationExpected>(result))
        {
            // This answer means that the device will return as a new USB device, so it is opened
            // and connected a second time. The old handle is dropped first, since the assignment
            // below would open the new one while still holding it. A second request to
            // re-enumerate fails the assertion.
            usb.reset();
            usb = std::shared_ptr<UsbDevice>(mBench->Open().release());
            result = HandleUsbDeviceConnectionForKezDevice(mSetup.injector, usb);
        }
        ASSERT_TRUE(std::holds_alternative<DeviceConnected>(result));
        mDevice = std::dynamic_pointer_cast<KezDevice>(std::get<DeviceConnected>(result).device);
        mDevice->Initialize();
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!std::holds_alternative<DSReady>(mDevice->GetState()) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(2ms);
        ASSERT_TRUE(std::holds_alternative<DSReady>(mDevice->GetState())) << ToString(mDevice->GetState());
    }
    std::shared_ptr<KezLogicAnalyzerInstrument> Cable(int port)
    {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline)
        {
            // The instrument of port n sits in slot n + 1, so port 1 is slot 2. The slot fills
            // some time after the device is ready, hence the polling; after 10 seconds the caller
            // gets null and has to check for it.
            if (const auto slot = mDevice->GetInstruments()[port + 1])
            {
                auto la = std::dynamic_pointer_cast<KezLogicAnalyzerInstrument>(mDevice->GetInstrument(slot->id));
                // Keeps the instrument alive after the test's own pointer is gone, so that
                // TearDown decides when it is released.
                mInstruments.push_back(la);
                return la;
            }
            std::this_thread::sleep_for(2ms);
        }
        return nullptr;
    }
    static void WaitApplied(KezLogicAnalyzerInstrument& la, uint64_t id)
    {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        // Compares with "less than" so that a newer configuration also ends the wait. An error
        // ends it early, and a timeout is silent, so callers check the result themselves.
        while (la.GetAppliedConfigurationId() < id && !la.HasError() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
    }
    // A failed application counts as handled before its error is set: wait for the error.
    static bool WaitError(KezLogicAnalyzerInstrument& la)
    {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!la.HasError() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        return la.HasError();
    }
    // Reads the register from the emulated cable, not through the driver, so it shows what really
    // arrived there.
    uint32_t Dac(int port) const { return mBench->Kez()->CableRegister(port, SmartCableRegisters::DacCode); }

    LogicAnalyzerInjected mSetup;
    std::unique_ptr<EmulatedKezFixture> mBench;
    std::shared_ptr<KezDevice> mDevice;
    std::vector<std::shared_ptr<KezLogicAnalyzerInstrument>> mInstruments;
};

EmulatedKezOptions TwoCables(const std::string& secondRevision)
{
    EmulatedKezOptions options;
    options.cables[1] = PluggedCable();
    // Port 0 keeps the default cable, which the tests find to be revision 0B; just port 1 takes
    // the given revision.
    options.cables[1].record.revision = secondRevision;
    return options;
}

TEST_F(EmulatedLogicAnalyzer, IdentityColoursAndThresholdCodes)
{
    ASSERT_NO_FATAL_FAILURE(Start(TwoCables("0A")));
    auto rev0B = Cable(0);
    auto rev0A = Cable(1);
    ASSERT_TRUE(rev0B && rev0A);
    ASSERT_FALSE(rev0B->HasError()) << rev0B->GetError()->message;
    ASSERT_TRUE(rev0B->GetCableMetadata());
    EXPECT_EQ(rev0B->GetCableMetadata()->boardRevision, KezLaSmartCableBoardRevision::Rev0B);
    EXPECT_EQ(rev0A->GetCableMetadata()->boardRevision, KezLaSmartCableBoardRevision::Rev0A);
    // Both colour registers of a cable hold the colour of its port, and port 1 has a different one
    // from port 0.
    EXPECT_EQ(mBench->Kez()->CableRegister(0, SmartCableRegisters::LedColorA), 0x002CFFu);
    EXPECT_EQ(mBench->Kez()->CableRegister(0, SmartCableRegisters::LedColorB), 0x002CFFu);
    EXPECT_EQ(mBench->Kez()->CableRegister(1, SmartCableRegisters::LedColorA), 0x008000u);

    // The default configuration (1.2 V) applied at construction.
    WaitApplied(*rev0B, 1);
    WaitApplied(*rev0A, 1);
    // The two revisions need different codes for the same threshold: about 1241 per volt on 0B and
    // 247 per volt on 0A. The codes for 1.8 V below keep the same ratios.
    EXPECT_EQ(Dac(0), 1489u);
    EXPECT_EQ(Dac(1), 296u);

    DigitalProbeConfiguration high;
    high.mThresholdVolts = 1.8;
    WaitApplied(*rev0B, rev0B->Configure(high));
    WaitApplied(*rev0A, rev0A->Configure(high));
    EXPECT_EQ(Dac(0), 2233u);
    EXPECT_EQ(Dac(1), 444u);

    // The same threshold again does not touch the DAC; another one does.
    rev0B->WithHardwareInterface(
        [](KezLogicAnalyzerDeviceInterface& cable) { cable.WriteRegister(SmartCableRegisters::DacCode, 77u); });
    high.mChannels[0].mEnabled = true;
    WaitApplied(*rev0B, rev0B->Configure(high));
    EXPECT_EQ(Dac(0), 77u);
    high.mThresholdVolts = 5;  // clamped to the pod's 3.1 V
    WaitApplied(*rev0B, rev0B->Configure(high));
    // 3.1 V at about 1241 codes per volt; 5 V unclamped would be near 6200.
    EXPECT_EQ(Dac(0), 3846u);
    EXPECT_FALSE(rev0B->HasError());

    // A threshold that is no number is refused before the cable is touched.
    high.mThresholdVolts = std::nan("");
    rev0B->Configure(high);
    // WaitApplied could return before the error is set, so the error itself is awaited.
    ASSERT_TRUE(WaitError(*rev0B));
    EXPECT_EQ(rev0B->GetError()->code, 1);
    EXPECT_TRUE(rev0B->GetError()->message.starts_with("Error while updating configuration: Threshold"))
        << rev0B->GetError()->message;
    // Still the code for 3.1 V, so the refused value did not reach the DAC.
    EXPECT_EQ(Dac(0), 3846u);
    EXPECT_FALSE(rev0A->HasError());
}

TEST_F(EmulatedLogicAnalyzer, KnownSignalsArriveAsPublishedRuns)
{
    ASSERT_NO_FATAL_FAILURE(Start(EmulatedKezOptions{}));
    auto la = Cable(0);
    ASSERT_TRUE(la);
    MessageCollector collector;
    // Attached before Configure so that the start messages of the new configuration are not
    // missed; the loop below expects them first.
    collector.Attach(*la);
    DigitalProbeConfiguration all;
    for (auto& channel : all.mChannels)
        channel.mEnabled = true;
    const uint64_t id = la->Configure(all);
    // Enough data that every channel shows several periods of its signal (UART: 90,000 samples).
    std::array<int64_t, 4> samples{};
    // Messages of the default configuration may still arrive, so samples are counted under the new
    // id alone. The wait ends when the slowest channel has passed 400,000 samples, more than four
    // periods of the longest signal.
    ASSERT_TRUE(collector.WaitFor([id, &samples](const KezDigitalMessage& m) {
        if (m.mId == id)
            samples[m.mChannel] += m.mData->GetSampleCount();
        return std::all_of(samples.begin(), samples.end(), [](int64_t n) { return n > 400'000; });
    }));
    // Detaching first keeps the collection from growing while it is examined.
    collector.Detach();
    const auto messages = collector.Messages();
    const auto signals = DefaultEmulatedSignals();
    for (int channel = 0; channel < 4; ++channel)
    {
        std::vector<DigitalRun> runs;
        bool started = false;
        for (const auto& m : messages)
        {
            if (m.mId != id || m.mChannel != channel)
                continue;
            // Just the first message of the channel has to carry the start; later ones are
            // continuations and are not checked for it.
            if (!started)
            {
                EXPECT_TRUE(m.mIsStart) << channel;
            }
            started = true;
            EXPECT_EQ(m.mSamplingConfiguration.mSampleRate, 1e9);
            // Runs from successive messages go into one list, so the comparison also covers the
            // joints between messages.
            AppendRuns(*m.mData, runs);
            // Enough runs for a clear match, and it bounds the work of trying each phase. Stopping
            // here may cut the last run short, which is harmless as RunsFollowSignal leaves the
            // last run out.
            if (runs.size() > 4000)
                break;
        }
        EXPECT_TRUE(RunsFollowSignal(runs, signals.cable[channel])) << "channel " << channel;
    }
    EXPECT_FALSE(la->HasError());
}

TEST_F(EmulatedLogicAnalyzer, UnpluggedCableEndsInErrorWhileTheOtherStreams)
{
    ASSERT_NO_FATAL_FAILURE(Start(TwoCables("0B")));
    auto staying = Cable(0);
    auto leaving = Cable(1);
    ASSERT_TRUE(staying && leaving);
    MessageCollector stayingMessages;
    stayingMessages.Attach(*staying);
    DigitalProbeConfiguration clock;
    clock.mChannels[0].mEnabled = true;
    const uint64_t id = staying->Configure(clock);
    // The first configuration must be through before the cable is pulled, so that the error
    // expected later can come just from the one sent afterwards.
    WaitApplied(*leaving, leaving->Configure(clock));
    ASSERT_TRUE(stayingMessages.WaitFor([id](const KezDigitalMessage& m) { return m.mId == id; }));

    mBench->Kez()->SetCable(1, std::nullopt);
    // Waits for the poll that makes the device notice the missing cable; the loop below then
    // allows time for the slot to empty.
    mDevice->RequestInstrumentPoll().get();  // as the firmware's plug event does
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (mDevice->GetInstruments()[2] && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(2ms);
    EXPECT_FALSE(mDevice->GetInstruments()[2]);

    // The instrument still held by its user cannot reach its cable any more.
    clock.mThresholdVolts = 2.0;
    leaving->Configure(clock);
    ASSERT_TRUE(WaitError(*leaving));
    EXPECT_EQ(leaving->GetError()->code, 1);
    EXPECT_TRUE(leaving->GetError()->message.starts_with("Error while updating configuration: "))
        << leaving->GetError()->message;

    // The count is read at this moment, so three further messages have to arrive after the other
    // cable has failed.
    EXPECT_TRUE(stayingMessages.WaitForCount(stayingMessages.Count() + 3));
    stayingMessages.Detach();
    EXPECT_FALSE(staying->HasError());
    // Losing one cable ends that instrument alone; the device stays ready.
    EXPECT_TRUE(std::holds_alternative<DSReady>(mDevice->GetState()));
}

}  // namespace
}  // namespace Zelkor::Testing
