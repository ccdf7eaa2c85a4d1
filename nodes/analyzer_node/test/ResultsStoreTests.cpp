/*
 * Pins down the behaviour of a single results store as seen from both of its sides: the plug-in
 * calls on mResults that add frames, markers, key/value frames and strings, and the host calls on
 * Store() that set callbacks, read and discard. Data goes in through the first and is checked
 * through either. Two rules run through the tests: an index stays with its element after a
 * discard, and released elements drop out of the byte total even while a reader still holds them.
 * Order matters for the memory callback, which learns of bytes added before it was set through a
 * resync.
 */
#include "Analyzer/AnalyzerResults.h"
#include "Analyzer/AnalyzerResultsData.h"
#include "Analyzer/AnalyzerResultsHost.h"
#include "analyzer_node/testing/TestResults.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace Zelkor::Testing {
namespace {

using ::testing::ElementsAre;

// Turns a thrown message into a string so a test can compare it. A call that throws nothing yields
// "no error", which matches none of the expected messages and so fails the comparison.
template <typename Call>
std::string ErrorOf(Call call)
{
    try
    {
        call();
    }
    catch (const std::exception& error)
    {
        return error.what();
    }
    return "no error";
}

class ResultsStore : public ::testing::Test
{
protected:
    AnalyzerResultsData& Store() { return *mResults.GetAnalyzerResultsData(); }
    void AddThreeFrames()
    {
        for (std::int64_t start : {0, 10, 20})
            mResults.AddFrame(MakeFrame(start, start + 9));
    }
    // Bytes added before this call are not in mDeltas; the store still owes them and hands them
    // over at the next ReportMemoryUsageChange.
    void RecordMemory()
    {
        Store().SetMemoryChangeCallback([this](std::int64_t delta) { mDeltas.push_back(delta); });
    }

    TestResults mResults;
    std::vector<std::int64_t> mDeltas;
};

TEST_F(ResultsStore, ANewStoreIsEmpty)
{
    Channel channel(0, 5);
    EXPECT_EQ(mResults.GetNumFrames(), 0u);
    EXPECT_EQ(mResults.GetNumMarkers(channel), 0u);
    // A non-null pointer and a count of 9 go in, so the checks below prove that the call
    // overwrites both outputs rather than leaving them alone.
    const char** strings = reinterpret_cast<const char**>(this);
    std::uint32_t count = 9;
    mResults.GetResultStrings(&strings, &count);
    EXPECT_EQ(strings, nullptr);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(Store().GetFirstFrame(), 0u);
    EXPECT_EQ(Store().GetMemoryBytes(), 0);
    EXPECT_FALSE(mResults.DoBubblesAppearOnChannel(channel));
    EXPECT_FALSE(mResults.DoMarkersAppearOnChannel(channel));
    EXPECT_EQ(mResults.GetNumPackets(), 0u);
}

TEST_F(ResultsStore, IndicesStayAbsoluteAcrossADiscard)
{
    for (std::int64_t i = 0; i < 20; ++i)
        EXPECT_EQ(mResults.AddFrame(MakeFrame(i * 10, i * 10 + 9)), static_cast<std::uint64_t>(i));
    Store().DiscardFramesOlderThan(99);  // frames 0 to 9 end by then
    EXPECT_EQ(mResults.GetNumFrames(), 20u);
    EXPECT_EQ(mResults.AddFrame(MakeFrame(200, 209)), 20u);
    EXPECT_EQ(ErrorOf([&] { mResults.GetFrame(0); }), "Index not available");
    // Index 21 is one past the newest, and gets the same message as the discarded index 0.
    EXPECT_EQ(ErrorOf([&] { mResults.GetFrame(21); }), "Index not available");
    EXPECT_EQ(mResults.GetFrame(10).mStartSample, 100);
}

TEST_F(ResultsStore, FrameQueries)
{
    AddThreeFrames();
    std::uint64_t index = 99;
    // Frame 1 ends at 19, so sample 19 finds it; 18 is still inside it, and the search falls back
    // to frame 0.
    EXPECT_TRUE(mResults.GetFrameBeforeSample(19, &index));
    EXPECT_EQ(index, 1u);
    EXPECT_TRUE(mResults.GetFrameBeforeSample(18, &index));
    EXPECT_EQ(index, 0u);
    // This search goes by start: frame 1 starts at 10 and is found there, but from 11 on frame 2
    // is next.
    EXPECT_TRUE(mResults.GetFrameAfterSample(10, &index));
    EXPECT_EQ(index, 1u);
    EXPECT_TRUE(mResults.GetFrameAfterSample(11, &index));
    EXPECT_EQ(index, 2u);

    struct Range
    {
        std::int64_t mFirstSample, mLastSample;
        bool mFound;
        std::uint64_t mFirst, mLast;
    };
    // {9, 20} touches the end of frame 0 and the start of frame 2, which is not an overlap. {30,
    // 40} lies past the last end, 29.
    const Range ranges[] = {{8, 21, true, 0, 2}, {9, 20, true, 1, 1}, {10, 11, true, 1, 1}, {30, 40, false, 0, 0}};
    for (const Range& range : ranges)
    {
        // Starting from 77 shows that a failed search sets both outputs to 0; the marker search
        // leaves them unchanged instead.
        std::uint64_t first = 77;
        std::uint64_t last = 77;
        EXPECT_EQ(mResults.GetFramesInRange(range.mFirstSample, range.mLastSample, &first, &last), range.mFound);
        EXPECT_EQ(first, range.mFirst) << range.mFirstSample;
        EXPECT_EQ(last, range.mLast) << range.mFirstSample;
    }
}

TEST_F(ResultsStore, MarkerRangesIncludeTheLastSampleAndKeepOutputsWhenEmpty)
{
    Channel channel(1, 3);
    for (std::uint64_t sample : {5, 10, 15})
        mResults.AddMarker(sample, AnalyzerResults::MarkerType::Start, channel);
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    // Sample 10 is part of the range, so the marker there counts and last is 1; an exclusive end
    // would have given 0.
    EXPECT_TRUE(mResults.GetMarkersInRange(channel, 5, 10, &first, &last));
    EXPECT_EQ(first, 0u);
    EXPECT_EQ(last, 1u);
    first = last = 42;
    EXPECT_FALSE(mResults.GetMarkersInRange(channel, 11, 14, &first, &last));
    EXPECT_EQ(first, 42u);
    EXPECT_EQ(last, 42u);
    AnalyzerResults::MarkerType type{};
    std::uint64_t sample = 0;
    mResults.GetMarker(channel, 2, &type, &sample);
    EXPECT_EQ(type, AnalyzerResults::MarkerType::Start);
    EXPECT_EQ(sample, 15u);
    EXPECT_EQ(ErrorOf([&] { mResults.GetMarker(channel, 3, &type, &sample); }), "Index not available");
}

TEST_F(ResultsStore, MarkersShareOneListPerIndexAndTheChannelCallbackRunsOnce)
{
    std::vector<Channel> announced;
    Store().SetAddMarkerChannelCallback([&](const Channel& channel) { announced.push_back(channel); });
    Channel first(1, 2);
    // Differs from first in the device alone. Marker lists are chosen by channel index, so both
    // channels reach list 2 and both counts below are 2.
    Channel otherDevice(9, 2);
    mResults.AddMarker(4, AnalyzerResults::MarkerType::Dot, first);
    mResults.AddMarker(6, AnalyzerResults::MarkerType::Dot, otherDevice);
    EXPECT_EQ(mResults.GetNumMarkers(first), 2u);
    EXPECT_EQ(mResults.GetNumMarkers(otherDevice), 2u);
    EXPECT_THAT(announced, ElementsAre(first));
}

// 64 marker lists exist: a larger channel index is refused, not written past them.
TEST_F(ResultsStore, AMarkerChannelIndexOf64IsRefused)
{
    Channel beyond(0, 64);
    AnalyzerResults::MarkerType type{};
    std::uint64_t sample = 0;
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    EXPECT_THROW(mResults.AddMarker(1, AnalyzerResults::MarkerType::Dot, beyond), std::out_of_range);
    EXPECT_THROW(mResults.GetNumMarkers(beyond), std::out_of_range);
    EXPECT_THROW(mResults.GetMarker(beyond, 0, &type, &sample), std::out_of_range);
    EXPECT_THROW(mResults.GetMarkersInRange(beyond, 0, 1, &first, &last), std::out_of_range);
    // Index 63 belongs to the 64th and last list, so it is still accepted.
    Channel lastIndex(0, 63);
    mResults.AddMarker(1, AnalyzerResults::MarkerType::Dot, lastIndex);
    EXPECT_EQ(mResults.GetNumMarkers(lastIndex), 1u);
}

TEST_F(ResultsStore, MemoryCallbackSeesAddsAndResyncReportsTheDifference)
{
    AddThreeFrames();
    RecordMemory();
    mResults.AddFrame(MakeFrame(30, 39));
    // An add reports its own 40 bytes; the 120 bytes of the three frames added before the callback
    // remain unreported until the resync.
    EXPECT_THAT(mDeltas, ElementsAre(40));
    Store().ReportMemoryUsageChange();
    EXPECT_THAT(mDeltas, ElementsAre(40, 120));
    Store().ReportMemoryUsageChange();  // up to date: nothing
    EXPECT_EQ(mDeltas.size(), 2u);

    Channel channel(0, 1);
    mResults.AddMarker(3, AnalyzerResults::MarkerType::Dot, channel);
    FrameV2 frame;
    // A key/value frame without entries still counts 64 bytes, the same as the one-entry frames of
    // DiscardReleasesKeyValueFramesWithoutASamplingRate.
    mResults.AddFrameV2(frame, "byte", 0, 1);
    EXPECT_THAT(mDeltas, ElementsAre(40, 120, 16, 64));
    EXPECT_EQ(Store().GetMemoryBytes(), 4 * 40 + 16 + 64);
}

TEST_F(ResultsStore, DiscardOlderThanReleasesEveryKindUpToTheSample)
{
    Store().SetSamplingConfiguration({1000.0, AnalyzerTime{}});
    AddThreeFrames();
    Channel channel(0, 2);
    for (std::uint64_t sample : {5, 25})
        mResults.AddMarker(sample, AnalyzerResults::MarkerType::Dot, channel);
    FrameV2 early;
    mResults.AddFrameV2(early, "early", 0, 9);
    FrameV2 late;
    mResults.AddFrameV2(late, "late", 20, 29);
    // No callback is set yet, so this resync has no receiver and must not mark the bytes as
    // reported; if it did, the resync after RecordMemory would send nothing.
    Store().ReportMemoryUsageChange();
    RecordMemory();
    Store().ReportMemoryUsageChange();  // brings the total up: 3*40 + 2*16 + 2*64
    ASSERT_EQ(mDeltas.size(), 1u);

    Store().DiscardFramesOlderThan(0);  // before every item: nothing changes
    EXPECT_EQ(mDeltas.size(), 1u);

    // Sample 19 reaches the ends of frames 0 and 1, the marker at 5 and the early key/value frame:
    // 80 + 16 + 64 = 160 bytes, reported as one negative delta for the three kinds together.
    Store().DiscardFramesOlderThan(19);
    EXPECT_THAT(mDeltas, ElementsAre(3 * 40 + 2 * 16 + 2 * 64, -(2 * 40 + 16 + 64)));
    EXPECT_EQ(Store().GetMemoryBytes(), 40 + 16 + 64);
    AnalyzerResults::MarkerType type{};
    std::uint64_t sample = 0;
    EXPECT_THROW(mResults.GetMarker(channel, 0, &type, &sample), std::out_of_range);
    EXPECT_EQ(mResults.GetNumMarkers(channel), 2u);
}

TEST_F(ResultsStore, DiscardNewerThanKeepsTheFirstFrameAtOrAfterAndRefusesMore)
{
    AddThreeFrames();
    mResults.AddFrame(MakeFrame(30, 39));
    // The first frame starting at or after 15 is frame 2, which is kept; frame 3 goes. Unlike a
    // discard at the front, this lowers the count.
    Store().DiscardFramesNewerThan(15);
    EXPECT_EQ(mResults.GetNumFrames(), 3u);
    // A back discard also sets a limit for later adds, and the refused frame leaves the count at
    // 3.
    EXPECT_EQ(ErrorOf([&] { mResults.AddFrame(MakeFrame(40, 49)); }), "Cannot push beyond the newest index to keep");
    EXPECT_EQ(mResults.GetNumFrames(), 3u);
    Store().DiscardFramesNewerThan(25);  // a later sample changes nothing
    EXPECT_EQ(mResults.GetNumFrames(), 3u);
    // Frame 1 starts at 10, the first at or after 5, so the limit moves down to two frames.
    Store().DiscardFramesNewerThan(5);
    EXPECT_EQ(mResults.GetNumFrames(), 2u);
    Channel channel(0, 0);
    EXPECT_NO_THROW(mResults.AddMarker(1, AnalyzerResults::MarkerType::Dot, channel));
}

TEST_F(ResultsStore, TheFirstLeafBoundary)
{
    constexpr std::int64_t kLeaf = 65536;
    // The <= adds one frame more than a leaf holds, so frame 65,536 opens the second leaf and
    // survives when the first is released.
    for (std::int64_t i = 0; i <= kLeaf; ++i)
        mResults.AddFrame(MakeFrame(i, i));
    Store().DiscardFramesOlderThan(kLeaf - 1);  // releases frames 0 to 65,535: the first leaf
    EXPECT_EQ(ErrorOf([&] { mResults.GetFrame(kLeaf - 1); }), "Index not available");
    EXPECT_EQ(mResults.GetFrame(kLeaf).mStartSample, kLeaf);
    EXPECT_EQ(Store().GetMemoryBytes(), 40);
    EXPECT_EQ(mResults.AddFrame(MakeFrame(kLeaf + 1, kLeaf + 1)), static_cast<std::uint64_t>(kLeaf + 1));
}

TEST_F(ResultsStore, AReaderHeldAcrossADiscardKeepsItsFramesReadable)
{
    AddThreeFrames();
    const auto reader = Store().GetFrames().GetReader();
    // 29 is the end of the newest frame, so the store releases all three. The old reader still
    // reads frame 0, while a reader taken afterwards has a window without it.
    Store().DiscardFramesOlderThan(29);
    EXPECT_EQ(reader.GetFrame(0).mEndSample, 9);
    EXPECT_THROW(Store().GetFrames().GetReader().GetFrame(0), std::out_of_range);
    EXPECT_EQ(Store().GetMemoryBytes(), 0);  // released frames are not counted
}

// The store reads a discarded frame by index while a host reader still holds it, and
// refuses it once no reader does.
TEST_F(ResultsStore, ADiscardedFrameIsReadableWhileAReaderHoldsIt)
{
    std::vector<std::int64_t> progress;
    Store().SetReportProgressCallback([&](std::int64_t sample) { progress.push_back(sample); });
    AddThreeFrames();
    // Held in an optional so that reset() can drop it midway and end the hold on the frames.
    std::optional<AnalyzerFrames::Reader> reader = Store().GetFrames().GetReader();
    Store().DiscardFramesOlderThan(19);
    EXPECT_EQ(reader->GetFrame(0).mEndSample, 9);
    EXPECT_EQ(mResults.GetFrame(0).mEndSample, 9);
    EXPECT_EQ(mResults.GetFrame(1).mEndSample, 19);
    EXPECT_EQ(Store().GetMemoryBytes(), 40);  // released frames are not counted

    Store().DiscardFramesOlderThan(29);  // the newest frame too, still held
    mResults.CommitResults();
    // Frame 2 is released but held, so it still supplies the progress value 29.
    EXPECT_THAT(progress, ElementsAre(29));
    EXPECT_EQ(mResults.GetFrame(2).mEndSample, 29);

    reader.reset();
    for (std::uint64_t index : {0, 1, 2})
        EXPECT_EQ(ErrorOf([&] { mResults.GetFrame(index); }), "Index not available") << index;
    mResults.CommitResults();  // nothing left to report
    EXPECT_THAT(progress, ElementsAre(29));
    EXPECT_EQ(mResults.GetNumFrames(), 3u);
}

TEST_F(ResultsStore, KeyValueFramesKeepTypeSamplesAndEntriesAndGetTimesFromTheSampling)
{
    const AnalyzerTime start{1'700'000'000'000, 0.25};
    Store().SetSamplingConfiguration({1'000'000.0, start});
    FrameV2 frame;
    frame.AddString("text", "hi");
    frame.AddInteger("number", -3);
    frame.AddByte("byte", 7);
    const std::uint8_t bytes[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    frame.AddByteArray("bytes", bytes, sizeof bytes);
    frame.AddDouble("ratio", 0.5);
    frame.AddBoolean("ok", true);
    // An empty key with an empty value still makes an entry, the seventh.
    frame.AddString("", "");
    const FrameV2& constant = frame;  // the contract takes a const frame
    mResults.AddFrameV2(constant, "data", 0, 1500);
    mResults.AddFrameV2(FrameV2(), "", 1501, 1501);  // and a temporary

    const auto reader = Store().GetFramesV2().GetReader();
    ASSERT_EQ(reader.GetEndIndex(), 2u);
    EXPECT_EQ(reader.GetType(0), "data");
    EXPECT_EQ(reader.GetStartSample(0), 0);
    EXPECT_EQ(reader.GetEndSample(0), 1500);
    EXPECT_EQ(reader.GetStartTime(0).mUnixMilliseconds, start.mUnixMilliseconds);
    EXPECT_EQ(reader.GetStartTime(0).mFractionalMilliseconds, start.mFractionalMilliseconds);
    // 1500 samples at 1 MHz are 1.5 ms. Added to the start fraction 0.25 this gives 1.75, which
    // carries 1 into the whole milliseconds and leaves 0.75.
    EXPECT_EQ(reader.GetEndTime(0).mUnixMilliseconds, start.mUnixMilliseconds + 1);
    EXPECT_NEAR(reader.GetEndTime(0).mFractionalMilliseconds, 0.75, 1e-9);

    using Kind = AnalyzerFrameV2Entry::Kind;
    const auto entries = reader.GetEntries(0);
    ASSERT_EQ(entries.size(), 7u);
    EXPECT_EQ(entries[0].mKey, "text");
    EXPECT_EQ(entries[0].mKind, Kind::String);
    EXPECT_EQ(entries[0].mString, "hi");
    EXPECT_EQ(entries[1].mKind, Kind::Integer);
    EXPECT_EQ(entries[1].mInteger, -3);
    // A value added with AddByte comes back as a ByteArray of length 1.
    EXPECT_EQ(entries[2].mKind, Kind::ByteArray);
    ASSERT_EQ(entries[2].mByteCount, 1u);
    EXPECT_EQ(entries[2].mBytes[0], 7);
    EXPECT_EQ(std::vector<std::uint8_t>(entries[3].mBytes, entries[3].mBytes + entries[3].mByteCount),
              std::vector<std::uint8_t>(bytes, bytes + 12));
    EXPECT_EQ(entries[4].mKind, Kind::Double);
    EXPECT_EQ(entries[4].mDouble, 0.5);
    EXPECT_EQ(entries[5].mKind, Kind::Boolean);
    EXPECT_TRUE(entries[5].mBoolean);
    EXPECT_EQ(entries[6].mKey, "");
    EXPECT_EQ(entries[6].mString, "");
    EXPECT_EQ(reader.GetType(1), "");
    EXPECT_TRUE(reader.GetEntries(1).empty());
    EXPECT_EQ(ErrorOf([&] { reader.GetType(2); }), "Index not available");

    // The frame is unchanged by being stored, so it can be stored again.
    mResults.AddFrameV2(frame, "again", 1502, 1600);
    // A new reader is taken here because the one above has a window that ends at index 2.
    EXPECT_EQ(Store().GetFramesV2().GetReader().GetEntries(2).size(), 7u);
}

// A long text (the entries no longer fit in place) and a frame that fits exactly.
TEST_F(ResultsStore, KeyValueFramesOfAnySizeReadBackWhole)
{
    const std::string longText(300, 'x');
    for (const std::string& text : {longText, std::string(19, 'y'), std::string(20, 'z')})
    {
        FrameV2 frame;
        frame.AddString("key", text.c_str());
        // Storing the length next to the text lets the loop below check a frame against itself,
        // with no need to know which text it was given.
        frame.AddInteger("n", static_cast<std::int64_t>(text.size()));
        mResults.AddFrameV2(frame, "type", 0, 1);
    }
    const auto reader = Store().GetFramesV2().GetReader();
    for (std::uint64_t i = 0; i < 3; ++i)
    {
        const auto entries = reader.GetEntries(i);
        ASSERT_EQ(entries.size(), 2u);
        EXPECT_EQ(entries[0].mString.size(), static_cast<std::size_t>(entries[1].mInteger));
        EXPECT_EQ(reader.GetType(i), "type");
    }
    EXPECT_EQ(reader.GetEntries(0)[0].mString, longText);
}

// Key/value frames keep their samples: a discard releases them with or without a sampling
// rate (a host that trims continuously keeps the store small). Without a rate every
// sample's time is the start time.
TEST_F(ResultsStore, DiscardReleasesKeyValueFramesWithoutASamplingRate)
{
    for (std::uint64_t start : {0, 10, 20})
    {
        FrameV2 frame;
        frame.AddInteger("start", static_cast<std::int64_t>(start));
        mResults.AddFrameV2(frame, "kv", start, start + 9);
    }
    // With no rate the end time is the start time, 0, whatever the end sample of 29.
    EXPECT_EQ(Store().GetFramesV2().GetReader().GetEndTime(2).mUnixMilliseconds, 0);
    Store().DiscardFramesOlderThan(19);
    const auto reader = Store().GetFramesV2().GetReader();
    EXPECT_EQ(reader.GetBeginIndex(), 2u);
    EXPECT_EQ(reader.GetEntries(2)[0].mInteger, 20);
    std::uint64_t index = 9;
    // After the discard the window begins at frame 2, which ends at 29: at 28 it does not count
    // yet, and frames 0 and 1 are no longer searched.
    EXPECT_FALSE(reader.GetFrameBefore(std::int64_t{28}, &index));
    EXPECT_TRUE(reader.GetFrameBefore(std::int64_t{29}, &index));
    EXPECT_EQ(index, 2u);
    EXPECT_EQ(Store().GetMemoryBytes(), 64);
    Store().DiscardFramesOlderThan(100);
    EXPECT_EQ(Store().GetMemoryBytes(), 0);
}

TEST_F(ResultsStore, CommitResultsReportsTheNewestFramesEnd)
{
    std::vector<std::int64_t> progress;
    Store().SetReportProgressCallback([&](std::int64_t sample) { progress.push_back(sample); });
    mResults.CommitResults();
    EXPECT_TRUE(progress.empty());
    AddThreeFrames();
    mResults.CommitResults();
    EXPECT_THAT(progress, ElementsAre(29));
    // The host's housekeeping released every frame: nothing to report, and no error
    // thrown into the plug-in's worker.
    Store().DiscardFramesOlderThan(29);
    EXPECT_NO_THROW(mResults.CommitResults());
    EXPECT_THAT(progress, ElementsAre(29));
    mResults.AddFrame(MakeFrame(30, 39));
    mResults.CommitResults();
    EXPECT_THAT(progress, ElementsAre(29, 39));
}

TEST_F(ResultsStore, CommitResultsReportsTheNewestFrameKeptAfterABackDiscard)
{
    std::vector<std::int64_t> progress;
    Store().SetReportProgressCallback([&](std::int64_t sample) { progress.push_back(sample); });
    AddThreeFrames();
    Store().DiscardFramesNewerThan(5);  // keeps frames 0 and 1
    mResults.CommitResults();
    // Every frame older than 100 goes, but the back discard keeps its newest frame.
    Store().DiscardFramesOlderThan(100);
    mResults.CommitResults();
    // Frame 1 ends at 19 and is the newest in both commits. Had the front discard taken it too,
    // the second commit would have had no frame to report.
    EXPECT_THAT(progress, ElementsAre(19, 19));
}

TEST_F(ResultsStore, ExportProgressAndCancel)
{
    std::vector<double> reported;
    Store().SetExportProgressCallback([&](double fraction) { reported.push_back(fraction); });
    // A total of 0 reports 0.0 instead of dividing by it.
    EXPECT_FALSE(mResults.UpdateExportProgressAndCheckForCancel(5, 0));
    EXPECT_FALSE(mResults.UpdateExportProgressAndCheckForCancel(1, 4));
    Store().SetExportThreadMustExit();
    // While the exit flag is set the call returns true and reports nothing, hence no 0.5 in the
    // list below.
    EXPECT_TRUE(mResults.UpdateExportProgressAndCheckForCancel(2, 4));
    Store().ClearExportThreadMustExit();
    EXPECT_FALSE(mResults.UpdateExportProgressAndCheckForCancel(4, 4));
    EXPECT_THAT(reported, ElementsAre(0.0, 0.25, 1.0));
}

TEST_F(ResultsStore, ResultStringsJoinTheirPiecesAndSkipNulls)
{
    // The null in the middle adds nothing and does not end the list: "c" after it is still joined.
    mResults.AddResultString("a", nullptr, "c");
    const char** strings = nullptr;
    std::uint32_t count = 0;
    mResults.GetResultStrings(&strings, &count);
    ASSERT_EQ(count, 1u);
    EXPECT_STREQ(strings[0], "ac");
    mResults.ClearResultStrings();
    mResults.GetResultStrings(&strings, &count);
    EXPECT_EQ(count, 0u);

    mResults.AddTabularText("x", "y");
    mResults.AddTabularText("z");
    mResults.GetSearchData(&strings, &count);
    ASSERT_EQ(count, 2u);
    EXPECT_STREQ(strings[0], "xy");
    EXPECT_STREQ(strings[1], "z");
}

TEST_F(ResultsStore, BubbleChannelsCompareAllThreeFields)
{
    mResults.AddChannelBubblesWillAppearOn(Channel(1, 2));
    Channel same(1, 2);
    // The device alone differs, and that is enough: unlike marker lists, bubble channels are not
    // matched by index alone.
    Channel otherDevice(3, 2);
    EXPECT_TRUE(mResults.DoBubblesAppearOnChannel(same));
    EXPECT_FALSE(mResults.DoBubblesAppearOnChannel(otherDevice));
}

TEST_F(ResultsStore, DisconnectedCallbacksAreNotCalledButExportProgressStays)
{
    int calls = 0;
    double fraction = -1;
    Store().SetMemoryChangeCallback([&](std::int64_t) { ++calls; });
    Store().SetReportProgressCallback([&](std::int64_t) { ++calls; });
    Store().SetAddMarkerChannelCallback([&](const Channel&) { ++calls; });
    Store().SetExportProgressCallback([&](double value) { fraction = value; });
    Store().DisconnectCallbacks();
    Channel channel(0, 0);
    mResults.AddFrame(MakeFrame(0, 1));
    mResults.AddMarker(0, AnalyzerResults::MarkerType::Dot, channel);
    mResults.CommitResults();
    EXPECT_EQ(calls, 0);
    mResults.UpdateExportProgressAndCheckForCancel(1, 2);
    EXPECT_EQ(fraction, 0.5);
}

TEST(ResultsStoreLifetime, TheDestroyCallbackRunsFirstAndCollectionsOutliveTheStore)
{
    // Declared outside the inner scope because both must outlive the results: the frames are read
    // after the store is gone, and the flag is written during its destruction.
    std::optional<AnalyzerFrames> frames;
    bool destroyed = false;
    {
        TestResults results;
        results.AddFrame(MakeFrame(3, 4));
        AnalyzerResultsData* store = results.GetAnalyzerResultsData();
        // The store's pointer by value: it goes out of scope before the results that call back.
        store->SetDestroyCallback([&destroyed, store] {
            destroyed = true;
            EXPECT_EQ(store->GetNumFrames(), 1u);  // still intact
        });
        frames = store->GetFrames();
    }
    EXPECT_TRUE(destroyed);
    const auto reader = frames->GetReader();
    EXPECT_EQ(reader.GetFrame(0).mStartSample, 3);
}

TEST(ResultsStoreLifetime, ACallbackExceptionReachesTheCallerAndTheStoreStaysUsable)
{
    TestResults results;
    results.GetAnalyzerResultsData()->SetMemoryChangeCallback([](std::int64_t) { throw std::runtime_error("full"); });
    // The callback throws after the frame has been stored: the exception reaches the caller, but
    // frame 0 stays, so the next add returns 1.
    EXPECT_THROW(results.AddFrame(MakeFrame(0, 0)), std::runtime_error);
    // A null callback removes the throwing one.
    results.GetAnalyzerResultsData()->SetMemoryChangeCallback(nullptr);
    EXPECT_EQ(results.AddFrame(MakeFrame(1, 1)), 1u);
}

}  // namespace
}  // namespace Zelkor::Testing
