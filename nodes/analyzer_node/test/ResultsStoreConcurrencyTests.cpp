// One plug-in thread adds while a host thread queries, reads and discards: the store must
// stay consistent (and clean under ThreadSanitizer).

#include "Analyzer/AnalyzerResults.h"
#include "Analyzer/AnalyzerResultsData.h"
#include "Analyzer/AnalyzerResultsHost.h"
#include "analyzer_node/testing/TestResults.h"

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
    // The memory and progress callbacks run on whichever thread adds, discards or commits, so what
    // they write must be atomic.
    std::atomic<std::int64_t> memory{0};
    std::atomic<std::int64_t> progress{0};
    std::atomic<bool> progressNotAFramesEnd{false};
    store.SetMemoryChangeCallback([&](std::int64_t delta) { memory += delta; });
    store.SetReportProgressCallback([&](std::int64_t sample) {
        progress = sample;
        // Frame i ends at i * 10 + 9, so a reported sample with another last digit cannot be a
        // frame's end.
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
            // Key/value frame k is added at i = 16 * k, which lets the host check an entry from
            // its index alone: index 3 must hold 48.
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
        // The second condition forces at least one full pass when the plug-in finishes before this
        // thread starts. By then the count is above zero, so the loop cannot spin for ever.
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
            // The range ends inside the newest counted frame, before the next one starts at newest
            // * 10 + 10, so a frame added meanwhile cannot alter the expected first index.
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
            // Later in the run the cut trails the newest start by 1000 samples: at newest 5000 it
            // is 49,000, which releases frames through 4899 (end 48,999) and keeps 4900 onwards.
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
            // The reader must stay alive through the whole inner loop: it is what keeps a frame
            // the host has discarded readable through store.GetFrame.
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

    // The lambdas capture this function's locals by reference, so the threads must end before the
    // checks read the totals and before the locals go away.
    plugin.join();
    host.join();
    holder.join();
    // The count covers discarded frames too, so it equals the number added however far the host
    // trimmed.
    EXPECT_EQ(store.GetNumFrames(), static_cast<std::uint64_t>(kFrames));
    EXPECT_EQ(store.GetNumMarkers(Channel(0, 5)), static_cast<std::uint64_t>(kFrames));
    // The resync reports whatever the earlier deltas left out, after which the sum of deltas must
    // equal the store's own total.
    store.ReportMemoryUsageChange();
    EXPECT_EQ(memory.load(), store.GetMemoryBytes());
    EXPECT_GT(progress.load(), 0);
    EXPECT_FALSE(progressNotAFramesEnd.load());
}

}  // namespace
}  // namespace Zelkor::Testing
