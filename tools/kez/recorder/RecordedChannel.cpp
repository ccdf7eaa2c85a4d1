/*
 * Answers each question about a channel by testing which of three recorder pointers is set and
 * reading that recorder's own fields. A view holds no data itself, only a pointer and the
 * channel's numbers, so its answers follow the recorder's current state. Storage has two sides:
 * the live collection, which goes on growing, and a held copy of one stretch. Releases during the
 * capture work on the live one, while the trim reads whichever is to be written. For a held
 * stretch the order is PrepareHeld, SetHeldAside, then either WriteHeldCopy ahead of TrimTo, or
 * DropHeldCopy.
 */
#include "kez/recorder/RecordedChannel.h"
#include "kez/recorder/DigitalSpanCopy.h"
#include "kez/recorder/RecordingFiles.h"

#include "zelkor_base/Logging.h"

#include <algorithm>
#include <stdexcept>

namespace Zelkor {

using Graph::GraphInterval;
using Graph::GraphTime;

namespace {

// A hole that reaches into the kept span would be exported as data. What of it lies inside the
// span is judged by the rule that made it a hole: a sliver of less than half a sample, at either
// end of the span, skips no sample there.
void CheckGaps(const std::vector<RestartGap>& gaps, const GraphTime& start, const GraphTime& end)
{
    // Each hole is clipped to the span before it is judged. A hole wholly outside comes out
    // reversed: [1, 2] against a span of [5, 9] gives begin 5 and end 2, which RestartLeavesGap
    // has to take as no gap.
    for (const RestartGap& gap : gaps)
        if (RestartLeavesGap(std::max(gap.mHole.mBegin, start), std::min(gap.mHole.mEnd, end), gap.mSampleRate))
            throw std::runtime_error(
                fmt::format("gap end {} must be earlier than trim start {}", gap.mHole.mEnd, start));
}

// A named empty list lets TrimTo bind a reference in either case, without copying the channel's
// gaps.
const std::vector<RestartGap> kNoGaps;

void TrimDigital(Graph::DigitalDataCollection2& collection, const GraphTime& start, const GraphTime& end)
{
    // A channel that never delivered has nothing to cut.
    if (!collection.IsReady())
        return;
    // Taken by value, so both cuts are worked out from the same configuration whatever the first
    // release does to the collection.
    const Graph::SamplingConfiguration sampling = collection.GetSamplingConfiguration();
    collection.ReleaseAfterThisSampleNumber(SampleNumberAt(sampling, end));
    collection.ReleaseBeforeThisSampleNumber(SampleNumberAt(sampling, start));
}

// Being ready is not enough: after KeepNothing a collection is still ready but its sample interval
// is empty. Readiness is tested first, before a reader is asked for.
bool HoldsSamples(Graph::DigitalDataCollection2& collection)
{
    return collection.IsReady() && collection.GetReader().GetSampleInterval().Length() > 0;
}

// Calls `visit` with the interval of every stored waveform, in order.
template <class Visit>
void ForEachWaveform(Graph::WaveformDataCollection& collection, Visit&& visit)
{
    // A waveform can be stored as several chunks, so its interval runs from the begin of its first
    // chunk to the end of its last. `visit` returns false to stop the walk early.
    auto reader = collection.GetReader();
    for (auto chunk = reader.Begin(); !(chunk == reader.End());)
    {
        const auto waveform = chunk.GetWaveformIterator();
        const auto last = waveform.EndChunk().Previous();
        if (!visit(GraphInterval{chunk->GetGraphInterval().mBegin, last->GetGraphInterval().mEnd}))
            return;
        // Jumps to the first chunk of the next waveform; stepping chunk by chunk would visit a
        // waveform of three chunks three times.
        chunk = waveform.EndChunk();
    }
}

// Keeps the waveforms that lie wholly inside [start, end]; none is cut.
void KeepWholeWaveformsWithin(Graph::WaveformDataCollection& collection, const GraphTime& start, const GraphTime& end)
{
    // The walk only notes where to cut, and the releases follow once it is over, so the collection
    // does not change under its reader. With waveforms [0, 2], [3, 5] and [6, 8] and a span of [1,
    // 7], releaseBefore becomes 2 and releaseFrom 6, which leaves [3, 5].
    std::optional<GraphTime> releaseBefore;
    std::optional<GraphTime> releaseFrom;
    ForEachWaveform(collection, [&](const GraphInterval& waveform) {
        // Waveforms come in time order, so the last one to begin too early sets the final value.
        // One that overlaps the span at both ends also lands here and is let go whole.
        if (waveform.mBegin < start)
            releaseBefore = waveform.mEnd;
        else if (waveform.mEnd > end)
        {
            releaseFrom = waveform.mBegin;
            return false;
        }
        return true;
    });
    if (releaseBefore)
        collection.ReleaseBeforeThisTime(*releaseBefore);
    if (releaseFrom)
        collection.ReleaseAfterThisTime(*releaseFrom);
}

// CollectedRuns returns a reference, so the empty answer needs an object that outlives the call.
const RecordedRuns kNoRuns;

}  // namespace

int64_t CountWaveforms(Graph::WaveformDataCollection& collection)
{
    int64_t count = 0;
    // Returning true each time keeps the walk going to the last waveform; the count is of
    // waveforms, not chunks.
    ForEachWaveform(collection, [&](const GraphInterval&) {
        ++count;
        return true;
    });
    return count;
}

const char* RecordedChannel::KindName(Kind kind)
{
    switch (kind)
    {
    case Kind::SmartCable: return "SmartCable";
    case Kind::Derived: return "Derived";
    case Kind::Analog: return "Analog";
    }
    // Reached only by a value outside the enum.
    return "?";
}

RecordedChannel::RecordedChannel(LogicAnalyzerPortRecorder& port, int32_t portNumber, int32_t channel)
    : mKind(Kind::SmartCable), mPort(&port), mPortNumber(portNumber), mChannel(channel)
{
}

// The channel number is copied when the view is made; a later change to the settings would not
// show in it.
RecordedChannel::RecordedChannel(DerivedDigitalRecorder& derived)
    : mKind(Kind::Derived), mDerived(&derived), mChannel(derived.mSettings.mChannel)
{
}

RecordedChannel::RecordedChannel(AnalogRecorder& analog)
    : mKind(Kind::Analog), mAnalog(&analog), mChannel(analog.Channel())
{
}

std::string RecordedChannel::Name() const
{
    switch (mKind)
    {
    case Kind::SmartCable: return fmt::format("logic analyzer channel {}.{}", mPortNumber, mChannel);
    case Kind::Derived: return fmt::format("derived digital channel {}", mChannel);
    // Analog leaves the switch for the return below it, so that every path returns a value. The
    // next three methods are built the same way.
    case Kind::Analog: break;
    }
    return fmt::format("analog channel {}", mChannel);
}

std::string RecordedChannel::LogName() const
{
    switch (mKind)
    {
    case Kind::SmartCable: return fmt::format("LASC channel {}.{}", mPortNumber, mChannel);
    case Kind::Derived: return fmt::format("Derived channel {}", mChannel);
    case Kind::Analog: break;
    }
    return fmt::format("Analog channel {}", mChannel);
}

std::string RecordedChannel::ExportName() const
{
    switch (mKind)
    {
    case Kind::SmartCable: return RecordingFiles::CableChannelName(mPortNumber, mChannel);
    case Kind::Derived: return RecordingFiles::DerivedChannelName(mChannel);
    case Kind::Analog: break;
    }
    return RecordingFiles::AnalogChannelName(mChannel);
}

std::filesystem::path RecordedChannel::ExportFile(const std::filesystem::path& outputPath) const
{
    switch (mKind)
    {
    case Kind::SmartCable: return RecordingFiles::CableChannelFile(outputPath, mPortNumber, mChannel);
    case Kind::Derived: return RecordingFiles::DerivedChannelFile(outputPath, mChannel);
    case Kind::Analog: break;
    }
    return RecordingFiles::AnalogChannelFile(outputPath, mChannel);
}

// --- the intake's bookkeeping --------------------------------------------------------------

GraphInterval RecordedChannel::CollectedInterval() const
{
    if (mPort)
    {
        // Looked up with find, so that asking about a channel that has delivered nothing adds no
        // entry for it. The default interval returned then has no length, which is what Delivered
        // tests.
        const auto found = mPort->mCollectedIntervals.find(mChannel);
        return found == mPort->mCollectedIntervals.end() ? GraphInterval{} : found->second;
    }
    return mDerived ? mDerived->mCollectedInterval : mAnalog->mCollectedInterval;
}

bool RecordedChannel::Delivered() const { return HasLength(CollectedInterval()); }

const RecordedRuns& RecordedChannel::CollectedRuns() const
{
    if (mPort)
    {
        const auto found = mPort->mCollectedRuns.find(mChannel);
        return found == mPort->mCollectedRuns.end() ? kNoRuns : found->second;
    }
    return mDerived ? mDerived->mCollectedRuns : mAnalog->mCollectedRuns;
}

void RecordedChannel::DropCollectedRunsBefore(const GraphTime& t)
{
    if (mPort)
    {
        // A channel without an entry has no runs to drop. Where there is one, its last run
        // survives, if only as an empty one.
        if (const auto found = mPort->mCollectedRuns.find(mChannel); found != mPort->mCollectedRuns.end())
            DropRunsBefore(found->second, t);
        return;
    }
    DropRunsBefore(mDerived ? mDerived->mCollectedRuns : mAnalog->mCollectedRuns, t);
}

void RecordedChannel::ClipCollectedRuns(const TimedHold& hold)
{
    if (mPort)
    {
        // The list of cut times is made on first use, and only for a channel that has runs.
        // ClipRunsToHold gets it to note its cuts in, and RunCutAt searches it later.
        if (const auto found = mPort->mCollectedRuns.find(mChannel); found != mPort->mCollectedRuns.end())
            ClipRunsToHold(found->second, hold, &mPort->mRunsCutAt[mChannel]);
        return;
    }
    if (mDerived)
        ClipRunsToHold(mDerived->mCollectedRuns, hold, &mDerived->mRunsCutAt);
    else
        ClipRunsToHold(mAnalog->mCollectedRuns, hold, &mAnalog->mRunsCutAt);
}

bool RecordedChannel::RunCutAt(const GraphTime& end) const
{
    const std::vector<GraphTime>* cuts = nullptr;
    if (mPort)
    {
        const auto found = mPort->mRunsCutAt.find(mChannel);
        cuts = found == mPort->mRunsCutAt.end() ? nullptr : &found->second;
    }
    else
        cuts = mDerived ? &mDerived->mRunsCutAt : &mAnalog->mRunsCutAt;
    // The comparison is exact: `end` must be the very time that was noted, as one that differs in
    // its last bits is not found.
    return cuts && std::find(cuts->begin(), cuts->end(), end) != cuts->end();
}

const DigitalLoss* RecordedChannel::Loss() const
{
    if (mPort)
    {
        const auto found = mPort->mLosses.find(mChannel);
        return found == mPort->mLosses.end() ? nullptr : &found->second;
    }
    // A derived channel gets its record even when nothing was lost, so a pointer alone does not
    // prove a loss. BrokenOffAt therefore tests mPlaceLost too.
    return mDerived ? &mDerived->mLoss : nullptr;
}

std::optional<GraphTime> RecordedChannel::BrokenOffAt() const
{
    const DigitalLoss* loss = Loss();
    if (!loss || !loss->mPlaceLost)
        return std::nullopt;
    const GraphInterval collected = CollectedInterval();
    return HasLength(collected) ? collected.mEnd : GraphTime();
}

std::optional<GraphTime> RecordedChannel::PassedTo() const
{
    const std::optional<GraphTime> at = BrokenOffAt();
    // Before any delivery BrokenOffAt gives the zero time, which is no place in the stream to
    // count from. Otherwise, data that ended at 4 s with 0.5 s unplaced gives 4.5 s. Loss() cannot
    // be null below, since BrokenOffAt returned a time.
    if (!at || !Delivered())
        return std::nullopt;
    return *at + Loss()->mUnplacedSeconds;
}

// --- storage ---------------------------------------------------------------------------------

Graph::DigitalDataCollection2* RecordedChannel::LiveDigitalCollection() const
{
    // Null for an analog channel and for a smart-cable channel with no entry yet. A derived
    // channel always has a collection, but it may not be ready, so callers test for both.
    if (mPort)
    {
        const auto found = mPort->mCollections.find(mChannel);
        return found == mPort->mCollections.end() ? nullptr : &found->second;
    }
    return mDerived ? &mDerived->mCollection : nullptr;
}

Graph::DigitalDataCollection2* RecordedChannel::DigitalHeldCopy() const
{
    if (mPort)
    {
        const auto found = mPort->mHeldCopies.find(mChannel);
        return found == mPort->mHeldCopies.end() ? nullptr : found->second.get();
    }
    return mDerived ? mDerived->mHeldCopy.get() : nullptr;
}

Graph::DigitalDataCollection2* RecordedChannel::DigitalCollection() const
{
    // A smart-cable port has one flag for all its channels, while the copies are kept per channel.
    // A channel without a copy, or with a null one, falls back to its live collection.
    const bool writesCopy = (mPort && mPort->mWritesHeldCopy) || (mDerived && mDerived->mWritesHeldCopy);
    if (writesCopy)
        if (Graph::DigitalDataCollection2* copy = DigitalHeldCopy())
            return copy;
    return LiveDigitalCollection();
}

bool RecordedChannel::StoresUpTo(const GraphTime& t) const
{
    if (mAnalog)
    {
        auto reader = mAnalog->mCollection->GetReader();
        // Emptiness is tested before the interval is read. Data that ends exactly at `t` counts as
        // reaching it.
        return !reader.Empty() && !(reader.GetGraphInterval().mEnd < t);
    }
    Graph::DigitalDataCollection2* collection = LiveDigitalCollection();
    return collection && HoldsSamples(*collection) && !(collection->GetReader().GetGraphInterval().mEnd < t);
}

RecordedChannel::HeldPart RecordedChannel::PrepareHeld(const GraphInterval& span) const
{
    HeldPart part;
    if (mAnalog)
    {
        part.mAfter = mAnalog->ChunksAfter(span);
        return part;
    }
    Graph::DigitalDataCollection2* collection = LiveDigitalCollection();
    if (!collection || !collection->IsReady())
        return part;
    // A sample either side: the trim cuts the copy to the sample as it does the collection.
    const Graph::SamplingConfiguration& sampling = collection->GetSamplingConfiguration();
    // With a span from sample 100 to sample 200 the range is {99, 202}; its end is exclusive, so
    // 201 is the last sample asked for.
    part.mCopy = CopyDigitalSpan(*collection,
                                 {SampleNumberAt(sampling, span.mBegin) - 1, SampleNumberAt(sampling, span.mEnd) + 2});
    return part;
}

void RecordedChannel::SetHeldAside(const GraphInterval& span, HeldPart part)
{
    // Takes only the half of `part` that fits the channel's kind. A digital part without a copy
    // still replaces the copy before it, leaving none.
    if (mAnalog)
        mAnalog->SetAside(span, std::move(part.mAfter));
    else if (mPort)
        mPort->mHeldCopies[mChannel] = std::move(part.mCopy);
    else if (mDerived)
        mDerived->mHeldCopy = std::move(part.mCopy);
}

void RecordedChannel::WriteHeldCopy()
{
    // The analog flag is set only if a copy exists. The digital flags need no such test, because
    // DigitalCollection falls back by itself.
    if (mAnalog)
        mAnalog->mWritesHeldCopy = mAnalog->mHeldCopy != nullptr;
    else if (mPort)
        mPort->mWritesHeldCopy = true;
    else if (mDerived)
        mDerived->mWritesHeldCopy = true;
}

void RecordedChannel::DropHeldCopy()
{
    if (mAnalog)
        mAnalog->mHeldCopy.reset();
    else if (mPort)
        mPort->mHeldCopies.erase(mChannel);
    else if (mDerived)
        mDerived->mHeldCopy.reset();
}

std::vector<GraphInterval> RecordedChannel::StoredStretches() const
{
    std::vector<GraphInterval> stretches;
    if (mAnalog)
    {
        // The held copy comes first because it lies earlier in time; the joining below compares
        // each chunk only with the last stretch, across both collections.
        for (Graph::WaveformDataCollection* collection : {mAnalog->mHeldCopy.get(), mAnalog->mCollection.get()})
        {
            if (!collection)
                continue;
            auto reader = collection->GetReader();
            for (auto chunk = reader.Begin(); !(chunk == reader.End()); ++chunk)
            {
                const GraphInterval interval = chunk->GetGraphInterval();
                // At 1000 samples per second the tolerance is 0.5 ms: a chunk that begins 0.4 ms
                // after the last stretch joins it, one 0.6 ms after starts a new stretch. Without
                // a sample rate only touching or overlapping chunks join.
                const double halfSample = chunk->mSampleRate > 0 ? 0.5 / chunk->mSampleRate : 0.0;
                if (!stretches.empty() && !(interval.mBegin.GetDifferenceSeconds(stretches.back().mEnd) > halfSample))
                    stretches.back().mEnd = std::max(stretches.back().mEnd, interval.mEnd);
                else
                    stretches.push_back(interval);
            }
        }
        const std::vector<GraphInterval> waiting = mAnalog->WaitingWaveforms();
        stretches.insert(stretches.end(), waiting.begin(), waiting.end());
        return stretches;
    }
    // Unlike the analog chunks, the copy and the live collection stay separate stretches even
    // where they meet.
    for (Graph::DigitalDataCollection2* collection : {DigitalHeldCopy(), LiveDigitalCollection()})
        if (collection && HoldsSamples(*collection))
            stretches.push_back(collection->GetReader().GetGraphInterval());
    return stretches;
}

uint64_t RecordedChannel::HeldBytes() const
{
    if (mAnalog)
        return mAnalog->mCollection->GetMemoryUse() + mAnalog->WaitingBytes() +
               (mAnalog->mHeldCopy ? mAnalog->mHeldCopy->GetMemoryUse() : 0);
    uint64_t bytes = 0;
    // Both collections are counted, not just the one DigitalCollection would choose, since both
    // take up memory.
    for (Graph::DigitalDataCollection2* collection : {DigitalHeldCopy(), LiveDigitalCollection()})
        if (collection)
            bytes += collection->GetMemoryUse();
    return bytes;
}

bool RecordedChannel::HasStorage() const { return mAnalog || DigitalCollection(); }

bool RecordedChannel::HoldsData() const
{
    if (mAnalog)
        return !mAnalog->Stored().GetReader().Empty();
    Graph::DigitalDataCollection2* collection = DigitalCollection();
    return collection && HoldsSamples(*collection);
}

GraphInterval RecordedChannel::StoredInterval() const
{
    // Read without a test for emptiness, so HoldsData has to be asked first.
    if (mAnalog)
        return mAnalog->Stored().GetReader().GetGraphInterval();
    Graph::DigitalDataCollection2* collection = DigitalCollection();
    return collection && collection->IsReady() ? collection->GetReader().GetGraphInterval() : GraphInterval{};
}

void RecordedChannel::ReleaseStoredBefore(const GraphTime& t)
{
    if (mAnalog)
    {
        // Only the live collection is cut, so a stretch already set aside is left whole.
        mAnalog->mCollection->ReleaseBeforeThisTime(t);
        return;
    }
    Graph::DigitalDataCollection2* collection = LiveDigitalCollection();
    if (!collection || !collection->IsReady())
        return;
    const Graph::SampleInterval stored = collection->GetReader().GetSampleInterval();
    // The last sample stays: the collection goes on from there.
    const int64_t sample = std::min(SampleNumberAt(collection->GetSamplingConfiguration(), t), stored.mEnd - 1);
    // With samples {100, 200} stored and `t` at sample 250, the minimum is 199 and that one sample
    // stays. With `t` at sample 80 nothing is released, and an empty collection fails the test as
    // well.
    if (sample > stored.mBegin)
        collection->ReleaseBeforeThisSampleNumber(sample);
}

void RecordedChannel::TrimTo(const GraphTime& start, const GraphTime& end)
{
    if (mPort)
    {
        const auto gaps = mPort->mGaps.find(mChannel);
        // The gaps are checked before anything is cut, so a throw leaves the stored data as it
        // was.
        CheckGaps(gaps == mPort->mGaps.end() ? kNoGaps : gaps->second, start, end);
        Graph::DigitalDataCollection2* collection = DigitalCollection();
        if (!collection)
            throw std::out_of_range(fmt::format("{} has no collection", Name()));
        TrimDigital(*collection, start, end);
        return;
    }
    if (mDerived)
    {
        CheckGaps(mDerived->mGaps, start, end);
        // A derived channel owns its collection, so DigitalCollection cannot return null here.
        TrimDigital(*DigitalCollection(), start, end);
        return;
    }
    if (mAnalog->mWholeWaveformsOnly)
    {
        KeepWholeWaveformsWithin(mAnalog->Stored(), start, end);
        return;
    }
    mAnalog->Stored().ReleaseBeforeThisTime(start);
    mAnalog->Stored().ReleaseAfterThisTime(end);
}

void RecordedChannel::KeepNothing()
{
    if (mAnalog)
    {
        // Every chunk ends at or before the end of the last one.
        if (HoldsData())
            mAnalog->Stored().ReleaseBeforeThisTime(StoredInterval().mEnd);
        return;
    }
    Graph::DigitalDataCollection2* collection = DigitalCollection();
    // The end of the interval is exclusive: with {100, 200} stored, releasing before 200 lets go
    // of 199 too.
    if (collection && collection->IsReady())
        collection->ReleaseBeforeThisSampleNumber(collection->GetReader().GetSampleInterval().mEnd);
}

std::vector<RecordedChannel> ListRecordedChannels(std::map<int32_t, LogicAnalyzerPortRecorder>& ports,
                                                  std::map<int32_t, DerivedDigitalRecorder>& derived,
                                                  std::map<int32_t, AnalogRecorder>& analog)
{
    std::vector<RecordedChannel> channels;
    // The recorders are taken by reference because each view keeps their address. Channels are
    // listed from the settings, so one without a collection yet is included.
    for (auto& [port, recorder] : ports)
        for (const auto& [channel, settings] : recorder.mChannelSettings)
            channels.emplace_back(recorder, port, channel);
    for (auto& [channel, recorder] : derived)
        channels.emplace_back(recorder);
    for (auto& [channel, recorder] : analog)
        channels.emplace_back(recorder);
    return channels;
}

}  // namespace Zelkor
