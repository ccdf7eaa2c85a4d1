#pragma once
// DigitalDataCollection2: the recorded history of one digital channel in memory.
//
// Chunks arrive as DigitalData messages; the collection copies each chunk's runs into a
// slab arena, writes a seek table for them, and indexes the stored blocks by their first
// sample number in a PackedTimeMap. The last run of the newest chunk is held back as the
// pending run, so that a run continuing into the next chunk stays one run. Snapshot
// Readers see the stored blocks plus the pending block. Either end is trimmed: whole
// blocks outside the kept range are freed once no reader covers them, and the left and
// right trims (first and last visible sample, both inclusive) hide the rest.
//
// Threads: one Writer at a time (it holds the map's allocations lock for its whole life);
// readers are made and destroyed on any thread, also while the writer appends, and never
// wait for it. A reader may be destroyed on the thread that holds the writer. The
// releases take a writer themselves, so they must not be called while the same thread
// holds one. Lock order: the map's allocations lock, then its readers lock.
//
// Bytes from outside are checked before anything changes: a chunk whose runs are cut
// off, contain literal bytes, or do not fit a slab is refused with std::invalid_argument.
//
// Joined chunks (JoinChunksUpTo): a producer that hands over many small chunks would pay a
// block header and a seek table of its own for each. With a limit set, a chunk continues the
// pending block in place while the block's run bytes stay within the limit and both arenas
// have room right behind it; otherwise it opens a block as usual. Readers see the same
// samples either way, only the block boundaries differ.

#include "digital_data/DigitalData.h"
#include "digital_data/PackedDigitalData.h"
#include "packed_data_collection/CollectionConfiguration.h"
#include "packed_data_collection/CollectionMemory.h"
#include "packed_data_collection/DequeArena.h"
#include "packed_data_collection/PackedTimeMap.h"
#include "packed_data_collection/Slab.h"
#include "zelkor_base/CallbackProvider.h"
#include "zelkor_base/RegistrationHandle.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace Zelkor::Graph {

class DigitalDataCollection2
{
public:
    using HeaderMap = PackedTimeMap<std::int64_t, PackedDigitalData>;
    using MemoryCallback = Graph::MemoryCallback;
    using MemoryCallbacks = Graph::MemoryCallbacks;
    // The default makes a new pool of 4 MiB slabs.
    using Configuration = CollectionConfiguration<0x400000>;

    // Room for 2^32 blocks; tests pass a small capacity to reach the wrap and a full index.
    static constexpr std::uint64_t kDefaultMapCapacity = std::uint64_t{1} << 32;

    class Writer;
    class Reader;
    class EdgeIterator;

    explicit DigitalDataCollection2(Configuration configuration = Configuration(),
                                    std::uint64_t mapCapacity = kDefaultMapCapacity);
    // Drops a pending block. No writer or reader may outlive the collection.
    ~DigitalDataCollection2();
    DigitalDataCollection2(const DigitalDataCollection2&) = delete;
    DigitalDataCollection2& operator=(const DigitalDataCollection2&) = delete;

    // Once only (a second one is fatal); readers on other threads see it safely once set.
    void SetSamplingConfiguration(const SamplingConfiguration& configuration);
    // Lets later chunks continue the pending block up to `runBytes` run bytes per block; 0
    // (the default) keeps every chunk a block of its own. Set it before the first writer.
    void JoinChunksUpTo(std::uint64_t runBytes) { mJoinLimit = runBytes; }
    bool IsReady() const;
    const SamplingConfiguration& GetSamplingConfiguration() const;

    // Waits while another writer lives.
    Writer GetWriter();
    Reader GetReader();

    // Keeps the samples up to and including `sample`; once it hides any sample, nothing
    // more may be written. Trims only ever move inwards: a release that would widen what
    // is visible changes nothing.
    void ReleaseAfterThisSampleNumber(std::int64_t sample);
    // Keeps the samples from `sample` on.
    void ReleaseBeforeThisSampleNumber(std::int64_t sample);

    // Listeners get the memory use after every writer and every release; they run with the
    // collection's locks held and must not call back into it.
    RegistrationHandle RegisterMemoryCallback(std::function<MemoryCallback> callback);
    // Committed bytes of the map's index rings plus the slabs of its three arenas.
    std::uint64_t GetMemoryUse() const;
    // Blocks held in the index, those waiting for readers included; for the thread that writes.
    std::uint64_t GetStoredBlockCount() const { return mHeaderMap.StoredEndIndex() - mHeaderMap.StoredBeginIndex(); }

private:
    // First and end of the visible blocks, optionally extended by the pending block, and
    // the trimmed bounds; computed inside a map GetReader function.
    struct Bounds
    {
        std::int64_t first = 0;
        std::int64_t end = 0;
        std::int64_t begin = 0;         // B: first raised to the left trim
        std::int64_t endExclusive = 0;  // E: end lowered to just past the right trim
    };
    Bounds ComputeBounds(const HeaderMap::Reader& reader, bool withPending) const;
    // The run bytes and the seek tables, in the order of DataStarts.
    using Memory = CollectionMemory<std::int64_t, PackedDigitalData, 2>;
    static Memory::Starts DataStarts(const PackedDigitalData& block);
    Memory GetMemory();
    void OnReleaseBefore(PackedDigitalData* data);
    void OnReleaseAfter(PackedDigitalData* data);
    // True once a release at the back took effect: nothing may be written after it.
    bool IsClosedAtTheBack() const;

    std::shared_ptr<MemoryCallbacks> mMemoryCallbacks;
    std::atomic<bool> mIsReady{false};
    std::optional<SamplingConfiguration> mSamplingConfiguration;
    std::shared_ptr<Slab::Manager> mAllocator;
    HeaderMap mHeaderMap;
    DequeArena mRleArena;
    DequeArena mRleMetadataArena;
    // Changed only while holding the map's readers lock as well as its allocations lock.
    std::optional<PendingDigitalData> mPendingData;
    std::int64_t mNextSampleNumber = 0;
    std::optional<std::int64_t> mLeftTrim;
    std::optional<std::int64_t> mRightTrim;
    std::int64_t mKind2BlockCount = 0;
    std::int64_t mKind1BlockCount = 0;
    std::uint64_t mJoinLimit = 0;
};

class DigitalDataCollection2::Writer
{
public:
    Writer(Writer&& other) noexcept;
    Writer& operator=(Writer&&) = delete;
    // Reports the memory use, then publishes, unlocks and applies waiting releases.
    ~Writer();

    // Appends a chunk after the stored samples; see the class comment for what is refused.
    // Empty chunks are ignored. After a release at the back it throws std::runtime_error
    // "cannot write to a collection once deletion has occurred from the end".
    void PushBack(const DigitalData& data);
    // Stores the raw chunk as one block of its own (with a seek table).
    void PushBack(const RawDigitalData& data);
    // Stores the pending block, if any.
    void FlushPendingData();
    // Only while no block is stored.
    void SetNextSampleNumber(std::int64_t sample);

private:
    friend class DigitalDataCollection2;
    explicit Writer(DigitalDataCollection2* collection);
    // Stores `pending` with a last run of `lastCount` samples and publishes it; on failure nothing changes.
    void StorePending(const PendingDigitalData& pending, std::int64_t lastCount);
    // Appends `bytes` (first level `level`, `samples` in all) to the pending block, whose last
    // run first grows by `merged`; false, with nothing changed, when the block may not or
    // cannot grow in place.
    bool JoinPending(Digital::RleBytes bytes, Digital::BitState level, std::int64_t merged, std::int64_t samples);

    DigitalDataCollection2* mCollection;
    HeaderMap::Writer mHeaderWriter;
};

// Walks the runs of a reader's interval, from one level change to the next.
class DigitalDataCollection2::EdgeIterator
{
public:
    std::int64_t mRunStart = 0;     // first visible sample of the current run; the interval end at the end
    std::int64_t mIntervalEnd = 0;  // the reader's interval end (exclusive)
    std::int64_t mRunLength = 0;    // samples from mRunStart on; may reach past mIntervalEnd
    Digital::BitState mBitState = Digital::BitState::Low;
    std::uint64_t mRleOffset = 0;  // next run to decode in the current block
    const Reader* mReader = nullptr;
    HeaderMap::Iterator mBlock;  // the reader's end while in the pending block

    // Moves to the next run; false at the end of the interval, or on reaching `limit`
    // (this iterator then becomes a copy of it). A limit on the same run as the new
    // position lets that run through.
    bool Advance(const EdgeIterator* limit = nullptr);

    std::int64_t Position() const { return mRunStart; }
    // True when the current run lies in a stored block of non-zero kind (a gap).
    bool IsInGap() const;
    std::int64_t GetKind2BlocksBefore() const;
    std::int64_t GetKind1BlocksBefore() const;
    std::int64_t GetKindBlocksBefore() const { return GetKind2BlocksBefore() + GetKind1BlocksBefore(); }

    friend bool operator==(const EdgeIterator& a, const EdgeIterator& b) { return a.mRunStart == b.mRunStart; }
    friend auto operator<=>(const EdgeIterator& a, const EdgeIterator& b) { return a.mRunStart <=> b.mRunStart; }

private:
    bool InPending() const;
    const PackedDigitalData& Header() const;
    bool EnterPendingBlock();
};

class DigitalDataCollection2::Reader
{
public:
    Reader(Reader&& other) noexcept;
    Reader& operator=(Reader&& other) noexcept;
    Reader(const Reader&) = delete;
    // Unregisters and applies the releases it was holding up.
    ~Reader() = default;

    SampleInterval GetSampleInterval() const;
    // The collection must be ready.
    GraphInterval GetGraphInterval() const;
    EdgeIterator EdgeBegin() const;
    EdgeIterator EdgeEnd() const;
    // The run that holds `sample`, or EdgeEnd outside the interval.
    EdgeIterator FindEdge(std::int64_t sample) const;
    // How often an EdgeIterator from EdgeBegin advances before the end: the runs that meet
    // the interval, less one (a block boundary counts, as it does for the iterator). Counts
    // the stored run bytes without decoding them, so it costs a small part of the walk.
    std::uint64_t CountTransitions() const;

    const HeaderMap::Reader& GetHeaderReader() const { return mHeaderReader; }
    const std::optional<PendingDigitalData>& GetPendingData() const { return mPendingData; }

private:
    friend class DigitalDataCollection2;
    friend class EdgeIterator;
    Reader() = default;
    EdgeIterator MakeIterator(const PackedDigitalData& header, std::int64_t blockFirst, std::int64_t sample,
                              HeaderMap::Iterator block) const;

    DigitalDataCollection2* mCollection = nullptr;
    HeaderMap::Reader mHeaderReader;
    SampleInterval mSampleInterval;
    std::optional<PendingDigitalData> mPendingData;
};

}  // namespace Zelkor::Graph
