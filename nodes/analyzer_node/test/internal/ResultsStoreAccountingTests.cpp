// The store's memory accounting where an add and a re-sync meet, held there through the
// accounting seam; these tests link the library's objects, where the seam is reachable.

#include "Analyzer/AnalyzerResults.h"
#include "Analyzer/AnalyzerResultsData.h"
#include "analyzer_node/ResultsStoreSeams.h"
#include "analyzer_node/testing/TestResults.h"
#include "zelkor_base/testing/WaitUntil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <thread>

namespace Zelkor::Testing {
namespace {

void AddOneFrame(TestResults& results)
{
    const auto start = static_cast<std::int64_t>(results.GetNumFrames() * 10);
    results.AddFrame(MakeFrame(start, start + 9));
}
void AddOneMarker(TestResults& results)
{
    Channel channel(0, 1);
    results.AddMarker(100, AnalyzerResults::MarkerType::Dot, channel);
}
void AddOneKeyValueFrame(TestResults& results)
{
    FrameV2 frame;
    results.AddFrameV2(frame, "byte", 100, 109);
}
void Resync(TestResults& results) { results.GetAnalyzerResultsData()->ReportMemoryUsageChange(); }
void DiscardTheFirstFrame(TestResults& results) { results.GetAnalyzerResultsData()->DiscardFramesOlderThan(9); }

// One operation meets another, run on the same thread through the accounting seam just
// before the first takes the results mutex to count: whichever way an add and a re-sync
// interleave, each item is counted once, neither lost from the total nor counted twice.
TEST(ResultsStoreAccounting, TheTotalMatchesTheRecountWhereverAnAddAndAResyncMeet)
{
    struct Interleaving
    {
        const char* mName;
        void (*mInterrupted)(TestResults&);
        void (*mInside)(TestResults&);
    };
    const Interleaving interleavings[] = {
        {"a re-sync within a frame's add", AddOneFrame, Resync},
        {"a discard within a marker's add", AddOneMarker, DiscardTheFirstFrame},
        {"a re-sync within a key/value frame's add", AddOneKeyValueFrame, Resync},
        {"a frame added within a re-sync", Resync, AddOneFrame},
        {"a marker added within a discard", DiscardTheFirstFrame, AddOneMarker},
    };
    for (const Interleaving& interleaving : interleavings)
    {
        SCOPED_TRACE(interleaving.mName);
        TestResults results;
        AnalyzerResultsData& store = *results.GetAnalyzerResultsData();
        store.SetSamplingConfiguration({1000.0, AnalyzerTime{}});
        std::int64_t reported = 0;
        store.SetMemoryChangeCallback([&](std::int64_t delta) { reported += delta; });
        for (int i = 0; i < 3; ++i)
            AddOneFrame(results);
        int seamCalls = 0;
        ScopedMemoryAccountingHook hook([&] {
            if (seamCalls++ == 0)
                interleaving.mInside(results);
        });
        interleaving.mInterrupted(results);
        EXPECT_GT(seamCalls, 0);
        EXPECT_EQ(reported, store.GetMemoryBytes());
    }
}

// Set on the thread that discards: the accounting seam holds its re-syncs open.
thread_local bool tHoldsResyncsOpen = false;

// A host adds frames, markers and key/value frames while another thread discards. Each
// re-sync is held open, just before it takes the results mutex, until an add has been
// counted meanwhile: the adds that fall there must still be in the total once both stop.
TEST(ResultsStoreAccounting, TheReportedTotalMatchesTheRecountOnceAddsAndDiscardsStop)
{
    constexpr int kDiscards = 64;
    TestResults results;
    AnalyzerResultsData& store = *results.GetAnalyzerResultsData();
    store.SetSamplingConfiguration({1'000'000.0, AnalyzerTime{}});
    std::int64_t reported = 0;  // the callback runs under the store's results mutex
    store.SetMemoryChangeCallback([&](std::int64_t delta) { reported += delta; });
    std::atomic<std::uint64_t> added{0};
    std::atomic<int> discards{0};
    std::atomic<bool> addsStalled{false};
    ScopedMemoryAccountingHook hook([&] {
        if (!tHoldsResyncsOpen)
            return;
        const std::uint64_t before = added.load();
        if (!WaitUntil([&] { return added.load() > before; }))
            addsStalled = true;
    });

    // Adds until the last discard has returned, so that every held re-sync sees one.
    std::thread adder([&] {
        Channel channel(0, 3);
        for (std::int64_t i = 0; discards.load() < kDiscards; ++i)
        {
            results.AddFrame(MakeFrame(i * 10, i * 10 + 9));
            results.AddMarker(static_cast<std::uint64_t>(i * 10), AnalyzerResults::MarkerType::Dot, channel);
            if (i % 16 == 0)
            {
                FrameV2 keyValue;
                results.AddFrameV2(keyValue, "n", static_cast<std::uint64_t>(i * 10),
                                   static_cast<std::uint64_t>(i * 10 + 9));
            }
            added.fetch_add(1);
        }
    });
    std::thread discarder([&] {
        tHoldsResyncsOpen = true;
        for (int k = 0; k < kDiscards; ++k)
        {
            const auto count = static_cast<std::int64_t>(store.GetNumFrames());
            store.DiscardFramesOlderThan(static_cast<std::uint64_t>(std::max<std::int64_t>(count * 10 - 100, 0)));
            discards.fetch_add(1);
        }
    });
    adder.join();
    discarder.join();

    EXPECT_FALSE(addsStalled.load());
    EXPECT_GT(added.load(), static_cast<std::uint64_t>(kDiscards));
    EXPECT_EQ(reported, store.GetMemoryBytes());
}

}  // namespace
}  // namespace Zelkor::Testing
