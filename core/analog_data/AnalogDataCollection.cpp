/*
 * Numbers the samples of successive messages as one sequence and answers queries that may span
 * several messages. A push gives an accepted message the next stretch of numbers. A reader's
 * queries split an interval at the chunk borders, turn each piece into offsets within its message
 * and leave the work there to AnalogData. Iterators remember the current chunk and look up another
 * when the position leaves it; they search forward through the pyramids and backward sample by
 * sample.
 */
#include "analog_data/AnalogDataCollection.h"

#include "zelkor_base/Assert.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace Zelkor::Graph {

// ---- collection ----------------------------------------------------------------------

AnalogDataCollection::AnalogDataCollection(Configuration configuration)
    : mCollection(std::make_shared<Store>(std::move(configuration)))
{
}

void AnalogDataCollection::SetSamplingConfiguration(const SamplingConfiguration& configuration)
{
    std::lock_guard lock(mMutex);
    mSamplingConfiguration = configuration;
    mHasSamplingConfiguration = true;
}

bool AnalogDataCollection::IsReady() const
{
    std::lock_guard lock(mMutex);
    return mHasSamplingConfiguration;
}

SamplingConfiguration AnalogDataCollection::GetSamplingConfiguration() const
{
    std::lock_guard lock(mMutex);
    return mSamplingConfiguration;
}

bool AnalogDataCollection::PushBack(std::shared_ptr<const AnalogData> data)
{
    std::lock_guard lock(mMutex);
    // Counted before data is moved into the chunk. Messages of 100 and 50 samples become the
    // chunks [0, 100) and [100, 150); a null message gives an empty interval.
    const int64_t count = data ? static_cast<int64_t>(data->GetSampleCount()) : 0;
    Chunk chunk{std::move(data), {mNextSampleNumber, mNextSampleNumber + count}};
    if (!mCollection->PushBack(std::move(chunk)))
        return false;
    // Advanced after the store has accepted the chunk, so a rejected message leaves no gap in the
    // numbering. The lock spans both steps, so two pushes cannot be given the same numbers.
    mNextSampleNumber += count;
    return true;
}

AnalogDataCollection::Reader AnalogDataCollection::GetReader() const
{
    std::lock_guard lock(mMutex);
    return Reader(mSamplingConfiguration, mCollection->GetReader());
}

void AnalogDataCollection::ReleaseBeforeThisSampleNumber(int64_t sample)
{
    std::lock_guard lock(mMutex);
    mCollection->ReleaseBeforeThisSampleNumber(sample);
}

void AnalogDataCollection::ReleaseAfterThisSampleNumber(int64_t sample)
{
    std::lock_guard lock(mMutex);
    mCollection->ReleaseAfterThisSampleNumber(sample);
}

void AnalogDataCollection::FreeUnusedMemory() const { mCollection->FreeUnusedMemory(); }

// ---- reader --------------------------------------------------------------------------

AnalogDataCollection::Reader::Reader(SamplingConfiguration configuration, Store::Reader chunks)
    : mSamplingConfiguration(configuration), mChunks(std::move(chunks))
{
}

const AcquisitionInfo& AnalogDataCollection::Reader::GetAcquisitionInfo() const
{
    ZELKOR_ASSERT(mAcquisitionInfo.has_value());
    return *mAcquisitionInfo;
}

AnalogDataCollection::Reader::Iterator AnalogDataCollection::Reader::Begin() const
{
    if (mChunks.GetIndexInterval().IsEmpty())
        return End();
    return Iterator(*this, GetSampleInterval().mBegin);
}

AnalogDataCollection::Reader::Iterator AnalogDataCollection::Reader::End() const
{
    return Iterator(*this, GetSampleInterval().mEnd);
}

AnalogDataCollection::Reader::Iterator AnalogDataCollection::Reader::IteratorAt(int64_t sample) const
{
    if (!GetSampleInterval().Contains(sample))
        return End();
    return Iterator(*this, sample);
}

AnalogStats AnalogDataCollection::Reader::GetStats(const SampleInterval& interval) const
{
    if (interval.mBegin >= interval.mEnd)
        throw std::runtime_error("first sample can not be greater than last sample");
    const uint64_t i = mChunks.FindIndex(interval.mBegin);
    // The end is exclusive, so the last sample is looked up. For an interval ending at a chunk
    // border, mEnd itself would belong to the next chunk or lie past the reader's data.
    const uint64_t j = mChunks.FindIndex(interval.mEnd - 1);
    const Chunk& first = mChunks[i];
    const int64_t firstBegin = first.mSampleInterval.mBegin;
    if (i == j)
        return first.mData->GetStats({interval.mBegin - firstBegin, interval.mEnd - firstBegin});

    // With chunks [0, 100), [100, 150) and [150, 300), the interval [90, 160) becomes the offsets
    // [90, 100), [0, 50) and [0, 10).
    AnalogStats result =
        first.mData->GetStats({interval.mBegin - firstBegin, static_cast<int64_t>(first.mData->GetSampleCount())});
    for (uint64_t k = i + 1; k < j; ++k)
    {
        const Chunk& middle = mChunks[k];
        result.Merge(middle.mData->GetStats({0, static_cast<int64_t>(middle.mData->GetSampleCount())}));
    }
    const Chunk& last = mChunks[j];
    result.Merge(last.mData->GetStats({0, interval.mEnd - last.mSampleInterval.mBegin}));
    return result;
}

std::vector<AnalogStats> AnalogDataCollection::Reader::GetStats(GraphTime first, uint64_t count,
                                                                double bucketSeconds) const
{
    std::vector<AnalogStats> result(count);
    if (count == 0)
        return result;
    std::vector<int64_t> edges(count + 1);
    // Each edge is computed from first, not from the edge before, so rounding errors do not add
    // up, and neighbouring buckets share an edge without gap or overlap. At 10 samples a second,
    // buckets of 0.24 s from the start time get the edges 0, 2, 5 and 7. A bucket with two equal
    // edges keeps the empty value.
    for (uint64_t k = 0; k <= count; ++k)
    {
        const GraphTime t = first + static_cast<double>(k) * bucketSeconds;
        edges[k] = std::llround(t.GetDifferenceSeconds(mSamplingConfiguration.mStartTime) *
                                mSamplingConfiguration.mSampleRate);
    }

    // One walk over the chunks for all buckets; moving past the reader's last chunk
    // throws through the bounds-tested element access.
    uint64_t index = mChunks.FindIndex(edges[0]);
    const Chunk* chunk = &mChunks[index];
    for (uint64_t k = 0; k < count; ++k)
    {
        int64_t position = edges[k];
        const int64_t end = edges[k + 1];
        while (position < end)
        {
            if (position < chunk->mSampleInterval.mBegin)
            {
                index = mChunks.FindIndex(position);
                chunk = &mChunks[index];
            }
            // A position equal to a chunk's end belongs to the next chunk. The step waits until a
            // sample is needed, so a bucket ending exactly at the last chunk's end does not walk
            // past it.
            while (position >= chunk->mSampleInterval.mEnd)
                chunk = &mChunks[++index];
            const int64_t base = chunk->mSampleInterval.mBegin;
            const int64_t pieceEnd = std::min(end, chunk->mSampleInterval.mEnd);
            result[k].Merge(chunk->mData->GetStats({position - base, pieceEnd - base}));
            position = pieceEnd;
        }
    }
    return result;
}

WaveformAnalogValueSet AnalogDataCollection::Reader::GetSamples(const SampleInterval& interval) const
{
    if (interval.mBegin >= interval.mEnd)
        throw std::runtime_error("invalid SampleInterval");
    WaveformAnalogValueSet result;
    result.mSamples.assign(static_cast<size_t>(interval.mEnd - interval.mBegin), 0);
    result.mStartTime = ToGraphTime(interval.mBegin, mSamplingConfiguration);
    result.mSampleRate = mSamplingConfiguration.mSampleRate;

    uint64_t index = mChunks.FindIndex(interval.mBegin);
    int64_t position = interval.mBegin;
    int16_t* out = result.mSamples.data();
    // For [95, 110) over chunks [0, 100) and [100, 150), the first pass copies offsets 95 to 99
    // and the second offsets 0 to 9; out carries on behind the samples already written.
    for (;;)
    {
        const Chunk& chunk = mChunks[index];
        const int64_t base = chunk.mSampleInterval.mBegin;
        const int64_t pieceEnd = std::min(interval.mEnd, chunk.mSampleInterval.mEnd);
        const auto& samples = chunk.mData->GetSamples();
        out = std::copy(samples.begin() + (position - base), samples.begin() + (pieceEnd - base), out);
        position = pieceEnd;
        if (position == interval.mEnd)
            break;
        // Past the reader's data there is no chunk to read from.
        if (position >= GetSampleInterval().mEnd)
            throw std::out_of_range("invalid vector subscript");
        index = mChunks.FindIndex(position);
    }
    return result;
}

WaveformAnalogValueSet AnalogDataCollection::Reader::GetSamples(const GraphInterval& interval,
                                                                uint64_t extraSamples) const
{
    SampleInterval samples = interval.ToSampleInterval(mSamplingConfiguration);
    // The margin is not cut to the reader's data: for an interval that ends at the reader's end,
    // one extra sample makes GetSamples throw. An empty interval becomes acceptable through the
    // margin: [100, 100) with 1 turns into [99, 101).
    samples.mBegin -= static_cast<int64_t>(extraSamples);
    samples.mEnd += static_cast<int64_t>(extraSamples);
    return GetSamples(samples);
}

// ---- iterator ------------------------------------------------------------------------

using Iterator = AnalogDataCollection::Reader::Iterator;

Iterator::Iterator(const Reader& reader, int64_t sample)
    : mReader(&reader.GetChunkReader()), mSamplingConfiguration(reader.GetSamplingConfiguration()),
      mLinearTransform(reader.GetLinearTransform()), mSampleNumber(sample)
{
    // At or past the end no chunk is looked up; mChunk stays null, so dereferencing such an
    // iterator throws.
    if (sample < EndSample())
        Locate(sample);
    else
        mChunkIndex = mReader->GetIndexInterval().mEnd;
}

void Iterator::Locate(int64_t sample)
{
    mChunkIndex = mReader->FindIndex(sample);
    mChunk = &(*mReader)[mChunkIndex];
}

Iterator& Iterator::operator+=(int64_t count)
{
    const int64_t target = mSampleNumber + count;
    // A target in the current chunk needs no lookup: in chunk [100, 150), moving from 120 to 130
    // keeps it, while moving to 160 locates another if 160 is before the end. At or past the end
    // the old chunk is kept, so stepping back into it needs no lookup either.
    if ((!mChunk || !mChunk->mSampleInterval.Contains(target)) && target < EndSample())
        Locate(target);
    // Set last, so that a failed lookup before the reader's first sample leaves the position
    // unchanged.
    mSampleNumber = target;
    return *this;
}

int16_t Iterator::operator*() const
{
    if (!mChunk)
        throw std::out_of_range("invalid vector subscript");
    const int64_t offset = mSampleNumber - mChunk->mSampleInterval.mBegin;
    if (offset < 0)
        throw std::out_of_range("invalid vector subscript");
    return mChunk->mData->GetSample(static_cast<uint64_t>(offset));
}

std::span<const int16_t> Iterator::GetChunkSamples() const
{
    if (!mChunk || !mChunk->mSampleInterval.Contains(mSampleNumber))
        return {};
    const auto& samples = mChunk->mData->GetSamples();
    const auto offset = static_cast<size_t>(mSampleNumber - mChunk->mSampleInterval.mBegin);
    return std::span<const int16_t>(samples).subspan(offset);
}

bool Iterator::IsAtEnd() const { return mSampleNumber >= EndSample(); }

bool Iterator::Passes(Test test, int16_t sample, int16_t value)
{
    switch (test)
    {
    case Test::GE: return sample >= value;
    case Test::GT: return sample > value;
    case Test::LE: return sample <= value;
    case Test::LT: return sample < value;
    }
    return false;
}

// Searches the current chunk from the position on, then each following chunk from its first
// sample, until one has a match. A position below the end must lie in mChunk, which the
// constructor and operator+= see to.
void Iterator::AdvanceTo(Test test, int16_t value)
{
    const int64_t end = EndSample();
    if (mSampleNumber >= end)
        return;
    int64_t offset = mSampleNumber - mChunk->mSampleInterval.mBegin;
    for (;;)
    {
        const AnalogData& data = *mChunk->mData;
        const auto start = static_cast<uint32_t>(offset);
        int64_t found = AnalogData::kNotFound;
        switch (test)
        {
        case Test::GE: found = data.FindNextValueGE(start, value); break;
        case Test::GT: found = data.FindNextValueGT(start, value); break;
        case Test::LE: found = data.FindNextValueLE(start, value); break;
        case Test::LT: found = data.FindNextValueLT(start, value); break;
        }
        if (found != AnalogData::kNotFound)
        {
            // The chunk may reach past the reader's end: with chunk [100, 200) and end 150, a
            // match at offset 70 is sample 170 and gives 150.
            mSampleNumber = std::min(mChunk->mSampleInterval.mBegin + found, end);
            return;
        }
        if (mChunkIndex + 1 >= mReader->GetIndexInterval().mEnd)
        {
            // No chunk is left, so the iterator takes the same state as End().
            mChunk = nullptr;
            mChunkIndex = mReader->GetIndexInterval().mEnd;
            mSampleNumber = end;
            return;
        }
        mChunk = &(*mReader)[++mChunkIndex];
        mSampleNumber = mChunk->mSampleInterval.mBegin;
        offset = 0;
        if (mSampleNumber >= end)
            return;
    }
}

void Iterator::AdvanceToNextValueGE(int16_t value) { AdvanceTo(Test::GE, value); }
void Iterator::AdvanceToNextValueGT(int16_t value) { AdvanceTo(Test::GT, value); }
void Iterator::AdvanceToNextValueLE(int16_t value) { AdvanceTo(Test::LE, value); }
void Iterator::AdvanceToNextValueLT(int16_t value) { AdvanceTo(Test::LT, value); }

Iterator Iterator::NextValueGT(int16_t value) const
{
    Iterator it = *this + 1;
    it.AdvanceToNextValueGT(value);
    return it;
}

Iterator Iterator::NextValueLT(int16_t value) const
{
    Iterator it = *this + 1;
    it.AdvanceToNextValueLT(value);
    return it;
}

// Works in two steps: find a sample on the starting side of the threshold, then the first later
// one strictly on the other side. Rising through 10 over the samples 12, 8, 10, 11: 12 is not
// below 10, so w moves to 8, and the search for > 10 passes the equal 10 and finds 11.
AnalogDataCollection::Reader::CrossingSearchResult Iterator::FindNextCrossing(int16_t threshold,
                                                                              CrossingDirection direction,
                                                                              int64_t limit) const
{
    const int64_t end = EndSample();
    const int64_t start = mSampleNumber;
    // Decides what a search without a crossing reports: LimitReached at start + limit if that lies
    // before the end, otherwise EndReached.
    const bool limitInside = limit != 0 && start + limit < end;
    auto limited = [&] { return CrossingSearchResult{CrossingSearchStatus::LimitReached, *this + limit}; };

    int16_t value = **this;
    Iterator w = *this;
    bool moved = false;
    if (direction == CrossingDirection::Rising && value >= threshold)
    {
        w = NextValueLT(threshold);
        moved = true;
    }
    else if (direction == CrossingDirection::Falling && value <= threshold)
    {
        w = NextValueGT(threshold);
        moved = true;
    }
    // With no sample left on the starting side there is nothing to read, so this must come before
    // *w.
    if (moved && w.mSampleNumber >= end)
        return limitInside ? limited() : CrossingSearchResult{CrossingSearchStatus::EndReached, w};

    value = *w;
    w += 1;
    if (w.mSampleNumber < end)
    {
        // The value just read fixes the direction: for Rising it is below the threshold, so the
        // search goes up; for Falling it is above, so the search goes down.
        if (threshold < value)
            w.AdvanceToNextValueLT(threshold);
        else
            w.AdvanceToNextValueGT(threshold);
    }
    if (w.mSampleNumber < end)
    {
        // A crossing exactly at start + limit still counts. The limit is compared after the search
        // and does not shorten it.
        if (limit == 0 || w.mSampleNumber <= start + limit)
            return {CrossingSearchStatus::Found, w};
        return limited();
    }
    return limitInside ? limited() : CrossingSearchResult{CrossingSearchStatus::EndReached, w};
}

bool Iterator::RetreatTo(Test test, int16_t value)
{
    const int64_t first = mReader->GetSampleInterval().mBegin;
    if (mSampleNumber <= first)
        return false;
    // From the end (no chunk to read) the search starts at the last sample.
    if (mSampleNumber >= EndSample())
        *this -= mSampleNumber - (EndSample() - 1);
    // Steps one sample at a time, without the pyramid, so the cost grows with the distance. The
    // loop also stops at the reader's first sample, which is why the value is tested once more
    // afterwards.
    while (mSampleNumber > first && !Passes(test, **this, value))
        *this -= 1;
    return Passes(test, **this, value);
}

bool Iterator::RetreatToValueGE(int16_t value) { return RetreatTo(Test::GE, value); }
bool Iterator::RetreatToValueGT(int16_t value) { return RetreatTo(Test::GT, value); }
bool Iterator::RetreatToValueLE(int16_t value) { return RetreatTo(Test::LE, value); }
bool Iterator::RetreatToValueLT(int16_t value) { return RetreatTo(Test::LT, value); }

}  // namespace Zelkor::Graph
