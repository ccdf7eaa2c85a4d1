// The end of a recording: trim to the common span, channel summary, recorded interval.
#include "kez/recorder/DataRecorderSession.h"
#include "kez/recorder/Overloaded.h"

#include "zelkor_base/Logging.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>

namespace Zelkor {

using Graph::GraphInterval;
using Graph::GraphTime;

namespace {

// A gap end inside the kept span would put a bridged hole into the exported data.
void CheckGapEnd(const std::optional<GraphTime>& lastGapEnd, const GraphTime& start)
{
    // A gap that ends exactly at the trim start passes, because the kept span then begins where
    // the bridged part is over. A channel without a recorded gap end passes too.
    if (lastGapEnd && !(*lastGapEnd <= start))
        throw std::runtime_error(fmt::format("gap end {} must be earlier than trim start {}", *lastGapEnd, start));
}

void TrimDigital(Graph::DigitalDataCollection2& collection, const GraphTime& start, const GraphTime& end)
{
    // A channel that never delivered has nothing to cut.
    if (!collection.IsReady())
        return;
    // Start and end are times, while a digital collection is cut by sample number. Both are
    // converted with the channel's own sampling configuration, so channels with different sampling
    // are each cut on their own sample grid.
    const Graph::SamplingConfiguration sampling = collection.GetSamplingConfiguration();
    collection.ReleaseAfterThisSampleNumber(SampleNumberAt(sampling, end));
    collection.ReleaseBeforeThisSampleNumber(SampleNumberAt(sampling, start));
}

// Readiness is tested first, so a reader is requested only from a ready collection. One that is
// ready but spans zero samples counts as holding nothing.
bool HoldsSamples(Graph::DigitalDataCollection2& collection)
{
    return collection.IsReady() && collection.GetReader().GetSampleInterval().Length() > 0;
}

GraphInterval StoredInterval(Graph::WaveformDataCollection& collection)
{
    return collection.GetReader().GetGraphInterval();
}

// Calls `visit` with the interval of every stored waveform, in order.
template <class Visit>
void ForEachWaveform(Graph::WaveformDataCollection& collection, Visit&& visit)
{
    // One waveform may be stored as several chunks. Its interval runs from the begin of its first
    // chunk to the end of its last, which is the chunk before EndChunk(). Stepping to EndChunk()
    // then lands on the next waveform instead of the next chunk of this one. A visitor ends the
    // walk early by returning false.
    auto reader = collection.GetReader();
    for (auto chunk = reader.Begin(); !(chunk == reader.End());)
    {
        const auto waveform = chunk.GetWaveformIterator();
        const auto last = waveform.EndChunk().Previous();
        if (!visit(GraphInterval{chunk->GetGraphInterval().mBegin, last->GetGraphInterval().mEnd}))
            return;
        chunk = waveform.EndChunk();
    }
}

// Keeps the waveforms that lie wholly inside [start, end]; none is cut.
void KeepWholeWaveformsWithin(Graph::WaveformDataCollection& collection, const GraphTime& start, const GraphTime& end)
{
    // Both release points are waveform borders, found in one walk in stored order. releaseBefore
    // moves on to the end of each waveform that begins before the start, so the last such one
    // decides. With a span of 10 to 20 and waveforms 8-11, 12-14 and 18-21, releaseBefore becomes
    // 11 and releaseFrom 18, which leaves 12-14.
    std::optional<GraphTime> releaseBefore;
    std::optional<GraphTime> releaseFrom;
    ForEachWaveform(collection, [&](const GraphInterval& waveform) {
        if (waveform.mBegin < start)
            releaseBefore = waveform.mEnd;
        else if (waveform.mEnd > end)
        {
            // The first waveform that reaches past the end settles the cut, so the walk stops
            // here. One that ends exactly at the end is kept.
            releaseFrom = waveform.mBegin;
            return false;
        }
        return true;
    });
    // The releases wait until the walk is over, so the walk sees the collection unchanged. A point
    // that was not found means nothing has to go at that side.
    if (releaseBefore)
        collection.ReleaseBeforeThisTime(*releaseBefore);
    if (releaseFrom)
        collection.ReleaseAfterThisTime(*releaseFrom);
}

}  // namespace

int64_t CountWaveforms(Graph::WaveformDataCollection& collection)
{
    // Counting goes through the waveform walk because a count of chunks would be too high where a
    // waveform is split over several. The cost grows with the stored data.
    int64_t count = 0;
    ForEachWaveform(collection, [&](const GraphInterval&) {
        ++count;
        return true;
    });
    return count;
}

GraphInterval DataRecorderSession::PartialCommonInterval() const
{
    // Works on the intervals the channels delivered, not on what their collections store now. A
    // channel with a zero-length interval is left out, since it would otherwise leave the others
    // no common time.
    std::vector<GraphInterval> delivered;
    for (const auto& [port, recorder] : mLogicAnalyzerPortRecorders)
        for (const auto& [channel, interval] : recorder.mCollectedIntervals)
            if (HasLength(interval))
                delivered.push_back(interval);
    for (const auto& [channel, recorder] : mDerivedDigitalRecorders)
        if (HasLength(recorder.mCollectedInterval))
            delivered.push_back(recorder.mCollectedInterval);
    for (const auto& [channel, recorder] : mAnalogRecorders)
        if (HasLength(recorder.mCollectedInterval))
            delivered.push_back(recorder.mCollectedInterval);
    return Graph::ComputeCommonInterval(delivered);
}

void DataRecorderSession::TrimAndSummarise(bool partial)
{
    // The summary is logged on both sides of the trim, so the log shows what each collection lost.
    // If the trim throws, the first summary is still there to explain why.
    PrintChannelSummary();
    Trim(partial);
    PrintChannelSummary();
}

void DataRecorderSession::Trim(bool partial)
{
    // The type of capture settings held in the variant selects the kind of trim: by duration for a
    // timed capture, by whole waveforms for a triggered one.
    std::visit(
        Overloaded{[&](const TimedCaptureSettings& timed) { TrimTimed(partial, timed.mDurationSec); },
                   [&](const TriggeredCaptureSettings& triggered) { TrimTriggered(partial, triggered.mMinWaveforms); }},
        mOptions.mCaptureSettings);
}

void DataRecorderSession::TrimTimed(bool partial, double durationSec)
{
    // A complete recording keeps the gap-free stretch that completed it; one that did not
    // complete the longest gap-free stretch its channels hold together, and no more than a
    // complete one would.
    std::optional<GraphInterval> stretch;
    if (!partial)
        stretch = CompletingStretch(Intake::Stopped);
    else if (const std::optional<CommonProgress> common = GetCommonProgress(ChannelsCounted::DeliveredOnly))
        stretch = LongestRun(common->mRuns);
    // Without a stretch the plain common interval serves instead: of the channels that delivered
    // for a partial recording, of all channels for a complete one.
    const GraphInterval common = stretch ? *stretch : partial ? PartialCommonInterval() : GetCollectedIntervals().mAll;
    const GraphTime start = common.mBegin;
    GraphTime end = common.mEnd;
    // The duration counts from the start of the stretch, and whatever lies beyond it is dropped.
    // With a stretch from 1 s to 4 s and 2.5 s asked for, the end becomes 3.5 s. If the stretch
    // ended at 3 s, a complete recording would throw, while a partial one would keep its end at 3
    // s.
    const GraphTime wanted = start + GraphTime::FractionalMilliseconds(durationSec * 1000.0);
    if (wanted > common.mEnd && !partial)
        throw std::runtime_error("not enough data to trim");
    if (!(wanted > common.mEnd))
        end = wanted;
    // Reached when the channels share no time. For a complete recording that is an error; a
    // partial one keeps its data as it is, adds a note and returns before TrimChannels sets a trim
    // span.
    if (end <= start)
    {
        if (!partial)
            throw std::runtime_error("trim interval is zero or negative");
        ZLOG_WARN(Loggers::main, "the channels that delivered data have no time in common; nothing is trimmed");
        mNotes.emplace_back(fmt::format("the recorded channels have no time in common"));
        return;
    }
    if (partial && stretch)
    {
        // The result's note says so, with what the files hold, from their first sample.
        mLongestStretchKept = true;
        ZLOG_INFO(Loggers::main,
                  "the channels hold {:.9g} of the {:.9g} seconds asked for without a gap; the longest such stretch "
                  "is kept",
                  end.GetDifferenceSeconds(start), durationSec);
    }
    TrimChannels(start, end);
}

void DataRecorderSession::TrimTriggered(bool partial, int32_t minWaveforms)
{
    // The triggers that every analog channel holds whole (a recording that did not complete:
    // every channel that holds any), from the first to the last: each channel keeps its
    // waveforms inside, so all of them begin and end with the same trigger. Those that begin
    // before every digital channel has data are cut off by it.
    const std::optional<GraphTime> digitalBegin = GetDigitalBegin().mBegin;
    // Collects one interval for the analog channels together and one per digital channel; their
    // intersection becomes the trim span.
    std::vector<GraphInterval> spans;
    // These point into the recorders' own waveform lists, so the lists must not change until
    // CommonWaveforms has run. In a complete recording a channel with an empty list still takes
    // part; in a partial one it is passed over.
    std::vector<const std::vector<GraphInterval>*> lists;
    for (const auto& [channel, recorder] : mAnalogRecorders)
        if (!partial || !recorder.mWholeWaveforms.empty())
            lists.push_back(&recorder.mWholeWaveforms);
    const std::vector<GraphInterval> common = CommonWaveforms(lists, digitalBegin, std::numeric_limits<size_t>::max());
    std::optional<GraphInterval> analog;
    if (!common.empty())
        analog = GraphInterval{common.front().mBegin, common.back().mEnd};
    if (analog)
        spans.push_back(*analog);
    // In a complete recording a digital channel without data still joins the intersection, so its
    // absence is not hidden. A partial recording leaves it out and trims to what the others share.
    const auto addDigital = [&](const GraphInterval& collected) {
        if (!partial || HasLength(collected))
            spans.push_back(collected);
    };
    for (const auto& [port, recorder] : mLogicAnalyzerPortRecorders)
        for (const auto& [channel, settings] : recorder.mChannelSettings)
        {
            // The loop runs over the configured channels, so one that never got a collected
            // interval is still seen, as an empty interval. Looking it up with find avoids adding
            // an entry for it.
            const auto found = recorder.mCollectedIntervals.find(channel);
            addDigital(found == recorder.mCollectedIntervals.end() ? GraphInterval{} : found->second);
        }
    for (const auto& [channel, recorder] : mDerivedDigitalRecorders)
        addDigital(recorder.mCollectedInterval);
    const GraphInterval span = Graph::ComputeCommonInterval(spans);
    // An empty span is an error for a complete recording. A partial one gets a warning and a note
    // if an analog channel holds whole waveforms; without one it passes silently.
    if (span.mBegin < span.mEnd)
        TrimChannels(span.mBegin, span.mEnd);
    else if (!partial)
        throw std::runtime_error("trim interval is zero or negative");
    else if (!lists.empty())
    {
        ZLOG_WARN(Loggers::main, "the channels that delivered data have no time in common; nothing is trimmed");
        mNotes.emplace_back(fmt::format("the recorded channels have no time in common"));
    }
    if (!partial)
        return;
    for (auto& [channel, recorder] : mAnalogRecorders)
    {
        // Counted after the trim and from the collection itself, so the note gives what is really
        // left. With 10 asked for and 7 left, the note says 7 of the 10.
        const int64_t held = CountWaveforms(recorder.mCollection);
        if (held < minWaveforms)
            mNotes.push_back(fmt::format("analog channel {} holds {} of the {} whole waveforms asked for", channel,
                                         held, minWaveforms));
    }
}

void DataRecorderSession::TrimChannels(const GraphTime& start, const GraphTime& end)
{
    ZLOG_INFO(Loggers::main, "Trim Span: {} to {}, {} seconds", start, end, end.GetDifferenceSeconds(start));
    // The storage keeps whole analog chunks; what the recording holds ends here all the same.
    mTrimSpan = GraphInterval{start, end};

    for (auto& [port, recorder] : mLogicAnalyzerPortRecorders)
        for (const auto& [channel, settings] : recorder.mChannelSettings)
        {
            // The gap check comes before the cut, so a channel whose gap reaches into the span
            // throws while its own data is still untouched.
            CheckGapEnd(recorder.mLastGapEnds[channel], start);
            TrimDigital(recorder.mCollections.at(channel), start, end);
        }
    for (auto& [channel, recorder] : mDerivedDigitalRecorders)
    {
        CheckGapEnd(recorder.mLastGapEnd, start);
        TrimDigital(recorder.mCollection, start, end);
    }
    for (auto& [channel, recorder] : mAnalogRecorders)
    {
        // Channels limited to whole waveforms lose the ones that cross a border entirely. The
        // others are released by time, and their storage may still reach beyond the span at both
        // ends.
        if (recorder.mWholeWaveformsOnly)
        {
            KeepWholeWaveformsWithin(recorder.mCollection, start, end);
            continue;
        }
        recorder.mCollection.ReleaseBeforeThisTime(start);
        recorder.mCollection.ReleaseAfterThisTime(end);
    }
}

void DataRecorderSession::PrintChannelSummary()
{
    // Gives the stored side of a summary line. The readiness test keeps the summary usable for
    // channels that never delivered, as it also runs before the trim.
    const auto digitalLine = [](Graph::DigitalDataCollection2& collection) -> std::string {
        if (!collection.IsReady())
            return "collection holds nothing";
        auto reader = collection.GetReader();
        const GraphInterval stored = reader.GetGraphInterval();
        return fmt::format("collection holds from {} to {}, {} seconds, and {} transitions", stored.mBegin, stored.mEnd,
                           stored.mEnd.GetDifferenceSeconds(stored.mBegin), reader.CountTransitions());
    };
    for (auto& [channel, recorder] : mDerivedDigitalRecorders)
    {
        const GraphInterval& c = recorder.mCollectedInterval;
        ZLOG_INFO(Loggers::main, "Derived channel {} collected data from {} to {}, {} seconds. {}", channel, c.mBegin,
                  c.mEnd, c.mEnd.GetDifferenceSeconds(c.mBegin), digitalLine(recorder.mCollection));
    }
    for (auto& [port, recorder] : mLogicAnalyzerPortRecorders)
        for (const auto& [channel, settings] : recorder.mChannelSettings)
        {
            const auto collected = recorder.mCollectedIntervals.find(channel);
            auto collection = recorder.mCollections.find(channel);
            // If either entry is missing there is nothing to print, and going on would dereference
            // an end iterator.
            if (collected == recorder.mCollectedIntervals.end() || collection == recorder.mCollections.end())
            {
                ZLOG_INFO(Loggers::main, "LASC channel {}.{} collected no data", port, channel);
                continue;
            }
            const GraphInterval& c = collected->second;
            ZLOG_INFO(Loggers::main, "LASC channel {}.{} collected data from {} to {}, {} seconds. {}", port, channel,
                      c.mBegin, c.mEnd, c.mEnd.GetDifferenceSeconds(c.mBegin), digitalLine(collection->second));
        }
    for (auto& [channel, recorder] : mAnalogRecorders)
    {
        // The collected interval and the stored one are printed side by side because they may
        // differ: trimming cuts the collection but leaves the collected interval alone.
        const GraphInterval& c = recorder.mCollectedInterval;
        const GraphInterval stored = StoredInterval(recorder.mCollection);
        ZLOG_INFO(
            Loggers::main,
            "Analog channel {} collected data from {} to {}, {} seconds. collection holds from {} to {}, {} seconds",
            channel, c.mBegin, c.mEnd, c.mEnd.GetDifferenceSeconds(c.mBegin), stored.mBegin, stored.mEnd,
            stored.mEnd.GetDifferenceSeconds(stored.mBegin));
    }
}

GraphInterval DataRecorderSession::GetRecordedInterval()
{
    // Every channel that holds data counts alike: what they hold together, inside the trim
    // span (an analog collection keeps the whole chunks at its ends).
    std::vector<GraphInterval> stored;
    const auto addDigital = [&](Graph::DigitalDataCollection2& collection) {
        if (HoldsSamples(collection))
            stored.push_back(collection.GetReader().GetGraphInterval());
    };
    for (auto& [port, recorder] : mLogicAnalyzerPortRecorders)
        for (auto& [channel, collection] : recorder.mCollections)
            addDigital(collection);
    for (auto& [channel, recorder] : mDerivedDigitalRecorders)
        addDigital(recorder.mCollection);
    for (auto& [channel, recorder] : mAnalogRecorders)
    {
        auto reader = recorder.mCollection.GetReader();
        if (!reader.Empty())
            stored.push_back(reader.GetGraphInterval());
    }
    // This test must come before the trim span is added. Otherwise the span alone would be
    // returned as recorded time although no channel holds data.
    if (stored.empty())
        return {};
    // With a trim span of 10 to 20 and analog chunks stored from 9.5 to 20.5, the result still
    // ends at 20 and begins at 10.
    if (mTrimSpan)
        stored.push_back(*mTrimSpan);
    return Graph::ComputeCommonInterval(stored);
}

bool DataRecorderSession::EveryChannelHoldsData()
{
    // Judges by what the collections store now, not by what was delivered, so a channel emptied by
    // the trim fails. Without channels the answer is true.
    for (auto& [port, recorder] : mLogicAnalyzerPortRecorders)
        for (auto& [channel, collection] : recorder.mCollections)
            if (!HoldsSamples(collection))
                return false;
    for (auto& [channel, recorder] : mDerivedDigitalRecorders)
        if (!HoldsSamples(recorder.mCollection))
            return false;
    for (auto& [channel, recorder] : mAnalogRecorders)
        if (recorder.mCollection.GetReader().Empty())
            return false;
    return true;
}

bool DataRecorderSession::HoldsWhatWasAsked()
{
    const RecordedSpan span = GetRecordedSpan();
    if (!EveryChannelHoldsData() || !HasLength(span.mInterval))
        return false;
    return std::visit(Overloaded{[&](const TimedCaptureSettings& timed) {
                                     // The trim measures the span in time, the channels hold it in samples.
                                     constexpr double kSampleTolerance = 1e-9;
                                     // A hole fails the recording even if the pieces add up to the
                                     // duration. The tolerance only absorbs rounding: for 1 s
                                     // asked, 0.9999999995 s passes and 0.999999 s does not.
                                     return span.mGaps == 0 && span.mSeconds + kSampleTolerance >= timed.mDurationSec;
                                 },
                                 [&](const TriggeredCaptureSettings& triggered) {
                                     // The minimum applies to each analog channel separately, so a
                                     // surplus on one does not make up for a shortage on another.
                                     for (auto& [channel, recorder] : mAnalogRecorders)
                                         if (CountWaveforms(recorder.mCollection) < triggered.mMinWaveforms)
                                             return false;
                                     return true;
                                 }},
                      mOptions.mCaptureSettings);
}

DataRecorderSession::RecordedSpan DataRecorderSession::GetRecordedSpan()
{
    RecordedSpan span;
    span.mLongestStretchKept = mLongestStretchKept;
    // The export writes what the channels that hold data hold, so none of it is lost; but a
    // channel that holds nothing leaves the channels no time together.
    span.mInterval = GetRecordedInterval();
    if (!EveryChannelHoldsData())
        return span;
    // This is the length from end to end, holes included. It stands for triggered captures and is
    // replaced below for a timed one with holes.
    span.mSeconds = span.mInterval.mEnd.GetDifferenceSeconds(span.mInterval.mBegin);
    // Waveforms of a triggered capture lie apart by design: its span is what it holds.
    if (!std::holds_alternative<TimedCaptureSettings>(mOptions.mCaptureSettings) || !HasLength(span.mInterval))
        return span;
    std::optional<RecordedRuns> common;
    const auto add = [&](const RecordedRuns& runs) {
        // Clipping the first channel's runs to the recorded interval is enough, since each later
        // intersection can only shrink the result.
        common = common ? IntersectRuns(*common, runs) : ClipRuns(runs, span.mInterval);
    };
    // Every channel holds data here.
    for (auto& [port, recorder] : mLogicAnalyzerPortRecorders)
        for (auto& [channel, collection] : recorder.mCollections)
            add(recorder.mCollectedRuns[channel]);
    for (auto& [channel, recorder] : mDerivedDigitalRecorders)
        add(recorder.mCollectedRuns);
    for (auto& [channel, recorder] : mAnalogRecorders)
        add(recorder.mCollectedRuns);
    if (!common)
        return span;
    span.mHeld = *common;
    // Holes lie between neighbouring runs, so three runs mean two gaps. The empty case is handled
    // apart because size() - 1 would wrap around on an unsigned zero.
    span.mGaps = common->empty() ? 0 : common->size() - 1;
    // Without a hole the span's own length, free of the noise that summing pieces adds.
    const double held = TotalSeconds(*common);
    // The summed length replaces the end-to-end one when the two really differ. Runs of 0-2 s and
    // 3-5 s span 5 s but hold 4 s, so 4 is reported with one gap.
    if (span.mGaps > 0 || common->empty() || std::abs(held - span.mSeconds) > 1e-9)
        span.mSeconds = held;
    return span;
}

}  // namespace Zelkor
