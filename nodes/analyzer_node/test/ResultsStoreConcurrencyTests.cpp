// One plug-in thread adds while a host thread queries, reads and discards: the store must
// stay consistent (and clean under ThreadSanitizer).

#include "Analyzer/AnalyzerResults.h"
#include "Analyzer/AnalyzerResultsData.h"
#include "Analyzer/AnalyzerResultsHost.h"
#include "analyzer_node/testing/TestResults.h"
#include "zelkor_base/testing/WaitUntil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <thread>

namespace Zelkor::Testing {
namespace {

TEST(ResultsStoreConcurrency, APluginThreadAddsWhileTheHostReadsAndDiscards)
{
    constexpr std::int64_t kFrames = 20000;
    TestResults results;
    AnalyzerResultsData& store = *results.GetAnalyzerResultsData();
    store.SetSamplingConfiguration({1'000'000.0, AnalyzerTime{}});
    std::atomic<std::int64_t> memory{0};
    std::atomic<std::int64_t> progress{0};
    std::atomic<bool> progressNotAFramesEnd{false};
    store.SetMemoryChangeCallback([&](std::int64_t delta) { memory += delta; });
    store.SetReportProgressCallback([&](std::int64_t sample) {
        progress = sample;
        if (sample % 10 != 9)
            progressNotAFramesEnd = true;
    });
    std::atomic<bool> done{false};

    std::thread plugin([&] {
        Channel channel(0, 5);
        for (std::int64_t i = 0; i < kFrames; ++i)
        {
            Frame frame;
            frame.mStartSample = i * 10;
            frame.mEndSample = i * 10 + 9;
            frame.mData1 = static_cast<std::uint64_t>(i);
            results.AddFrame(frame);
            results.AddMarker(static_cast<std::uint64_t>(i * 10), AnalyzerResults::MarkerType::Dot, channel);
            if (i % 16 == 0)
            {
                FrameV2 keyValue;
                keyValue.AddInteger("i", i);
                results.AddFrameV2(keyValue, "n", static_cast<std::uint64_t>(i * 10),
                                   static_cast<std::uint64_t>(i * 10 + 9));
                results.CommitResults();
            }
        }
        done = true;
    });

    std::thread host([&] {
        Channel channel(0, 5);
        std::uint64_t checks = 0;
        while (!done || checks == 0)
        {
            const std::uint64_t count = store.GetNumFrames();
            if (count == 0)
                continue;
            // Frames in a reader's window stay readable and hold what was added.
            const auto reader = store.GetFrames().GetReader();
            for (std::uint64_t i = reader.GetBeginIndex(); i < reader.GetEndIndex(); i += 97)
                ASSERT_EQ(reader.GetFrame(i).mData1, i);
            const auto keyValues = store.GetFramesV2().GetReader();
            for (std::uint64_t i = keyValues.GetBeginIndex(); i < keyValues.GetEndIndex(); i += 13)
                ASSERT_EQ(keyValues.GetEntries(i).at(0).mInteger, static_cast<std::int64_t>(i * 16));
            std::uint64_t first = 0;
            std::uint64_t last = 0;
            const auto newest = static_cast<std::int64_t>(count - 1);
            if (store.GetFramesInRange(newest * 10, newest * 10 + 5, &first, &last))
            {
                ASSERT_EQ(first, count - 1);
            }
            store.GetMarkersInRange(channel, 0, newest * 10, &first, &last);
            // The marker count is read without a lock while the plug-in adds.
            ASSERT_LE(store.GetNumMarkers(channel), static_cast<std::uint64_t>(kFrames));
            try
            {
                EXPECT_EQ(store.GetFrame(count - 1).mData1, count - 1);
            }
            catch (const std::out_of_range&)
            {
                // discarded meanwhile
            }
            if (++checks % 8 == 0)
                store.DiscardFramesOlderThan(static_cast<std::uint64_t>(newest * 10 - 1000));
            // A commit from another thread than the one adding still reports a frame's end.
            results.CommitResults();
            store.GetMemoryBytes();
        }
    });

    // Frames a reader holds stay readable through the store by index, whatever the host
    // discards meanwhile on its own thread.
    std::thread holder([&] {
        while (!done)
        {
            const auto reader = store.GetFrames().GetReader();
            for (std::uint64_t i = reader.GetBeginIndex(); i < reader.GetEndIndex(); i += 31)
            {
                try
                {
                    ASSERT_EQ(store.GetFrame(i).mData1, i);
                }
                catch (const std::out_of_range&)
                {
                    FAIL() << "frame " << i << " is held by a reader but cannot be read";
                }
            }
        }
    });

    plugin.join();
    host.join();
    holder.join();
    EXPECT_EQ(store.GetNumFrames(), static_cast<std::uint64_t>(kFrames));
    EXPECT_EQ(store.GetNumMarkers(Channel(0, 5)), static_cast<std::uint64_t>(kFrames));
    store.ReportMemoryUsageChange();
    EXPECT_EQ(memory.load(), store.GetMemoryBytes());
    EXPECT_GT(progress.load(), 0);
    EXPECT_FALSE(progressNotAFramesEnd.load());
}

// Set on the thread that discards: the accounting seam holds its re-syncs open.
thread_local bool tHoldsResyncsOpen = false;

// A host adds frames, markers and key/value frames while another thread discards. Each
// re-sync is held open, just before it takes the results mutex, until an add has been
// counted meanwhile: the adds that fall there must still be in the total once both stop.
TEST(ResultsStoreConcurrency, TheReportedTotalMatchesTheRecountOnceAddsAndDiscardsStop)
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
    store.SetMemoryAccountingHook([&] {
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
