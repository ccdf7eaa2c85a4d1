// A test's look at what a running session stores (HoldingOnceStored) ends however far the store
// has fallen behind its stream: the intake waits while the look is pending, so that the queue
// drains. A stream that outpaces the store never leaves the queue empty, and an end-to-end test
// that looked at it on a busy machine waited until its time-out.
#include "kez/recorder/DataRecorderSession.h"
#include "kez/recorder/testing/RecordingOptions.h"
#include "kez/recorder/testing/SessionMessages.h"
#include "kez/recorder/testing/StartedSession.h"
#include "waveform_data/testing/WaveformTestData.h"
#include "zelkor_base/testing/WaitUntil.h"

#include "graph_time/GraphTime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace Zelkor::Testing::LookAtWhatIsStored {
namespace {

const Graph::GraphTime kStart(1'700'000'000'000, 0.0);

// Waveforms of 4,096 samples without the device's statistics, one after the other, until told
// to stop (at most kLongest): the store copies each and computes its statistics, while the
// intake only follows their times, so a stream that sends them without a pause outpaces the
// store many times over.
class EndlessStream
{
public:
    static constexpr uint64_t kLongest = 20000;
    static constexpr int64_t kSamples = 4096;
    // Short in time, so that the times of 20,000 of them in a row stay exact enough to follow on.
    static constexpr double kRate = 1e9;
    static constexpr double kWaveformSeconds = static_cast<double>(kSamples) / kRate;

    explicit EndlessStream(DataRecorderSession& session) : mSession(session)
    {
        ChunkRecipe recipe;
        recipe.samples.assign(kSamples, 100);
        recipe.rate = kRate;
        mChunk = MakeChunk(recipe);
        mChunk.mChannel = 0;
        mChunk.mDeviceConfigurationId = kSessionScopeConfiguration;
        mChunk.mRequestId.reset();
        mThread = std::thread([this] { Send(); });
    }
    ~EndlessStream()
    {
        Stop();
        mThread.join();
    }
    EndlessStream(const EndlessStream&) = delete;
    EndlessStream& operator=(const EndlessStream&) = delete;

    uint64_t Sent() const { return mSent.load(); }
    void Stop() { mStop.store(true); }

private:
    void Send()
    {
        for (uint64_t k = 0; k < kLongest && !mStop.load(); ++k)
        {
            auto batch = std::make_shared<Graph::VectorRawWaveformData>();
            Graph::RawWaveformData& chunk = batch->mChunks.emplace_back(mChunk);
            chunk.mWaveformId = k + 1;
            chunk.mStartTime = kStart + kWaveformSeconds * static_cast<double>(k);
            mSession.OnWaveformData(std::move(batch));
            mSent.store(k + 1);
        }
    }

    DataRecorderSession& mSession;
    Graph::RawWaveformData mChunk;
    std::atomic<uint64_t> mSent{0};
    std::atomic<bool> mStop{false};
    std::thread mThread;
};

// The look sees what came before it, stored: the stream waited for it, and is stopped once it
// ended. Without the wait the look ends only once the stream has run out and the store caught up.
TEST(LookAtWhatIsStored, EndsWhileTheStreamOutpacesTheStore)
{
    StartedSession session(
        RecordingOptions({AnalogChannel{0, 0.0, 10.0, ProbeAttenuation::Probe10x}}, TimedCaptureSettings{1000.0}));
    std::vector<DataRecorderSession::ChannelHolding> holding;
    {
        EndlessStream stream(*session);
        ASSERT_TRUE(WaitUntil([&] { return stream.Sent() >= 100; }));
        holding = session->HoldingOnceStored();
        stream.Stop();
    }
    ASSERT_EQ(holding.size(), 1u);
    ASSERT_FALSE(holding[0].mCounted.empty());
    const Graph::GraphTime seenUpTo = holding[0].mCounted.back().mEnd;
    const auto waveforms =
        static_cast<uint64_t>(std::llround(seenUpTo.GetDifferenceSeconds(kStart) / EndlessStream::kWaveformSeconds));
    EXPECT_GE(waveforms, 100u);
    EXPECT_LT(waveforms, EndlessStream::kLongest);
    // What it counts is stored.
    ASSERT_FALSE(holding[0].mStored.empty());
    EXPECT_EQ(holding[0].mStored.back().mEnd, seenUpTo);
    session->FinishProcessing();
}

}  // namespace
}  // namespace Zelkor::Testing::LookAtWhatIsStored
