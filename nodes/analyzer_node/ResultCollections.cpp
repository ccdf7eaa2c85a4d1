#include "analyzer_node/ResultCollections.h"

#include <algorithm>
#include <cmath>
#include <exception>

namespace Zelkor::Graph {
namespace {

// The first index of the reader's window for which keyBefore does not hold; keyBefore
// holds for a leading run of the window.
template <typename Reader, typename Predicate>
std::uint64_t PartitionPoint(const Reader& reader, Predicate keyBefore)
{
    const IndexInterval window = reader.GetIndexInterval();
    std::uint64_t low = window.mBegin;
    std::uint64_t count = window.mEnd - window.mBegin;
    while (count > 0)
    {
        const std::uint64_t half = count / 2;
        const std::uint64_t middle = low + half;
        if (keyBefore(reader[middle]))
        {
            low = middle + 1;
            count -= half + 1;
        }
        else
        {
            count = half;
        }
    }
    return low;
}

// The last element whose key is at or before x.
template <typename Reader, typename Predicate>
std::optional<std::uint64_t> LastAtOrBefore(const Reader& reader, Predicate atOrBefore)
{
    const std::uint64_t point = PartitionPoint(reader, atOrBefore);
    if (point == reader.GetIndexInterval().mBegin)
        return std::nullopt;
    return point - 1;
}

// The first element whose key is not before x.
template <typename Reader, typename Predicate>
std::optional<std::uint64_t> FirstNotBefore(const Reader& reader, Predicate before)
{
    const std::uint64_t point = PartitionPoint(reader, before);
    if (point == reader.GetIndexInterval().mEnd)
        return std::nullopt;
    return point;
}

// From the first element that ends after the begin to the first that starts at or after
// the end.
template <typename Reader, typename EndsByBegin, typename StartsBeforeEnd>
std::optional<IndexInterval> Range(const Reader& reader, EndsByBegin endsByBegin, StartsBeforeEnd startsBeforeEnd)
{
    const std::uint64_t first = PartitionPoint(reader, endsByBegin);
    if (first == reader.GetIndexInterval().mEnd)
        return std::nullopt;
    const std::uint64_t second = PartitionPoint(reader, startsBeforeEnd);
    if (first == second)
        return std::nullopt;
    return IndexInterval{first, second};
}

// The searches cannot report a collection that is gone: it finds nothing.
template <typename Search>
auto NothingIfGone(Search search) -> decltype(search())
{
    try
    {
        return search();
    }
    catch (const std::exception&)
    {
        return std::nullopt;
    }
}

}  // namespace

std::uint64_t LegacyAnalyzerDataCollection::Append(const Frame& frame)
{
    return AppendThen(frame, [this, &frame](std::uint64_t index) {
        // One writer at a time (the state mutex): an odd version while the pair changes.
        // Release stores keep the odd version ahead of the pair (no fences: the thread
        // sanitizer does not follow them).
        const std::uint64_t version = mNewestVersion.load(std::memory_order_relaxed);
        mNewestVersion.store(version + 1, std::memory_order_relaxed);
        mNewestIndex.store(index, std::memory_order_release);
        mNewestEndSample.store(frame.mEndSample, std::memory_order_release);
        mNewestVersion.store(version + 2, std::memory_order_release);
    });
}

namespace {

void RaiseTo(std::atomic<std::uint64_t>& value, std::uint64_t raised)
{
    std::uint64_t current = value.load();
    while (current < raised && !value.compare_exchange_weak(current, raised))
    {
    }
}

void LowerTo(std::atomic<std::uint64_t>& value, std::uint64_t lowered)
{
    std::uint64_t current = value.load();
    while (current > lowered && !value.compare_exchange_weak(current, lowered))
    {
    }
}

}  // namespace

void LegacyAnalyzerDataCollection::ReleaseBeforeThisIndex(std::uint64_t index)
{
    RaiseTo(mReleasedBefore, index);
    ResultCollection::ReleaseBeforeThisIndex(index);
}

void LegacyAnalyzerDataCollection::ReleaseAfterThisIndex(std::uint64_t index)
{
    if (index != UINT64_MAX)  // nothing lies above the largest index
        ReleaseFromThisIndex(index + 1);
}

void LegacyAnalyzerDataCollection::ReleaseFromThisIndex(std::uint64_t index)
{
    LowerTo(mReleasedFrom, index);
    ResultCollection::ReleaseFromThisIndex(index);
}

std::optional<std::int64_t> LegacyAnalyzerDataCollection::NewestEndSample() const
{
    // Acquire loads of the pair: a pair from a write under way shows its odd version in
    // the second read of the version.
    const std::uint64_t version = mNewestVersion.load(std::memory_order_acquire);
    const std::uint64_t index = mNewestIndex.load(std::memory_order_acquire);
    const std::int64_t endSample = mNewestEndSample.load(std::memory_order_acquire);
    const bool whole = version % 2 == 0 && mNewestVersion.load(std::memory_order_relaxed) == version;
    // No release request reaches the newest frame: it ends the window a reader would get.
    // A request noted after these reads is a discard that comes after this call.
    if (whole && index != UINT64_MAX && index >= mReleasedBefore.load() && index < mReleasedFrom.load())
        return endSample;
    // Released frames about, or a back release that left an older frame the newest: the
    // newest frame counted, read under the state mutex while it still exists.
    const std::uint64_t count = Count();
    if (count == 0)
        return std::nullopt;
    const std::optional<Frame> newest = TryCopyAt(count - 1);
    if (!newest)
        return std::nullopt;
    return newest->mEndSample;
}

std::optional<std::uint64_t> LegacyAnalyzerDataCollection::GetFrameBefore(const Reader& reader, std::int64_t sample)
{
    return NothingIfGone(
        [&] { return LastAtOrBefore(reader, [&](const Frame& frame) { return frame.mEndSample <= sample; }); });
}

std::optional<std::uint64_t> LegacyAnalyzerDataCollection::GetFrameStartingAtOrAfter(const Reader& reader,
                                                                                     std::int64_t sample)
{
    return NothingIfGone(
        [&] { return FirstNotBefore(reader, [&](const Frame& frame) { return frame.mStartSample < sample; }); });
}

std::optional<IndexInterval> LegacyAnalyzerDataCollection::GetFramesInRange(const Reader& reader,
                                                                            SampleInterval interval)
{
    return NothingIfGone([&] {
        return Range(
            reader, [&](const Frame& frame) { return frame.mEndSample <= interval.mBegin; },
            [&](const Frame& frame) { return frame.mStartSample < interval.mEnd; });
    });
}

SampleInterval LegacyAnalyzerDataCollection::GetSampleInterval(const Reader& reader)
{
    const IndexInterval window = reader.GetIndexInterval();
    if (window.IsEmpty())
        return {};
    // Wrapping, so the largest end sample gives no overflow.
    const auto end = static_cast<std::uint64_t>(reader[window.mEnd - 1].mEndSample) + 1;
    return {reader[window.mBegin].mStartSample, static_cast<std::int64_t>(end)};
}

void AnalyzerDataCollection::SetSampling(const SamplingConfiguration& sampling)
{
    std::lock_guard lock(mSamplingMutex);
    mSampling = sampling;
}

SamplingConfiguration AnalyzerDataCollection::GetSampling() const
{
    std::lock_guard lock(mSamplingMutex);
    return mSampling;
}

GraphTime AnalyzerDataCollection::TimeOf(const SamplingConfiguration& sampling, std::int64_t sample)
{
    if (!(sampling.mSampleRate > 0.0 && std::isfinite(sampling.mSampleRate)))
        return sampling.mStartTime;
    return ToGraphTime(sample, sampling);
}

std::optional<std::uint64_t> AnalyzerDataCollection::GetFrameBeforeSample(const Reader& reader, std::int64_t sample)
{
    return NothingIfGone([&] {
        return LastAtOrBefore(reader, [&](const FrameV2Record& frame) { return frame.GetEndSample() <= sample; });
    });
}

std::optional<std::uint64_t> AnalyzerDataCollection::GetFrameBefore(const Reader& reader, const GraphTime& time) const
{
    const SamplingConfiguration sampling = GetSampling();
    return NothingIfGone([&] {
        return LastAtOrBefore(
            reader, [&](const FrameV2Record& frame) { return TimeOf(sampling, frame.GetEndSample()) <= time; });
    });
}

std::optional<std::uint64_t> AnalyzerDataCollection::GetFrameStartingAtOrAfter(const Reader& reader,
                                                                               const GraphTime& time) const
{
    const SamplingConfiguration sampling = GetSampling();
    return NothingIfGone([&] {
        return FirstNotBefore(
            reader, [&](const FrameV2Record& frame) { return TimeOf(sampling, frame.GetStartSample()) < time; });
    });
}

std::optional<IndexInterval> AnalyzerDataCollection::GetFramesInRange(const Reader& reader,
                                                                      const GraphInterval& interval) const
{
    const SamplingConfiguration sampling = GetSampling();
    return NothingIfGone([&] {
        return Range(
            reader,
            [&](const FrameV2Record& frame) { return TimeOf(sampling, frame.GetEndSample()) <= interval.mBegin; },
            [&](const FrameV2Record& frame) { return TimeOf(sampling, frame.GetStartSample()) < interval.mEnd; });
    });
}

GraphInterval AnalyzerDataCollection::GetGraphInterval(const Reader& reader) const
{
    const IndexInterval window = reader.GetIndexInterval();
    if (window.IsEmpty())
        return {};
    const SamplingConfiguration sampling = GetSampling();
    return {TimeOf(sampling, reader[window.mBegin].GetStartSample()),
            TimeOf(sampling, reader[window.mEnd - 1].GetEndSample())};
}

std::optional<std::uint64_t> LegacyMarkerDataCollection::GetMarkerBefore(const Reader& reader, std::int64_t sample)
{
    const auto limit = static_cast<std::uint64_t>(sample);
    return NothingIfGone(
        [&] { return LastAtOrBefore(reader, [&](const MarkerData& marker) { return marker.mSample <= limit; }); });
}

std::optional<IndexInterval> LegacyMarkerDataCollection::GetMarkersInRange(const Reader& reader,
                                                                           SampleInterval interval)
{
    const auto begin = static_cast<std::uint64_t>(interval.mBegin);
    const auto end = static_cast<std::uint64_t>(interval.mEnd);
    return NothingIfGone([&] {
        return Range(
            reader, [&](const MarkerData& marker) { return marker.mSample < begin; },
            [&](const MarkerData& marker) { return marker.mSample < end; });
    });
}

}  // namespace Zelkor::Graph
