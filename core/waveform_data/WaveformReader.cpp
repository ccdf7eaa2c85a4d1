// Readers of the waveform collection: chunk and waveform iterators, statistics through
// the pyramid, value sets and the searches over chunk positions.
//
// Searches bisect the snapshot through the index's keys: by start time, or by waveform id
// with an id probe (ids never decrease along the snapshot, so the two orders agree). A
// search over a sub-range [first, last) takes the snapshot-wide answer and cuts it to the
// range, which gives the same position because both orders are monotone.

#include "waveform_data/WaveformDataCollection.h"

#include "waveform_data/WaveformStatistics.h"
#include "zelkor_base/Assert.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace Zelkor::Graph {

using ChunkIterator = WaveformDataCollection::ChunkIterator;
using WaveformIterator = WaveformDataCollection::WaveformIterator;
using WaveformSampleIterator = WaveformDataCollection::WaveformSampleIterator;
using Reader = WaveformDataCollection::Reader;

namespace {

ChunkIterator Clamp(const ChunkIterator& it, const ChunkIterator& first, const ChunkIterator& last)
{
    if (it.Index() < first.Index())
        return first;
    if (it.Index() > last.Index())
        return last;
    return it;
}

ChunkIterator Wrap(const ChunkIterator& like, const WaveformDataCollection::HeaderMap::Iterator& it)
{
    return ChunkIterator(like.GetReader(), it);
}

const WaveformDataCollection::HeaderMap::Reader& MapOf(const ChunkIterator& it) { return it.GetReader()->MapReader(); }

// The first chunk in [first, last) whose waveform id is not below id.
ChunkIterator FirstWithIdNotBelow(const ChunkIterator& first, const ChunkIterator& last, uint64_t id)
{
    return Clamp(Wrap(first, MapOf(first).FindIntersectingUpperBound(WaveformKey::ById(id))), first, last);
}

// The first chunk in [first, last) whose waveform id is above id.
ChunkIterator FirstWithIdAbove(const ChunkIterator& first, const ChunkIterator& last, uint64_t id)
{
    if (id == UINT64_MAX)
        return last;
    return FirstWithIdNotBelow(first, last, id + 1);
}

// The first chunk in [first, last) whose end is after t.
ChunkIterator FirstEndingAfter(const ChunkIterator& first, const ChunkIterator& last, const GraphTime& t)
{
    ChunkIterator it = Clamp(Wrap(first, MapOf(first).FindIntersectingLowerBound(WaveformKey::AtTime(t))), first, last);
    while (!(it == last) && !(it->GetEndTime() > t))
        ++it;
    return it;
}

// The first chunk in [first, last) whose begin is not before t.
ChunkIterator FirstStartingAtOrAfter(const ChunkIterator& first, const ChunkIterator& last, const GraphTime& t)
{
    return Clamp(Wrap(first, MapOf(first).FindIntersectingUpperBound(WaveformKey::AtTime(t))), first, last);
}

// The first chunk in [first, last) whose begin is after t.
ChunkIterator FirstStartingAfter(const ChunkIterator& first, const ChunkIterator& last, const GraphTime& t)
{
    ChunkIterator it = FirstStartingAtOrAfter(first, last, t);
    while (!(it == last) && !(it->GetGraphInterval().mBegin > t))
        ++it;
    return it;
}

// The first chunk in [first, last) of one waveform whose sample interval ends after s.
ChunkIterator FirstChunkEndingAfterSample(const ChunkIterator& first, const ChunkIterator& last, int64_t s)
{
    if (first == last)
        return last;
    const PackedWaveformData& h = *first;
    // Within one waveform sample numbers and times are in the same order; the time search
    // lands on or next to the chunk, and the sample numbers settle it exactly.
    ChunkIterator it = FirstEndingAfter(first, last, ToGraphTime(s, h.mSampleRate, h.mStartTime));
    while (!(it == first) && it.Previous()->mSampleInterval.mEnd > s)
        --it;
    while (!(it == last) && it->mSampleInterval.mEnd <= s)
        ++it;
    return it;
}

void MergeCodes(AnalogStats& stats, const PackedWaveformData& h, int64_t begin, int64_t end)
{
    const int64_t cb = h.mSampleInterval.mBegin;
    begin = std::max(begin, cb);
    end = std::min(end, cb + static_cast<int64_t>(h.mSamples.size()));
    for (int64_t s = begin; s < end; ++s)
        stats.Merge(h.mSamples[static_cast<size_t>(s - cb)]);
}

}  // namespace

// ---- pyramid ---------------------------------------------------------------------------

AnalogStats PackedWaveformGetStats(const PackedWaveformData& data, const SampleInterval& interval, int32_t level,
                                   uint32_t entry, uint32_t blocks)
{
    const int64_t cb = data.mSampleInterval.mBegin;
    AnalogStats result;
    if (level < 0)
    {
        // Half a level-0 entry: 8 codes, read directly.
        const int64_t f = cb + 8 * int64_t{entry};
        MergeCodes(result, data, std::max(f, interval.mBegin), std::min(f + 8, interval.mEnd));
        return result;
    }
    ZELKOR_ASSERT(data.mAnalogStats.size() > 0);
    const int64_t w = int64_t{16} << level;
    const int64_t f = cb + w * int64_t{entry};
    if (f >= interval.mBegin && f + w <= interval.mEnd)
    {
        const uint64_t offset_into_stats_bytes =
            uint64_t{blocks} * kWaveformStatsLevelOffsets[static_cast<size_t>(level)] + 4 * uint64_t{entry};
        ZELKOR_ASSERT(offset_into_stats_bytes < data.mAnalogStats.size_bytes());
        return {data.mAnalogStats[offset_into_stats_bytes / 2], data.mAnalogStats[offset_into_stats_bytes / 2 + 1]};
    }
    if (f + w <= interval.mBegin || f >= interval.mEnd)
        return result;
    result = PackedWaveformGetStats(data, interval, level - 1, 2 * entry, blocks);
    result.Merge(PackedWaveformGetStats(data, interval, level - 1, 2 * entry + 1, blocks));
    return result;
}

// ---- chunk iterator ----------------------------------------------------------------------

WaveformIterator ChunkIterator::GetWaveformIterator() const
{
    const PackedWaveformData& h = **this;
    const ChunkIterator begin = mReader->Begin();
    const ChunkIterator end = mReader->End();
    // Chunk 0 starts its waveform, and the last chunk ends it; only the others need a search.
    const ChunkIterator first = h.mWaveformChunkIndex == 0 ? *this : FirstWithIdNotBelow(begin, *this, h.mWaveformId);
    const ChunkIterator last =
        h.mWaveformChunkIndex + 1 == h.mTotalChunksInWaveform ? Next() : FirstWithIdAbove(*this, end, h.mWaveformId);
    return {mReader, first, last};
}

AnalogStats ChunkIterator::GetStats(const SampleInterval& requested) const
{
    ZELKOR_ASSERT_AS(requested.Length() > 0, "interval.Length() > 0", "Cannot GetStats for 0 samples");
    const PackedWaveformData& h = **this;
    const int64_t cb = h.mSampleInterval.mBegin;
    // Cut to the chunk: codes outside it are not this chunk's to read.
    const SampleInterval interval{std::max(requested.mBegin, cb),
                                  std::min(requested.mEnd, cb + static_cast<int64_t>(h.mSamples.size()))};
    AnalogStats result;
    if (interval.mBegin >= interval.mEnd)
        return result;
    if (h.mAnalogStats.empty())
    {
        MergeCodes(result, h, interval.mBegin, interval.mEnd);
        return result;
    }
    const uint32_t blocks = h.StatsBlockCount();
    const int64_t firstEntry = (interval.mBegin - cb) / 256;
    const int64_t endEntry = std::min<int64_t>(((interval.mEnd - cb) + 255) / 256, blocks);
    // Level-4 entries wholly inside the interval are read in place; only the (at most two)
    // entries cut by the interval's edges descend the pyramid.
    const int16_t* level4 = h.mAnalogStats.data() + uint64_t{blocks} * kWaveformStatsLevelOffsets[4] / 2;
    for (int64_t k = firstEntry; k < endEntry; ++k)
    {
        const int64_t f = cb + 256 * k;
        if (f >= interval.mBegin && f + 256 <= interval.mEnd)
            result.Merge(AnalogStats(level4[2 * k], level4[2 * k + 1]));
        else
            result.Merge(PackedWaveformGetStats(h, interval, 4, static_cast<uint32_t>(k), blocks));
    }
    const int64_t covered = cb + 256 * int64_t{blocks};
    if (interval.mEnd > covered)
        MergeCodes(result, h, std::max(interval.mBegin, covered), interval.mEnd);
    return result;
}

// ---- reader ------------------------------------------------------------------------------

GraphInterval Reader::GetGraphInterval() const { return GetChunkRangeInterval(Begin(), End()); }

WaveformIterator Reader::WaveformBegin() const
{
    if (Empty())
        return WaveformEnd();
    return Begin().GetWaveformIterator();
}

WaveformIterator Reader::FindWaveform(uint64_t waveformId) const
{
    const ChunkIterator first = FirstWithIdNotBelow(Begin(), End(), waveformId);
    if (first == End() || first->mWaveformId != waveformId)
        return WaveformEnd();
    return {this, first, FirstWithIdAbove(first, End(), waveformId)};
}

std::pair<WaveformIterator, WaveformIterator> Reader::FindWaveformsInInterval(const GraphInterval& interval) const
{
    const ChunkIterator lower = FirstEndingAfter(Begin(), End(), interval.mBegin);
    const ChunkIterator upper = FirstStartingAtOrAfter(lower, End(), interval.mEnd);
    if (upper == Begin() || upper == lower)
        return {WaveformEnd(), WaveformEnd()};
    WaveformIterator end = upper.Previous().GetWaveformIterator();
    ++end;
    return {lower.GetWaveformIterator(), end};
}

// ---- waveform iterator -----------------------------------------------------------------

WaveformIterator& WaveformIterator::operator++()
{
    ZELKOR_ASSERT(*this != mReader->WaveformEnd(), "Cannot move past end of sequence");
    if (mEndChunk == mReader->End())
        *this = mReader->WaveformEnd();
    else
        *this = mEndChunk.GetWaveformIterator();
    return *this;
}

double WaveformIterator::GetSampleRate() const { return HasChunks() ? mFirstChunk->mSampleRate : 1.0; }

GraphTime WaveformIterator::GetStartTime() const { return HasChunks() ? mFirstChunk->mStartTime : GraphTime(); }

SampleInterval WaveformIterator::GetSampleRange() const
{
    if (!HasChunks())
        return {};
    return {mFirstChunk->mSampleInterval.mBegin, LastChunk()->mSampleInterval.mEnd};
}

ChunkIterator WaveformIterator::FindChunk(int64_t sample) const
{
    const ChunkIterator it = FirstChunkEndingAfterSample(mFirstChunk, mEndChunk, sample);
    if (!(it == mEndChunk) && it->mSampleInterval.Contains(sample))
        return it;
    return mReader->End();
}

std::pair<ChunkIterator, ChunkIterator> WaveformIterator::FindChunksInInterval(const GraphInterval& interval) const
{
    return Zelkor::Graph::FindChunksInInterval(mFirstChunk, mEndChunk, interval);
}

WaveformSampleIterator WaveformIterator::GetSampleIterator(int64_t sample) const
{
    const ChunkIterator chunk = FindChunk(sample);
    if (!(chunk == mReader->End()))
        return {chunk, chunk->mSamples.data() + (sample - chunk->mSampleInterval.mBegin)};
    if (!HasChunks())
        return {};
    const ChunkIterator last = LastChunk();
    return {last, last->mSamples.data() + last->mSamples.size()};
}

AnalogStats WaveformIterator::GetStats(const SampleInterval& interval) const
{
    ZELKOR_ASSERT(interval.mBegin < interval.mEnd, "Invalid SampleInterval");
    AnalogStats result;
    // Every stored chunk that overlaps the interval, each cut to the overlap.
    for (ChunkIterator it = FirstChunkEndingAfterSample(mFirstChunk, mEndChunk, interval.mBegin);
         !(it == mEndChunk) && it->mSampleInterval.mBegin < interval.mEnd; ++it)
    {
        const SampleInterval part{std::max(interval.mBegin, it->mSampleInterval.mBegin),
                                  std::min(interval.mEnd, it->mSampleInterval.mEnd)};
        if (part.mBegin < part.mEnd)
            result.Merge(it.GetStats(part));
    }
    return result;
}

AnalogStats WaveformIterator::GetStats(const SampleInterval& requested, ChunkIterator& cursor) const
{
    if (requested.mBegin == requested.mEnd)
        return {};
    // A cursor off this waveform's chunks (the reader's End from a failed FindChunk, say)
    // has no chunk to read: refused before it is dereferenced.
    ZELKOR_ASSERT(cursor.Index() >= mFirstChunk.Index() && cursor.Index() < mEndChunk.Index(),
                  "The cursor is not on a chunk of this waveform");
    const SampleInterval chunk_interval = cursor->mSampleInterval;
    ZELKOR_ASSERT_AS(chunk_interval.Contains(requested.mBegin), "chunk_interval.Contains( interval.mBegin )");
    // Never past the stored samples of this waveform.
    const int64_t end = std::min(requested.mEnd, GetSampleRange().mEnd);
    const SampleInterval interval{requested.mBegin, end};
    AnalogStats result;
    if (interval.mBegin >= interval.mEnd)
        return result;
    if (chunk_interval.mEnd < interval.mEnd)
    {
        result = cursor.GetStats({interval.mBegin, chunk_interval.mEnd});
        ++cursor;
        while (!(cursor == mEndChunk) && cursor->mSampleInterval.mEnd < interval.mEnd)
        {
            // A chunk without samples is legal and has nothing to merge.
            if (cursor->mSampleInterval.Length() > 0)
                result.Merge(cursor.GetStats(cursor->mSampleInterval));
            ++cursor;
        }
        if (!(cursor == mEndChunk) && cursor->mSampleInterval.mBegin < interval.mEnd)
            result.Merge(cursor.GetStats({cursor->mSampleInterval.mBegin, interval.mEnd}));
    }
    else
        result = cursor.GetStats(interval);
    // An interval that starts at the end of this one must find the cursor on its chunk.
    if (!(cursor == mEndChunk) && cursor->mSampleInterval.mEnd == interval.mEnd &&
        cursor->mSampleInterval.mEnd < GetSampleRange().mEnd)
        ++cursor;
    return result;
}

std::vector<AnalogStats> WaveformIterator::GetBinnedStats(const GraphTime& start, uint64_t count,
                                                          double binSeconds) const
{
    std::vector<AnalogStats> result(count);
    if (count == 0 || !HasChunks())
        return result;
    const double rate = GetSampleRate();
    const GraphTime s0 = GetStartTime();
    const SampleInterval range = GetSampleRange();
    std::vector<int64_t> edges(count + 1);
    for (uint64_t i = 0; i <= count; ++i)
    {
        const GraphTime t = start + static_cast<double>(i) * binSeconds;
        const int64_t n = std::llround(t.GetDifferenceSeconds(s0) * rate);
        edges[i] = std::clamp(n, range.mBegin, range.mEnd);
    }
    ChunkIterator cursor = FindChunk(edges[0]);
    for (uint64_t j = 0; j < count; ++j)
    {
        const SampleInterval bin{edges[j], edges[j + 1]};
        if (bin.mBegin >= bin.mEnd)
            continue;
        // The cursor may be off its bin only where chunks do not follow each other.
        if (cursor == mReader->End() || cursor == mEndChunk || !cursor->mSampleInterval.Contains(bin.mBegin))
            cursor = FindChunk(bin.mBegin);
        if (cursor == mReader->End())
        {
            result[j] = GetStats(bin);
            continue;
        }
        result[j] = GetStats(bin, cursor);
    }
    return result;
}

WaveformAnalogValueSet WaveformIterator::GetValueSet(const SampleInterval& interval) const
{
    ZELKOR_ASSERT(interval.mBegin < interval.mEnd, "Invalid SampleInterval");
    if (!GetSampleRange().Contains(interval))
        throw std::out_of_range(
            fmt::format("Sample interval {} is outside the waveform's stored samples {}", interval, GetSampleRange()));
    WaveformAnalogValueSet result;
    result.mSamples.assign(static_cast<size_t>(interval.Length()), 0);
    result.mSampleRate = GetSampleRate();
    result.mStartTime = ToGraphTime(interval.mBegin, GetSampleRate(), GetStartTime());
    for (ChunkIterator it = FirstChunkEndingAfterSample(mFirstChunk, mEndChunk, interval.mBegin);
         !(it == mEndChunk) && it->mSampleInterval.mBegin < interval.mEnd; ++it)
    {
        const int64_t cb = it->mSampleInterval.mBegin;
        const int64_t from = std::max(interval.mBegin, cb);
        const int64_t to = std::min(interval.mEnd, cb + static_cast<int64_t>(it->mSamples.size()));
        if (from < to)
            std::copy(it->mSamples.begin() + (from - cb), it->mSamples.begin() + (to - cb),
                      result.mSamples.begin() + (from - interval.mBegin));
    }
    return result;
}

WaveformAnalogValueSet WaveformIterator::GetValueSetInInterval(const GraphInterval& interval, int64_t margin) const
{
    SampleInterval samples = interval.ToSampleInterval(GetSampleRate(), GetStartTime());
    const SampleInterval range = GetSampleRange();
    samples.mBegin = std::max(samples.mBegin - margin, range.mBegin);
    samples.mEnd = std::min(samples.mEnd + margin, range.mEnd);
    if (samples.mBegin >= samples.mEnd)
        return {{}, ToGraphTime(samples.mBegin, GetSampleRate(), GetStartTime()), GetSampleRate()};
    return GetValueSet(samples);
}

// ---- sample iterator -------------------------------------------------------------------

WaveformSampleIterator::WaveformSampleIterator(ChunkIterator chunk, const int16_t* current)
    : mChunk(chunk), mCurrent(current), mChunkEnd(chunk->mSamples.data() + chunk->mSamples.size())
{
}

WaveformSampleIterator& WaveformSampleIterator::operator++()
{
    if (mCurrent == mChunkEnd)
        return *this;
    ++mCurrent;
    // At the end of a chunk continue in the next one of the same waveform, if there is one.
    while (mCurrent == mChunkEnd)
    {
        const ChunkIterator next = mChunk.Next();
        if (next == mChunk.GetReader()->End() || next->mWaveformId != mChunk->mWaveformId)
            break;
        mChunk = next;
        mCurrent = next->mSamples.data();
        mChunkEnd = mCurrent + next->mSamples.size();
    }
    return *this;
}

// ---- free searches ---------------------------------------------------------------------

GraphInterval GetChunkRangeInterval(const ChunkIterator& first, const ChunkIterator& end)
{
    if (first == end)
        return {};
    return {first->GetGraphInterval().mBegin, end.Previous()->GetEndTime()};
}

ChunkRange FindChunksInInterval(const ChunkIterator& first, const ChunkIterator& last, const GraphInterval& interval)
{
    const ChunkIterator lower = FirstEndingAfter(first, last, interval.mBegin);
    return {lower, FirstStartingAtOrAfter(lower, last, interval.mEnd)};
}

ChunkRange FindChunksOfWaveform(const ChunkIterator& first, const ChunkIterator& last, uint64_t waveformId)
{
    const ChunkIterator lower = FirstWithIdNotBelow(first, last, waveformId);
    return {lower, FirstWithIdAbove(lower, last, waveformId)};
}

OptionalChunk FindFirstChunkEndingAfter(const ChunkIterator& first, const ChunkIterator& last, const GraphTime& t)
{
    const ChunkIterator it = FirstEndingAfter(first, last, t);
    return it == last ? OptionalChunk() : OptionalChunk(it);
}

OptionalChunk FindFirstChunkAfterWaveform(const ChunkIterator& first, const ChunkIterator& last, uint64_t waveformId)
{
    const ChunkIterator it = FirstWithIdAbove(first, last, waveformId);
    return it == last ? OptionalChunk() : OptionalChunk(it);
}

OptionalChunk FindFirstWaveformStartingAfter(const ChunkIterator& first, const ChunkIterator& last, const GraphTime& t)
{
    const OptionalChunk chunk = FindFirstChunkEndingAfter(first, last, t);
    if (!chunk)
        return std::nullopt;
    if ((*chunk)->GetGraphInterval().mBegin > t)
        return chunk;
    return FindFirstChunkAfterWaveform(*chunk, last, (*chunk)->mWaveformId);
}

OptionalChunk FindLastChunkStartingAtOrBefore(const ChunkIterator& first, const ChunkIterator& last, const GraphTime& t)
{
    const ChunkIterator after = FirstStartingAfter(first, last, t);
    return after == first ? OptionalChunk() : OptionalChunk(after.Previous());
}

OptionalChunk FindLastChunkBeforeWaveform(const ChunkIterator& first, const ChunkIterator& last, uint64_t waveformId)
{
    const ChunkIterator it = FirstWithIdNotBelow(first, last, waveformId);
    return it == first ? OptionalChunk() : OptionalChunk(it.Previous());
}

OptionalChunk FindLastWaveformEndingAtOrBefore(const ChunkIterator& first, const ChunkIterator& last,
                                               const GraphTime& t)
{
    const OptionalChunk x = FindLastChunkStartingAtOrBefore(first, last, t);
    if (!x)
        return std::nullopt;
    if ((*x)->GetEndTime() <= t)
        return x;
    return FindLastChunkBeforeWaveform(first, last, (*x)->mWaveformId);
}

}  // namespace Zelkor::Graph
