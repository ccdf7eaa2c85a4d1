#pragma once
// Consecutive chunks of one sampled signal in the paged store: each element is a shared
// message plus the sample numbers [begin, end) it covers, every chunk starting where the
// previous one ended (the caller numbers them so). Adds sample-number trims at both ends
// and readers that know the sample interval they may look at.
//
// Header-only and free of process-wide state, like the store beneath it.

#include "analog_data/DataCollectionInternals.h"
#include "graph_time/SampleInterval.h"

#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>

namespace Zelkor::Graph {

template <typename T>
struct SampleData
{
    std::shared_ptr<const T> mData;
    SampleInterval mSampleInterval;
};

template <typename T, typename Memory = Detail::HeapPageMemory>
class SynchronousDataCollection : public Detail::DataCollectionInternals<SampleData<T>, Memory>
{
    using Base = Detail::DataCollectionInternals<SampleData<T>, Memory>;

public:
    using Configuration = typename Base::Configuration;

    class Reader : public Base::Reader
    {
    public:
        Reader() = default;
        Reader(typename Base::Reader base, SampleInterval interval)
            : Base::Reader(std::move(base)), mSampleInterval(interval)
        {
        }
        Reader(Reader&&) noexcept = default;
        Reader& operator=(Reader&&) noexcept = default;

        // The sample numbers this reader may look at, already cut to the trims.
        const SampleInterval& GetSampleInterval() const { return mSampleInterval; }

        // Index of the stored chunk that holds sample. Throws std::out_of_range "Provided
        // SampleNumber is out of range for this Reader" outside the sample interval.
        uint64_t FindIndex(int64_t sample) const
        {
            if (sample < mSampleInterval.mBegin || sample >= mSampleInterval.mEnd)
                throw std::out_of_range("Provided SampleNumber is out of range for this Reader");
            // Upper bound: the first chunk whose first sample lies after sample.
            uint64_t lo = this->GetIndexInterval().mBegin;
            uint64_t hi = this->GetIndexInterval().mEnd;
            while (lo < hi)
            {
                const uint64_t mid = lo + (hi - lo) / 2;
                if ((*this)[mid].mSampleInterval.mBegin > sample)
                    hi = mid;
                else
                    lo = mid + 1;
            }
            return lo - 1;
        }

    private:
        SampleInterval mSampleInterval;
    };

    explicit SynchronousDataCollection(Configuration configuration) : Base(std::move(configuration)) {}

    // Stores the chunk unless it is empty or lies wholly outside the trims.
    bool PushBack(SampleData<T> chunk)
    {
        std::lock_guard lock(this->mReadersLock);
        const SampleInterval& s = chunk.mSampleInterval;
        const bool accepted = (!mFirstSampleToKeep || *mFirstSampleToKeep < s.mEnd) &&
                              (!mLastSampleToKeep || *mLastSampleToKeep >= s.mBegin) && s.mBegin != s.mEnd;
        if (!accepted)
            return false;
        this->PushBackInternal(std::move(chunk));
        return true;
    }

    Reader GetReader() const
    {
        std::lock_guard lock(this->mReadersLock);
        auto base = this->RegisterReaderLocked();
        const IndexInterval indices = base.GetIndexInterval();
        SampleInterval interval;
        if (!indices.IsEmpty())
        {
            interval = {this->Element(indices.mBegin).mSampleInterval.mBegin,
                        this->Element(indices.mEnd - 1).mSampleInterval.mEnd};
            if (mFirstSampleToKeep)
                interval.mBegin = std::max(interval.mBegin, *mFirstSampleToKeep);
            if (mLastSampleToKeep)
                interval.mEnd = std::min(interval.mEnd, *mLastSampleToKeep + 1);
            if (interval.mEnd < interval.mBegin)
                interval.mEnd = interval.mBegin;
        }
        return Reader(std::move(base), interval);
    }

    // Sets the left trim to sample and releases the chunks wholly before it.
    void ReleaseBeforeThisSampleNumber(int64_t sample)
    {
        {
            std::lock_guard lock(this->mReadersLock);
            if (mFirstSampleToKeep && *mFirstSampleToKeep >= sample)
                return;
        }
        Reader reader = GetReader();
        const SampleInterval& visible = reader.GetSampleInterval();
        if (sample >= visible.mBegin)
        {
            if (sample < visible.mEnd)
                this->ReleaseBeforeThisIndex(reader.FindIndex(sample));
            else
                this->ReleaseBeforeThisIndex(reader.GetIndexInterval().mEnd);
        }
        {
            std::lock_guard lock(this->mReadersLock);
            mFirstSampleToKeep = (mLastSampleToKeep && *mLastSampleToKeep < sample) ? *mLastSampleToKeep : sample;
        }
    }

    // Sets the right trim to sample (the last sample kept, inclusive) and releases the
    // chunks wholly after it.
    void ReleaseAfterThisSampleNumber(int64_t sample)
    {
        {
            std::lock_guard lock(this->mReadersLock);
            if (mLastSampleToKeep && sample >= *mLastSampleToKeep)
                return;
        }
        Reader reader = GetReader();
        const SampleInterval& visible = reader.GetSampleInterval();
        if (sample < visible.mEnd)
        {
            if (sample < visible.mBegin)
                this->ReleaseFromThisIndex(reader.GetIndexInterval().mBegin);  // keeps none of them
            else
                this->ReleaseAfterThisIndex(reader.FindIndex(sample));
        }
        {
            std::lock_guard lock(this->mReadersLock);
            mLastSampleToKeep = (mFirstSampleToKeep && *mFirstSampleToKeep > sample) ? *mFirstSampleToKeep : sample;
        }
    }

    std::optional<int64_t> GetFirstSampleToKeep() const
    {
        std::lock_guard lock(this->mReadersLock);
        return mFirstSampleToKeep;
    }
    std::optional<int64_t> GetLastSampleToKeep() const
    {
        std::lock_guard lock(this->mReadersLock);
        return mLastSampleToKeep;
    }

private:
    std::optional<int64_t> mFirstSampleToKeep;
    std::optional<int64_t> mLastSampleToKeep;
};

}  // namespace Zelkor::Graph
