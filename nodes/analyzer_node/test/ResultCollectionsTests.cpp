/*
 * Checks the index arithmetic of the result collections: searches over a reader's window, and
 * reads by index after elements are released. A test appends elements, takes a reader and passes
 * it to the search functions, so results depend on the window that reader covers. Frame ends are
 * inclusive, while the index and sample intervals returned are half-open. Releasing narrows the
 * kept window but leaves the indices as they were.
 */
#include "analyzer_node/ResultCollections.h"
#include "analyzer_node/testing/TestResults.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>

namespace Zelkor::Testing {

using namespace Graph;

namespace {

// Three frames cover samples 0 to 9, 10 to 19 and 20 to 29 with no gap, so moving a query by one
// sample can change which frame it finds.
class FrameSearches : public ::testing::Test
{
protected:
    void SetUp() override
    {
        for (std::int64_t start : {0, 10, 20})
            mFrames->Append(MakeFrame(start, start + 9));
    }
    std::shared_ptr<LegacyAnalyzerDataCollection> mFrames = std::make_shared<LegacyAnalyzerDataCollection>();
};

TEST_F(FrameSearches, BeforeAfterAndRangeTieBreaks)
{
    const auto reader = mFrames->GetReader();
    // A frame counts as before a sample once its inclusive end is at or below it: frame 0 ends at
    // 9, so 9 finds it and 8 does not.
    EXPECT_EQ(LegacyAnalyzerDataCollection::GetFrameBefore(reader, 9), 0u);
    EXPECT_EQ(LegacyAnalyzerDataCollection::GetFrameBefore(reader, 8), std::nullopt);
    EXPECT_EQ(LegacyAnalyzerDataCollection::GetFrameStartingAtOrAfter(reader, 20), 2u);
    EXPECT_EQ(LegacyAnalyzerDataCollection::GetFrameStartingAtOrAfter(reader, 21), std::nullopt);
    // Frames that merely touch the range are left out: with {9, 20}, frame 0 ends on 9 and frame 2
    // starts on 20, so frame 1 remains, given as the half-open pair {1, 2}.
    EXPECT_EQ(LegacyAnalyzerDataCollection::GetFramesInRange(reader, {9, 20}), (IndexInterval{1, 2}));
    EXPECT_EQ(LegacyAnalyzerDataCollection::GetFramesInRange(reader, {8, 21}), (IndexInterval{0, 3}));
    EXPECT_EQ(LegacyAnalyzerDataCollection::GetFramesInRange(reader, {29, 40}), std::nullopt);
    // The interval's end is one past the last inclusive end: 29 + 1 = 30.
    EXPECT_EQ(LegacyAnalyzerDataCollection::GetSampleInterval(reader), (SampleInterval{0, 30}));
}

TEST_F(FrameSearches, AWindowAfterAReleaseSeesOnlyItsFrames)
{
    mFrames->ReleaseBeforeThisIndex(1);
    const auto reader = mFrames->GetReader();
    EXPECT_EQ(LegacyAnalyzerDataCollection::GetFrameBefore(reader, 9), std::nullopt);
    EXPECT_EQ(LegacyAnalyzerDataCollection::GetSampleInterval(reader), (SampleInterval{10, 30}));
}

TEST_F(FrameSearches, AnEmptyWindowFindsNothing)
{
    auto empty = std::make_shared<LegacyAnalyzerDataCollection>();
    const auto reader = empty->GetReader();
    EXPECT_EQ(LegacyAnalyzerDataCollection::GetFrameBefore(reader, 100), std::nullopt);
    EXPECT_EQ(LegacyAnalyzerDataCollection::GetFramesInRange(reader, {0, 100}), std::nullopt);
    EXPECT_EQ(LegacyAnalyzerDataCollection::GetSampleInterval(reader), (SampleInterval{0, 0}));
}

TEST(MarkerSearches, EqualSamplesUnsignedComparisonAndRanges)
{
    auto markers = std::make_shared<LegacyMarkerDataCollection>();
    for (std::uint64_t sample : {5, 5, 7})
        markers->Append(MarkerData{sample, AnalyzerResults::MarkerType::Dot});
    const auto reader = markers->GetReader();
    EXPECT_EQ(LegacyMarkerDataCollection::GetMarkerBefore(reader, 5), 1u);
    // -1 converts to the largest unsigned value, so it lies after the three markers and finds the
    // last one.
    EXPECT_EQ(LegacyMarkerDataCollection::GetMarkerBefore(reader, -1), 2u);
    EXPECT_EQ(LegacyMarkerDataCollection::GetMarkersInRange(reader, {5, 6}), (IndexInterval{0, 2}));
    // The range end is exclusive here: the marker at 7 is outside {6, 7}.
    EXPECT_EQ(LegacyMarkerDataCollection::GetMarkersInRange(reader, {6, 7}), std::nullopt);
}

FrameV2Record KeyValueFrame(std::int64_t start, std::int64_t end) { return FrameV2Record(start, end, "t", {}); }

// One sample is half the comparison tolerance; sample 2e12 lies 1 ms after the start.
TEST(KeyValueFrameSearches, TimesFollowTheSamplingAndCompareWithinTheTolerance)
{
    auto frames = std::make_shared<AnalyzerDataCollection>();
    const GraphTime start(1000, 0.0);
    frames->SetSampling({2e15, start});
    constexpr std::int64_t kMs = 2'000'000'000'000;
    frames->Append(KeyValueFrame(0, kMs + 1));
    frames->Append(KeyValueFrame(kMs - 1, 2 * kMs));
    const auto reader = frames->GetReader();
    const GraphTime t = start + 1e-3;
    // Frame 0 ends one sample late and frame 1 starts one sample early. Both are half a tolerance
    // off t, so the time searches treat them as equal to t; the searches by sample below compare
    // exactly.
    EXPECT_EQ(frames->GetFrameBefore(reader, t), 0u);
    EXPECT_EQ(frames->GetFrameStartingAtOrAfter(reader, t), 1u);
    EXPECT_EQ(frames->GetFramesInRange(reader, {t - 2e-3, t + 2e-3}), (IndexInterval{0, 2}));
    EXPECT_EQ(frames->GetGraphInterval(reader), (GraphInterval{start, start + 2e-3}));
    EXPECT_EQ(AnalyzerDataCollection::GetFrameBeforeSample(reader, kMs + 1), 0u);
    EXPECT_EQ(AnalyzerDataCollection::GetFrameBeforeSample(reader, kMs), std::nullopt);

    frames->SetSampling({0.0, start});  // no rate: every sample at the start time
    EXPECT_EQ(frames->GetGraphInterval(reader), (GraphInterval{start, start}));
}

TEST(KeyValueFrameSearches, EmptyWindowAndAGoneCollection)
{
    auto frames = std::make_shared<AnalyzerDataCollection>();
    {
        const auto reader = frames->GetReader();
        EXPECT_EQ(frames->GetGraphInterval(reader), GraphInterval{});
    }
    frames->Append(KeyValueFrame(1, 2));
    const auto reader = frames->GetReader();
    // Once the collection is gone a search finds nothing, although the frame ending at 2 lies
    // before sample 5 and the reader was taken while the collection existed.
    frames.reset();
    EXPECT_EQ(AnalyzerDataCollection::GetFrameBeforeSample(reader, 5), std::nullopt);
}

TEST(ResultCollection, CopyAtRefusesIndicesOutsideTheKeptWindow)
{
    auto frames = std::make_shared<LegacyAnalyzerDataCollection>();
    frames->Append(MakeFrame(0, 1));
    frames->Append(MakeFrame(2, 3));
    EXPECT_EQ(frames->CopyAt(1).mStartSample, 2);
    EXPECT_THROW(frames->CopyAt(2), std::out_of_range);
    frames->ReleaseBeforeThisIndex(1);
    EXPECT_THROW(frames->CopyAt(0), std::out_of_range);
    // Count still includes the released element, so the survivor keeps index 1; KeptCount leaves
    // it out.
    EXPECT_EQ(frames->Count(), 2u);
    EXPECT_EQ(frames->KeptCount(), 1u);
}

// Released elements at either end stay readable by index while a reader holds them.
TEST(ResultCollection, CopyAtReadsReleasedElementsWhileAReaderHoldsThem)
{
    auto markers = std::make_shared<LegacyMarkerDataCollection>();
    for (std::uint64_t sample : {5, 10, 15, 20})
        markers->Append(MarkerData{sample, AnalyzerResults::MarkerType::Dot});
    std::optional<LegacyMarkerDataCollection::Reader> reader = markers->GetReader();
    // Together the two releases keep [2, 3), so index 2 alone stays in the window.
    markers->ReleaseBeforeThisIndex(2);
    markers->ReleaseFromThisIndex(3);
    EXPECT_EQ(markers->CopyAt(0).mSample, 5u);
    EXPECT_EQ(markers->CopyAt(3).mSample, 20u);
    EXPECT_EQ(markers->KeptCount(), 1u);
    reader.reset();
    for (std::uint64_t index : {0, 1, 3})
        EXPECT_THROW(markers->CopyAt(index), std::out_of_range) << index;
    EXPECT_EQ(markers->CopyAt(2).mSample, 15u);
}

}  // namespace
}  // namespace Zelkor::Testing
