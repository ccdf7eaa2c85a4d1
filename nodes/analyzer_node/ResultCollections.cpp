#include "analyzer_node/ResultCollections.h"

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

std::optional<std::uint64_t> AnalyzerDataCollection::GetFrameBefore(const Reader& reader, const GraphTime& time)
{
    return NothingIfGone(
        [&] { return LastAtOrBefore(reader, [&](const FrameV2Data& frame) { return frame.mEndTime <= time; }); });
}

std::optional<std::uint64_t> AnalyzerDataCollection::GetFrameStartingAtOrAfter(const Reader& reader,
                                                                               const GraphTime& time)
{
    return NothingIfGone(
        [&] { return FirstNotBefore(reader, [&](const FrameV2Data& frame) { return frame.mStartTime < time; }); });
}

std::optional<IndexInterval> AnalyzerDataCollection::GetFramesInRange(const Reader& reader,
                                                                      const GraphInterval& interval)
{
    return NothingIfGone([&] {
        return Range(
            reader, [&](const FrameV2Data& frame) { return frame.mEndTime <= interval.mBegin; },
            [&](const FrameV2Data& frame) { return frame.mStartTime < interval.mEnd; });
    });
}

GraphInterval AnalyzerDataCollection::GetGraphInterval(const Reader& reader)
{
    const IndexInterval window = reader.GetIndexInterval();
    if (window.IsEmpty())
        return {};
    return {reader[window.mBegin].mStartTime, reader[window.mEnd - 1].mEndTime};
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
