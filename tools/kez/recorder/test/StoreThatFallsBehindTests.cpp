// A store that falls behind the intake: the session's processing thread is held back by the test
// itself (DataRecorderTimings::mBeforeStoring), not by a busy machine. What waits to be stored
// stays within the queue's bound, the intake waits for room, and nothing it took in is lost.
#include "kez/recorder/DataRecorderSession.h"
#include "kez/recorder/IntakeQueue.h"
#include "kez/recorder/MemoryBudget.h"
#include "kez/recorder/testing/ProcessingGate.h"
#include "kez/recorder/testing/RecordingOptions.h"
#include "kez/recorder/testing/StartedSession.h"

#include "zelkor_base/testing/WaitUntil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace Zelkor::Testing {
namespace {

using Graph::GraphTime;

const GraphTime kFedFrom(1'700'000'000'000, 0.0);

TEST(StoreThatFallsBehind, HoldsTheIntakeAtTheQueuesBoundAndLosesNothing)
{
    ProcessingGate gate;
    DataRecorderTimings timings = CompletionMargin(std::chrono::milliseconds(60'000));
    timings.mMemoryBudgetBytes = 0;  // the queue at its floor
    timings.mBeforeStoring = [&gate] { gate.Pass(); };
    StartedSession session(RecordingOptions({LogicAnalyzerChannel{0, 0, std::nullopt}}, TimedCaptureSettings{100.0}),
                           timings);
    const uint64_t bound = session->Budget().mQueue;
    ASSERT_EQ(bound, MemoryBudget::kQueueFloor);

    // Elements of 64 Ki one-sample runs, together three times the bound.
    const std::vector<int64_t> runs(65536, 1);
    const int64_t samples = static_cast<int64_t>(runs.size());
    gate.Close();
    constexpr int kElements = 1000;
    std::atomic<int> fed{0};
    std::thread feeder([&] {
        for (int i = 0; i < kElements; ++i)
        {
            session.Cable(0, 0, kFedFrom, runs, i == 0);
            ++fed;
        }
    });
    // Fed on, the intake comes to wait for room, or (unbounded) feeds everything.
    EXPECT_TRUE(WaitUntil([&] { return fed == kElements || session->IntakesWaitingForRoom() > 0; }));
    EXPECT_LT(fed.load(), kElements);
    const uint64_t element = session->MostQueuedBytes() / static_cast<uint64_t>(std::max(fed.load(), 1));
    EXPECT_GE(session->QueuedBytes(), bound);
    EXPECT_LE(session->QueuedBytes(), bound + element);

    gate.Open();
    feeder.join();
    session->FinishProcessing();
    EXPECT_LE(session->MostQueuedBytes(), bound + element);
    EXPECT_EQ(session->QueuedBytes(), 0u);
    EXPECT_EQ(session->PortRecorders().at(0).mCollections.at(0).GetReader().GetSampleInterval(),
              (Graph::SampleInterval{0, kElements * samples}));
}

// The intake also goes on once the capture ends while it waits: the store may never come back.
TEST(StoreThatFallsBehind, AnIntakeThatWaitsForRoomReturnsOnceTheRecordingIsFinished)
{
    ProcessingGate gate;
    DataRecorderTimings timings = CompletionMargin(std::chrono::milliseconds(60'000));
    timings.mMemoryBudgetBytes = 0;
    timings.mBeforeStoring = [&gate] { gate.Pass(); };
    StartedSession session(RecordingOptions({LogicAnalyzerChannel{0, 0, std::nullopt}}, TimedCaptureSettings{100.0}),
                           timings);
    gate.Close();
    const std::vector<int64_t> runs(65536, 1);
    std::atomic<bool> fedAll{false};
    std::thread feeder([&] {
        for (int i = 0; i < 1000; ++i)
            session.Cable(0, 0, kFedFrom, runs, i == 0);
        fedAll = true;
    });
    EXPECT_TRUE(WaitUntil([&] { return session->IntakesWaitingForRoom() > 0; }));
    // FinishProcessing closes the intake before it joins the store, which the gate still holds.
    std::thread finisher([&] { session->FinishProcessing(); });
    EXPECT_TRUE(WaitUntil([&] { return fedAll.load(); }));
    gate.Open();
    finisher.join();
    feeder.join();
}

struct QueueCase
{
    const char* mName;
    uint64_t mBound;
    std::vector<int64_t> mSteps;  // positive: queued, negative: stored
    bool mHasRoom;
    bool mLastStoreMadeRoom;
    uint64_t mMostHeld;
};

TEST(IntakeQueue, CountsWhatWaitsAgainstItsBound)
{
    const std::vector<QueueCase> cases{
        {"empty", 10, {}, true, false, 0},
        {"below the bound", 10, {4, 5}, true, false, 9},
        {"at the bound", 10, {4, 6}, false, false, 10},
        {"one message past it", 10, {4, 30}, false, false, 34},
        {"a store that makes room", 10, {4, 6, -6}, true, true, 10},
        {"a store that leaves it full", 10, {4, 30, -4}, false, false, 34},
        {"a store below the bound", 10, {4, -4}, true, false, 4},
        {"a bound of 0 is one byte", 0, {1}, false, false, 1},
    };
    for (const QueueCase& c : cases)
    {
        SCOPED_TRACE(c.mName);
        IntakeQueue queue(c.mBound);
        bool madeRoom = false;
        for (const int64_t step : c.mSteps)
        {
            if (step > 0)
                queue.Queued(static_cast<uint64_t>(step));
            else
                madeRoom = queue.Stored(static_cast<uint64_t>(-step));
        }
        EXPECT_EQ(queue.HasRoom(), c.mHasRoom);
        EXPECT_EQ(madeRoom, c.mLastStoreMadeRoom);
        EXPECT_EQ(queue.MostHeld(), c.mMostHeld);
    }
}

TEST(MemoryBudget, SharesTheBudgetWithinFloorsAndCeilings)
{
    constexpr uint64_t kMiB = MemoryBudget::kMiB;
    struct Case
    {
        uint64_t mTotal;
        uint64_t mDecodeBacklog;
        uint64_t mQueue;
    };
    const std::vector<Case> cases{
        {0, 32 * kMiB, 16 * kMiB},
        {512 * kMiB, 32 * kMiB, 16 * kMiB},
        {4096 * kMiB, 64 * kMiB, 32 * kMiB},
        {6 * 1024 * kMiB, 96 * kMiB, 48 * kMiB},
        {64 * 1024 * kMiB, 128 * kMiB, 64 * kMiB},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.mTotal / kMiB);
        const MemoryBudget budget = MemoryBudget::Of(c.mTotal);
        EXPECT_EQ(budget.mTotal, c.mTotal);
        EXPECT_EQ(budget.mDecodeBacklog, c.mDecodeBacklog);
        EXPECT_EQ(budget.mQueue, c.mQueue);
    }
}

}  // namespace
}  // namespace Zelkor::Testing
