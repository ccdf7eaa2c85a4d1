#pragma once
// The analog waveforms of one channel in memory.
//
// Each appended chunk becomes one entry of a packed time map keyed by its start time: a
// fixed-size header (PackedWaveformData) plus a copy of its samples and its min/max
// pyramid, both in 32 MiB slabs shared with the map's header arena. One writer at a time
// appends in time order; snapshot readers read chunks, whole waveforms and statistics on
// any thread; either end can be released by time while readers are active. Memory use is
// reported to listeners after every writer and every release.
//
// Locks (through the map): the allocations lock, held by the one live writer and by
// every release, then the readers lock; never the reverse. Memory listeners run with the
// allocations lock held (from release steps with both locks) and must not call back into
// the collection. A thread holding a writer must not release or take another writer.

#include "analog_data/AnalogStats.h"
#include "analog_data/AnalogValueSet.h"
#include "packed_data_collection/CollectionConfiguration.h"
#include "packed_data_collection/CollectionMemory.h"
#include "packed_data_collection/DequeArena.h"
#include "packed_data_collection/PackedTimeMap.h"
#include "packed_data_collection/Slab.h"
#include "waveform_data/PackedWaveformData.h"
#include "waveform_data/RawWaveformData.h"
#include "zelkor_base/CallbackProvider.h"
#include "zelkor_base/RegistrationHandle.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace Zelkor::Graph {

class WaveformDataCollection
{
public:
    using HeaderMap = PackedTimeMap<WaveformKey, PackedWaveformData>;
    using MemoryCallback = Graph::MemoryCallback;
    using MemoryCallbacks = Graph::MemoryCallbacks;
    // The default makes a new pool of 32 MiB slabs.
    using Configuration = CollectionConfiguration<0x2000000>;

    // Room for 2,863,311,530 chunks (just under 64 GiB of keys and header pointers); tests
    // pass a small capacity to reach the wrap and a full index.
    static constexpr uint64_t kDefaultMapCapacity = 0xAAAAAAAA;

    class Writer;
    class Reader;
    class ChunkIterator;
    class WaveformIterator;
    class WaveformSampleIterator;

    WaveformDataCollection();
    explicit WaveformDataCollection(Configuration configuration, uint64_t mapCapacity = kDefaultMapCapacity);
    WaveformDataCollection(const WaveformDataCollection&) = delete;
    WaveformDataCollection& operator=(const WaveformDataCollection&) = delete;
    // No writer or reader may outlive the collection.
    ~WaveformDataCollection();

    // Waits while another writer lives.
    Writer GetWriter();
    Reader GetReader();

    // Releases every chunk that ends at or before t; a chunk containing t stays whole.
    void ReleaseBeforeThisTime(const GraphTime& t);
    // Releases every chunk that starts at or after t and forbids further appends.
    void ReleaseAfterThisTime(const GraphTime& t);

    // Listeners get the memory use in bytes after every writer and every release, in
    // registration order; they run with the collection's locks held and must not call
    // back into it.
    RegistrationHandle RegisterMemoryCallback(std::function<MemoryCallback> callback);
    // Committed bytes of the map's index rings plus the slabs of its three arenas.
    uint64_t GetMemoryUse() const;

private:
    // The samples and the statistics pyramids, in the order of DataStarts.
    using Memory = CollectionMemory<WaveformKey, PackedWaveformData, 2>;
    static Memory::Starts DataStarts(const PackedWaveformData& chunk);
    Memory GetMemory();
    void OnReleaseBefore(PackedWaveformData* firstKept);
    void OnReleaseAfter(PackedWaveformData* firstReleased);

    std::shared_ptr<MemoryCallbacks> mMemoryCallbacks;
    std::shared_ptr<Slab::Manager> mAllocator;
    HeaderMap mHeaderMap;
    DequeArena mSampleArena;
    DequeArena mStatsArena;
    std::atomic<bool> mTrimmedEnd{false};
};

class WaveformDataCollection::Writer
{
public:
    Writer(Writer&& other) noexcept;
    Writer& operator=(Writer&&) = delete;
    // Reports the memory use, then publishes what was appended and unlocks.
    ~Writer();

    // Appends a copy of the chunk. Checks every rule before it allocates anything:
    // the append contract (time order, waveform ids, chunk indexes, no append after a
    // release at the end) is fatal; a chunk without a request id throws
    // std::bad_optional_access; sample bytes outside the chunk's data or a block larger
    // than a slab throw std::invalid_argument. Device statistics of the wrong size are
    // recomputed from the samples.
    void PushBack(const RawWaveformData& data);

private:
    friend class WaveformDataCollection;
    explicit Writer(WaveformDataCollection* collection);

    WaveformDataCollection* mCollection;
    HeaderMap::Writer mHeaderWriter;
};

// ---- readers ---------------------------------------------------------------------------

// The position of one stored chunk of a reader's snapshot; the reader's End has no chunk.
class WaveformDataCollection::ChunkIterator
{
public:
    ChunkIterator() = default;
    ChunkIterator(const Reader* reader, HeaderMap::Iterator it) : mReader(reader), mIterator(it) {}

    const PackedWaveformData& operator*() const { return **mIterator; }
    const PackedWaveformData* operator->() const { return *mIterator; }
    ChunkIterator& operator++()
    {
        ++mIterator;
        return *this;
    }
    ChunkIterator& operator--()
    {
        --mIterator;
        return *this;
    }
    ChunkIterator Next() const { return ChunkIterator(*this).operator++(); }
    ChunkIterator Previous() const { return ChunkIterator(*this).operator--(); }
    friend bool operator==(const ChunkIterator& a, const ChunkIterator& b) { return a.Index() == b.Index(); }
    int64_t Index() const { return mIterator.Index(); }
    const Reader* GetReader() const { return mReader; }
    const HeaderMap::Iterator& MapIterator() const { return mIterator; }

    // The stored chunks of this chunk's waveform within the snapshot.
    WaveformIterator GetWaveformIterator() const;
    // Min/max of the chunk's codes in the interval, which is cut to the chunk. The
    // interval must not be empty (fatal).
    AnalogStats GetStats(const SampleInterval& interval) const;

private:
    const Reader* mReader = nullptr;
    HeaderMap::Iterator mIterator;
};

// The stored chunks [mFirstChunk, mEndChunk) of one waveform within a snapshot.
class WaveformDataCollection::WaveformIterator
{
public:
    WaveformIterator() = default;
    WaveformIterator(const Reader* reader, ChunkIterator first, ChunkIterator end)
        : mReader(reader), mFirstChunk(first), mEndChunk(end)
    {
    }

    friend bool operator==(const WaveformIterator& a, const WaveformIterator& b)
    {
        return a.mFirstChunk == b.mFirstChunk;
    }
    // The next waveform of the snapshot; fatal on WaveformEnd.
    WaveformIterator& operator++();

    const ChunkIterator& FirstChunk() const { return mFirstChunk; }
    const ChunkIterator& EndChunk() const { return mEndChunk; }
    bool HasChunks() const { return !(mFirstChunk == mEndChunk); }

    // Rate and start time of the waveform (from its first stored chunk; 1.0 and zero
    // without chunks), and its stored sample range ([0, 0) without chunks).
    double GetSampleRate() const;
    GraphTime GetStartTime() const;
    SampleInterval GetSampleRange() const;

    // The chunk whose sample interval holds the sample, or the reader's End.
    ChunkIterator FindChunk(int64_t sample) const;
    // This waveform's chunks that intersect the interval, as [first, end).
    std::pair<ChunkIterator, ChunkIterator> FindChunksInInterval(const GraphInterval& interval) const;
    // On that sample; at the end of the last chunk when no chunk holds it.
    WaveformSampleIterator GetSampleIterator(int64_t sample) const;

    // Min/max over [b, e) across chunks; fatal when b >= e. The interval is cut to the
    // stored samples: parts outside them contribute nothing.
    AnalogStats GetStats(const SampleInterval& interval) const;
    // The same starting at the cursor's chunk (which must hold b) and moving the cursor on,
    // for consecutive intervals; an empty interval gives the empty value.
    AnalogStats GetStats(const SampleInterval& interval, ChunkIterator& cursor) const;
    // `count` consecutive time bins of `binSeconds` from `start`; bins outside the
    // waveform give the empty value.
    std::vector<AnalogStats> GetBinnedStats(const GraphTime& start, uint64_t count, double binSeconds) const;
    // A copy of the codes [b, e); fatal when b >= e, std::out_of_range when the range is
    // not within the stored samples.
    WaveformAnalogValueSet GetValueSet(const SampleInterval& interval) const;
    // The codes of the time interval widened by `margin` samples on both sides, cut to
    // the stored samples.
    WaveformAnalogValueSet GetValueSetInInterval(const GraphInterval& interval, int64_t margin) const;

private:
    ChunkIterator LastChunk() const { return mEndChunk.Previous(); }

    const Reader* mReader = nullptr;
    ChunkIterator mFirstChunk;
    ChunkIterator mEndChunk;
};

// Walks one waveform's codes; at the end of a chunk it continues in the next chunk of the
// snapshot when that chunk belongs to the same waveform, otherwise it stays at the end.
class WaveformDataCollection::WaveformSampleIterator
{
public:
    WaveformSampleIterator() = default;
    WaveformSampleIterator(ChunkIterator chunk, const int16_t* current);

    int16_t operator*() const { return *mCurrent; }
    WaveformSampleIterator& operator++();
    int64_t GetSampleNumber() const { return mChunk->mSampleInterval.mBegin + (mCurrent - mChunk->mSamples.data()); }
    bool IsAtEnd() const { return mCurrent == mChunkEnd; }
    const ChunkIterator& GetChunk() const { return mChunk; }
    const int16_t* Current() const { return mCurrent; }

private:
    ChunkIterator mChunk;
    const int16_t* mCurrent = nullptr;
    const int16_t* mChunkEnd = nullptr;
};

// A registered snapshot of the collection's chunks. Everything it reaches stays in memory
// until it is destroyed, whatever is appended or released meanwhile. Move-only; its
// iterators are valid while it lives and is not moved.
class WaveformDataCollection::Reader
{
public:
    Reader(WaveformDataCollection* collection, HeaderMap::Reader reader)
        : mCollection(collection), mMapReader(std::move(reader))
    {
    }
    Reader(Reader&&) noexcept = default;
    // Unregisters the snapshot held so far and applies the releases it was holding up.
    Reader& operator=(Reader&& other) noexcept
    {
        if (this != &other)
        {
            HeaderMap::Reader previous = std::move(mMapReader);
            mCollection = other.mCollection;
            mMapReader = std::move(other.mMapReader);
        }
        return *this;
    }

    ChunkIterator Begin() const { return {this, mMapReader.Begin()}; }
    ChunkIterator End() const { return {this, mMapReader.End()}; }
    bool Empty() const { return Begin() == End(); }
    // From the begin of the first chunk to the end of the last; zero times when empty.
    GraphInterval GetGraphInterval() const;

    WaveformIterator WaveformBegin() const;
    WaveformIterator WaveformEnd() const { return {this, End(), End()}; }
    // The chunks of that waveform; WaveformEnd when no stored chunk has the id.
    WaveformIterator FindWaveform(uint64_t waveformId) const;
    // Every waveform with a chunk intersecting the interval: [first, end).
    std::pair<WaveformIterator, WaveformIterator> FindWaveformsInInterval(const GraphInterval& interval) const;

    const HeaderMap::Reader& MapReader() const { return mMapReader; }

private:
    WaveformDataCollection* mCollection;
    HeaderMap::Reader mMapReader;
};

// ---- free searches over chunk positions [first, last) of one reader -----------------------

// From the begin of the chunk at first to the end of the chunk before end; zero times when
// first == end.
GraphInterval GetChunkRangeInterval(const WaveformDataCollection::ChunkIterator& first,
                                    const WaveformDataCollection::ChunkIterator& end);

using ChunkRange = std::pair<WaveformDataCollection::ChunkIterator, WaveformDataCollection::ChunkIterator>;
using OptionalChunk = std::optional<WaveformDataCollection::ChunkIterator>;

// The chunks intersecting the interval.
ChunkRange FindChunksInInterval(const WaveformDataCollection::ChunkIterator& first,
                                const WaveformDataCollection::ChunkIterator& last, const GraphInterval& interval);
// The chunks of one waveform.
ChunkRange FindChunksOfWaveform(const WaveformDataCollection::ChunkIterator& first,
                                const WaveformDataCollection::ChunkIterator& last, uint64_t waveformId);
OptionalChunk FindFirstChunkEndingAfter(const WaveformDataCollection::ChunkIterator& first,
                                        const WaveformDataCollection::ChunkIterator& last, const GraphTime& t);
OptionalChunk FindFirstChunkAfterWaveform(const WaveformDataCollection::ChunkIterator& first,
                                          const WaveformDataCollection::ChunkIterator& last, uint64_t waveformId);
OptionalChunk FindFirstWaveformStartingAfter(const WaveformDataCollection::ChunkIterator& first,
                                             const WaveformDataCollection::ChunkIterator& last, const GraphTime& t);
OptionalChunk FindLastChunkStartingAtOrBefore(const WaveformDataCollection::ChunkIterator& first,
                                              const WaveformDataCollection::ChunkIterator& last, const GraphTime& t);
OptionalChunk FindLastChunkBeforeWaveform(const WaveformDataCollection::ChunkIterator& first,
                                          const WaveformDataCollection::ChunkIterator& last, uint64_t waveformId);
OptionalChunk FindLastWaveformEndingAtOrBefore(const WaveformDataCollection::ChunkIterator& first,
                                               const WaveformDataCollection::ChunkIterator& last, const GraphTime& t);

// Min/max of the codes of `interval` that lie in entry `entry` of pyramid level `level`
// (-1: half a level-0 entry, read from the codes) of a chunk with `blocks` whole blocks.
AnalogStats PackedWaveformGetStats(const PackedWaveformData& data, const SampleInterval& interval, int32_t level,
                                   uint32_t entry, uint32_t blocks);

}  // namespace Zelkor::Graph
