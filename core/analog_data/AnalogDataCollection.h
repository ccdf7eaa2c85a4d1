#pragma once
// One analog channel recorded as a stream of AnalogData messages on one sample clock.
// Each message becomes one chunk of the paged synchronous store; samples are numbered
// consecutively from 0. Readers are snapshots that turn sample numbers into times, give
// min/max over intervals or equal time buckets, copy samples out, and hand out iterators
// that walk the samples or jump to the next sample above or below a value through each
// message's pyramid.
//
// Every public operation of the collection takes mMutex; inside it the store takes its
// own locks (mFreeMemoryLock, then mReadersLock). Readers and iterators take no lock.
// A reader must outlive its iterators and must not be moved while they are in use.

#include "analog_data/AnalogData.h"
#include "analog_data/AnalogStats.h"
#include "analog_data/AnalogValueSet.h"
#include "analog_data/LinearTransform.h"
#include "analog_data/SynchronousDataCollection.h"
#include "graph_time/GraphInterval.h"
#include "graph_time/SampleInterval.h"
#include "graph_time/SamplingConfiguration.h"
#include "zelkor_base/Enum.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace Zelkor::Graph {

ZELKOR_ENUM_TYPED(CrossingSearchStatus, int32_t, Found = 0, LimitReached = 1, EndReached = 2)
ZELKOR_ENUM_TYPED(CrossingDirection, int32_t, Rising = 0, Falling = 1, Either = 2)

// One 32-bit value a reader may carry along for its user; it has no meaning here.
struct AcquisitionInfo
{
    uint32_t mValue = 0;
    bool operator==(const AcquisitionInfo&) const = default;
};

class AnalogDataCollection
{
public:
    using Store = SynchronousDataCollection<AnalogData>;
    using Configuration = Store::Configuration;
    using Chunk = SampleData<AnalogData>;

    class Reader
    {
    public:
        class Iterator;
        struct CrossingSearchResult;

        Reader(SamplingConfiguration configuration, Store::Reader chunks);
        Reader(Reader&&) noexcept = default;
        Reader& operator=(Reader&&) noexcept = default;

        const SampleInterval& GetSampleInterval() const { return mChunks.GetSampleInterval(); }
        GraphInterval GetGraphInterval() const { return ToGraphInterval(GetSampleInterval(), mSamplingConfiguration); }
        GraphTime GetStartTime() const { return mSamplingConfiguration.mStartTime; }
        const SamplingConfiguration& GetSamplingConfiguration() const { return mSamplingConfiguration; }

        const LinearTransform& GetLinearTransform() const { return mLinearTransform; }
        void SetLinearTransform(const LinearTransform& transform) { mLinearTransform = transform; }

        // Fatal when none was set.
        const AcquisitionInfo& GetAcquisitionInfo() const;
        void SetAcquisitionInfo(const AcquisitionInfo& info) { mAcquisitionInfo = info; }

        Iterator Begin() const;
        Iterator End() const;
        // End when sample lies outside the sample interval.
        Iterator IteratorAt(int64_t sample) const;

        // Min/max over [begin, end). Throws std::runtime_error when begin >= end and
        // std::out_of_range when either end lies outside the reader.
        AnalogStats GetStats(const SampleInterval& interval) const;
        // Min/max of `count` consecutive time buckets of `bucketSeconds` from `first`.
        std::vector<AnalogStats> GetStats(GraphTime first, uint64_t count, double bucketSeconds) const;

        // Copies of the samples [begin, end) with the time of the first and the rate.
        WaveformAnalogValueSet GetSamples(const SampleInterval& interval) const;
        WaveformAnalogValueSet GetSamples(const GraphInterval& interval, uint64_t extraSamples) const;

        const Store::Reader& GetChunkReader() const { return mChunks; }

    private:
        SamplingConfiguration mSamplingConfiguration;
        LinearTransform mLinearTransform;
        std::optional<AcquisitionInfo> mAcquisitionInfo;
        Store::Reader mChunks;
    };

    explicit AnalogDataCollection(Configuration configuration = {});

    void SetSamplingConfiguration(const SamplingConfiguration& configuration);
    bool IsReady() const;
    SamplingConfiguration GetSamplingConfiguration() const;

    // Stores the message as the next chunk, numbered from where the last stored one
    // ended; false (and the numbering unchanged) when it is empty or outside the trims.
    bool PushBack(std::shared_ptr<const AnalogData> data);

    Reader GetReader() const;

    void ReleaseBeforeThisSampleNumber(int64_t sample);
    void ReleaseAfterThisSampleNumber(int64_t sample);
    void FreeUnusedMemory() const;

private:
    mutable std::mutex mMutex;
    bool mHasSamplingConfiguration = false;
    int64_t mNextSampleNumber = 0;
    std::shared_ptr<Store> mCollection;
    SamplingConfiguration mSamplingConfiguration;
};

// A position in a reader's samples. A plain value; comparisons look at the sample number
// only. When the position lies inside the reader's sample interval, mChunk is the chunk
// that contains it; at or past the end there may be none.
class AnalogDataCollection::Reader::Iterator
{
public:
    Iterator() = default;

    bool operator==(const Iterator& o) const { return mSampleNumber == o.mSampleNumber; }
    auto operator<=>(const Iterator& o) const { return mSampleNumber <=> o.mSampleNumber; }
    int64_t operator-(const Iterator& o) const { return mSampleNumber - o.mSampleNumber; }

    // Moves by count samples. Below the reader's first sample this throws
    // std::out_of_range; at or past its end the position moves and the chunk stays.
    Iterator& operator+=(int64_t count);
    Iterator& operator-=(int64_t count) { return *this += -count; }
    Iterator operator+(int64_t count) const
    {
        Iterator it = *this;
        it += count;
        return it;
    }
    Iterator operator-(int64_t count) const
    {
        Iterator it = *this;
        it -= count;
        return it;
    }
    Iterator& operator++() { return *this += 1; }
    Iterator& operator--() { return *this -= 1; }
    Iterator operator++(int)
    {
        Iterator it = *this;
        ++*this;
        return it;
    }
    Iterator operator--(int)
    {
        Iterator it = *this;
        --*this;
        return it;
    }

    // The raw code at the position; std::out_of_range("invalid vector subscript") beyond
    // the current chunk's samples or without a chunk.
    int16_t operator*() const;
    double GetValue() const { return mLinearTransform.Apply(**this); }
    int64_t GetSampleNumber() const { return mSampleNumber; }
    GraphTime GetTime() const { return ToGraphTime(mSampleNumber, mSamplingConfiguration); }
    // The raw codes from the position to the end of the current chunk (which may reach
    // past the reader's end: cut it to the distance to End). Empty without a chunk.
    std::span<const int16_t> GetChunkSamples() const;
    bool IsAtEnd() const;

    // Forward to the first sample, from the position itself on, that is >=, >, <=, < value;
    // to the end when there is none.
    void AdvanceToNextValueGE(int16_t value);
    void AdvanceToNextValueGT(int16_t value);
    void AdvanceToNextValueLE(int16_t value);
    void AdvanceToNextValueLT(int16_t value);
    // A copy moved one sample on, then advanced.
    Iterator NextValueGT(int16_t value) const;
    Iterator NextValueLT(int16_t value) const;

    // The next rising or falling crossing of threshold (samples equal to it never count);
    // limit 0 means no limit.
    CrossingSearchResult FindNextCrossing(int16_t threshold, CrossingDirection direction, int64_t limit) const;

    // Backward to the nearest sample, from the position itself down to the reader's first
    // sample, that is >=, >, <=, < value; returns whether the final position passes.
    // From the end they start at the last sample.
    bool RetreatToValueGE(int16_t value);
    bool RetreatToValueGT(int16_t value);
    bool RetreatToValueLE(int16_t value);
    bool RetreatToValueLT(int16_t value);

private:
    friend class AnalogDataCollection::Reader;
    Iterator(const Reader& reader, int64_t sample);

    enum class Test
    {
        GE,
        GT,
        LE,
        LT
    };
    static bool Passes(Test test, int16_t sample, int16_t value);
    void AdvanceTo(Test test, int16_t value);
    bool RetreatTo(Test test, int16_t value);
    void Locate(int64_t sample);
    int64_t EndSample() const { return mReader->GetSampleInterval().mEnd; }

    const Store::Reader* mReader = nullptr;
    SamplingConfiguration mSamplingConfiguration;
    LinearTransform mLinearTransform;
    int64_t mSampleNumber = 0;
    const Chunk* mChunk = nullptr;
    uint64_t mChunkIndex = 0;
};

struct AnalogDataCollection::Reader::CrossingSearchResult
{
    CrossingSearchStatus mStatus = CrossingSearchStatus::Found;
    Iterator mIterator;
};

}  // namespace Zelkor::Graph
