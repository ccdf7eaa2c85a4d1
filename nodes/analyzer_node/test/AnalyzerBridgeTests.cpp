/*
 * Checks how a plug-in and the host's DeviceCollection work together by making the calls a host
 * would make on a scripted Analyzer2. Before Init the plug-in answers from fixed values; Init
 * connects it to the collection, and from then on rate, trigger, channel data, results and
 * progress go through the collection, the last two reaching the mocked callbacks. Everything runs
 * on the test's own thread: the worker entry is called directly, and a stop is requested before it
 * starts.
 */
#include "Analyzer/Analyzer.h"
#include "Analyzer/AnalyzerChannelData.h"
#include "Analyzer/DeviceCollection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>

namespace Zelkor::Testing {
namespace {

using ::testing::_;

// The fixture wraps this in a StrictMock, so a callback without a matching EXPECT_CALL fails the
// test. That is how calls that must be dropped are checked.
class RecordingCallbacks : public DeviceCollection::Callbacks
{
public:
    MOCK_METHOD(void, OnSetResults, (AnalyzerResults*), (override));
    MOCK_METHOD(void, OnReportProgress, (std::uint64_t), (override));
};

// A plug-in whose body the test chooses.
class ScriptedAnalyzer : public Analyzer2
{
public:
    ~ScriptedAnalyzer() override = default;
    void WorkerThread() override
    {
        // Calling an empty std::function throws std::bad_function_call, so an analyzer without a
        // body simply returns from its worker.
        if (mBody)
            mBody(*this);
    }
    std::uint32_t GenerateSimulationData(std::uint64_t, std::uint32_t, SimulationChannelDescriptor**) override
    {
        return 0;
    }
    std::uint32_t GetMinimumSampleRateHz() override { return 1; }
    const char* GetAnalyzerName() const override { return "Scripted"; }
    bool NeedsRerun() override { return false; }

    std::function<void(ScriptedAnalyzer&)> mBody;
};

// A channel source that counts how often it was destroyed.
class CountingChannelData : public ChannelData
{
public:
    std::uint32_t Advance(std::uint32_t) override { return 0; }
    std::uint32_t AdvanceToAbsPosition(std::uint64_t) override { return 0; }
    void AdvanceToNextEdge() override {}
    bool DoMoreTransitionsExistInCurrentData() override { return false; }
    BitState GetBitState() override { return BitState::Low; }
    std::uint64_t GetMinimumPulseWidthSoFar() override { return 0; }
    std::uint64_t GetSampleNumber() override { return 0; }
    std::uint64_t GetSampleOfNextEdge() override { return 0; }
    void TrackMinimumPulseWidth() override {}
    bool WouldAdvancingCauseTransition(std::uint32_t) override { return false; }
    bool WouldAdvancingToAbsPositionCauseTransition(std::uint64_t) override { return false; }
    std::uint64_t GetSampleOffset() override { return 0; }
};

// Members are destroyed in reverse order: the analyzer goes before the collection it was connected
// to, and the collection before the callbacks it points at. Keep the declarations in this order.
class AnalyzerBridge : public ::testing::Test
{
protected:
    ::testing::StrictMock<RecordingCallbacks> mCallbacks;
    DeviceCollection mCollection{&mCallbacks};
    CountingChannelData mSource3;
    ScriptedAnalyzer mAnalyzer;
};

TEST_F(AnalyzerBridge, BeforeInitQueriesAnswerFixedValues)
{
    Channel channel(0, 3);
    EXPECT_EQ(mAnalyzer.GetSampleRate(), 1u);
    EXPECT_EQ(mAnalyzer.GetTriggerSample(), 0u);
    EXPECT_EQ(mAnalyzer.GetSimulationSampleRate(), 1u);
    EXPECT_EQ(mAnalyzer.GetAnalyzerSettings(), nullptr);
    EXPECT_EQ(mAnalyzer.GetAnalyzerChannelData(channel), nullptr);
    // Any non-null address will do, since it is never dereferenced. It starts non-null so that the
    // null found afterwards proves the getter wrote to it even while returning false.
    AnalyzerResults* results = reinterpret_cast<AnalyzerResults*>(&mCollection);
    EXPECT_FALSE(mAnalyzer.GetAnalyzerResults(&results));
    EXPECT_EQ(results, nullptr);
    mAnalyzer.ReportProgress(5);  // dropped: the strict mock sees nothing
}

TEST_F(AnalyzerBridge, SimulationSampleRateKeepsTheLow32Bits)
{
    // The argument is 21486836480. The 5 lies above bit 31 and is lost, which leaves 12000000 as
    // the simulation rate.
    EXPECT_TRUE(mAnalyzer.DoesAnalyzerUseDevice(5ull * (1ull << 32) + 12000000));
    EXPECT_EQ(mAnalyzer.GetSimulationSampleRate(), 12000000u);
}

TEST_F(AnalyzerBridge, AfterInitQueriesReachTheCollection)
{
    mCollection.SetSampleRate(24000000);
    mCollection.SetTriggerSample(77);
    mAnalyzer.Init(&mCollection, nullptr, nullptr);
    EXPECT_EQ(mAnalyzer.GetSampleRate(), 24000000u);
    EXPECT_EQ(mAnalyzer.GetTriggerSample(), 77u);
    EXPECT_CALL(mCallbacks, OnReportProgress(123));
    mAnalyzer.ReportProgress(123);
}

TEST_F(AnalyzerBridge, UseFrameV2ReachesTheCollectionAtInitOrAtOnce)
{
    mAnalyzer.UseFrameV2();
    // Nothing is connected yet, so the analyzer has to remember the request until Init passes it
    // on.
    EXPECT_FALSE(mCollection.GetUseFrameV2());
    mAnalyzer.Init(&mCollection, nullptr, nullptr);
    EXPECT_TRUE(mCollection.GetUseFrameV2());

    // Now the reverse order, with Init first. A fresh collection is needed because the flag cannot
    // be cleared once set.
    DeviceCollection second(&mCallbacks);
    ScriptedAnalyzer other;
    other.Init(&second, nullptr, nullptr);
    EXPECT_FALSE(second.GetUseFrameV2());
    other.UseFrameV2();
    EXPECT_TRUE(second.GetUseFrameV2());
}

TEST_F(AnalyzerBridge, ResultsAttachedBeforeInitAreDropped)
{
    auto* results = reinterpret_cast<AnalyzerResults*>(&mSource3);  // never dereferenced
    // No EXPECT_CALL is active here, so the strict mock would report this call if it reached the
    // collection.
    mAnalyzer.SetAnalyzerResults(results);
    mAnalyzer.Init(&mCollection, nullptr, nullptr);
    AnalyzerResults* out = nullptr;
    EXPECT_FALSE(mAnalyzer.GetAnalyzerResults(&out));

    // The same pointer attached after Init both notifies the host and can be fetched again.
    EXPECT_CALL(mCallbacks, OnSetResults(results));
    mAnalyzer.SetAnalyzerResults(results);
    EXPECT_TRUE(mAnalyzer.GetAnalyzerResults(&out));
    EXPECT_EQ(out, results);
}

TEST_F(AnalyzerBridge, ChannelLookupUsesTheIndexOnlyAndChecksTypeAndPresence)
{
    mCollection.SetChannelData(3, std::make_unique<AnalyzerChannelData>(&mSource3));
    mAnalyzer.Init(&mCollection, nullptr, nullptr);
    // SetChannelData took only index 3, so device 7 and device 0 must both find the same entry.
    Channel anyDevice(7, 3);
    AnalyzerChannelData* data = mAnalyzer.GetAnalyzerChannelData(anyDevice);
    ASSERT_NE(data, nullptr);
    Channel sameIndex(0, 3);
    EXPECT_EQ(mAnalyzer.GetAnalyzerChannelData(sameIndex), data);

    Channel missing(7, 4);
    // A try block is used instead of EXPECT_THROW because the message is compared as well as the
    // type.
    try
    {
        mAnalyzer.GetAnalyzerChannelData(missing);
        FAIL() << "no throw";
    }
    catch (const std::runtime_error& error)
    {
        EXPECT_STREQ(error.what(), "GetChannelData called for a channel for which we don't have a channel data");
    }
    // Index 3 does have an entry, so only the data type can cause this exception.
    Channel notDigital(7, 3, static_cast<ChannelDataType>(0));
    try
    {
        mAnalyzer.GetAnalyzerChannelData(notDigital);
        FAIL() << "no throw";
    }
    catch (const std::runtime_error& error)
    {
        EXPECT_STREQ(error.what(), "invalid channel for GetChannelData. must be digital");
    }
}

TEST_F(AnalyzerBridge, ReplacingChannelDataLeavesTheHostSourceUsable)
{
    mCollection.SetChannelData(3, std::make_unique<AnalyzerChannelData>(&mSource3));
    // The second call destroys the first wrapper and ClearChannelData destroys the second, while
    // both point at the same source. The source is a fixture member, so a wrapper that deleted it
    // would free memory that never came from new.
    mCollection.SetChannelData(3, std::make_unique<AnalyzerChannelData>(&mSource3));
    mCollection.ClearChannelData();
    EXPECT_EQ(mSource3.GetSampleOffset(), 0u);
}

TEST(DeviceCollection, NullCallbacksAreRefused)
{
    try
    {
        DeviceCollection collection(nullptr);
        FAIL() << "no throw";
    }
    catch (const std::runtime_error& error)
    {
        EXPECT_STREQ(error.what(), "Callbacks must be specified");
    }
}

TEST_F(AnalyzerBridge, StopBeforeTheWorkerEndsItAtTheFirstCheck)
{
    // The body loops without an end, so the exception thrown by CheckIfThreadShouldExit is its
    // only way out. A count of 0 shows that the very first check threw.
    int checksPassed = 0;
    mAnalyzer.mBody = [&](ScriptedAnalyzer& self) {
        for (;;)
        {
            self.CheckIfThreadShouldExit();
            ++checksPassed;
        }
    };
    mAnalyzer.Init(&mCollection, nullptr, nullptr);
    mAnalyzer.StopWorkerThread();
    EXPECT_NO_THROW(mAnalyzer.InitialWorkerThread());
    EXPECT_EQ(checksPassed, 0);
    // The request outlives the worker: a later check on the same analyzer still throws until Init
    // is called again.
    EXPECT_THROW(mAnalyzer.CheckIfThreadShouldExit(), DeviceCollection::WorkerThreadExitException);
    // Init clears the request; a stop before Init is lost.
    mAnalyzer.Init(&mCollection, nullptr, nullptr);
    EXPECT_NO_THROW(mAnalyzer.CheckIfThreadShouldExit());
    // KillThread leaves the same kind of stop request behind as StopWorkerThread.
    mAnalyzer.KillThread();
    EXPECT_THROW(mAnalyzer.CheckIfThreadShouldExit(), DeviceCollection::WorkerThreadExitException);
}

TEST_F(AnalyzerBridge, OtherExceptionsLeaveTheWorkerEntry)
{
    // The worker entry absorbs only the exit exception. An error from the decoder itself passes
    // through to whoever called InitialWorkerThread.
    mAnalyzer.mBody = [](ScriptedAnalyzer&) { throw std::logic_error("decoder bug"); };
    mAnalyzer.Init(&mCollection, nullptr, nullptr);
    EXPECT_THROW(mAnalyzer.InitialWorkerThread(), std::logic_error);
}

}  // namespace
}  // namespace Zelkor::Testing
