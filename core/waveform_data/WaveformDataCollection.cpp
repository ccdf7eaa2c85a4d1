/*
 * Keeps waveform chunks as small headers in an ordered map, with their sample and statistics bytes
 * in two arenas that share the map's allocator. PushBack checks a chunk against the last stored
 * one, copies its bytes into the arenas and then appends the header that points at them. Releases
 * run the other way: a map reader finds the boundary, a map writer drops the headers, and the
 * map's release hooks free the arena bytes up to or from that boundary. Once the end has been
 * trimmed, pushes are refused.
 */
#include "waveform_data/WaveformDataCollection.h"

#include "waveform_data/WaveformStatistics.h"
#include "zelkor_base/Assert.h"

#include <fmt/format.h>

#include <array>
#include <bit>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <utility>

namespace Zelkor::Graph {

// Packet bytes are copied into the arenas unchanged and then read through int16_t pointers, with
// no byte swap in between.
static_assert(std::endian::native == std::endian::little, "sample and statistics bytes are little-endian int16");

namespace {
[[noreturn]] void ThrowTooLargeForSlab(uint64_t requested, uint64_t slabSize)
{
    throw std::invalid_argument(fmt::format("DequeArena: Cannot provide contiguous block of this size with given "
                                            "allocator, requested_size={}, slab_size={}",
                                            requested, slabSize));
}
}  // namespace

// The map and both arenas are built from mAllocator, so the class must declare it ahead of them:
// members are initialized in declaration order, not in the order written here.
WaveformDataCollection::WaveformDataCollection(Configuration configuration, uint64_t mapCapacity)
    : mMemoryCallbacks(std::make_shared<MemoryCallbacks>()), mAllocator(CheckedAllocator(configuration)),
      mHeaderMap(mapCapacity, mAllocator), mSampleArena(mAllocator), mStatsArena(mAllocator)
{
    // Both hooks capture this, so the collection must stay at one address for as long as the map
    // can call them.
    mHeaderMap.SetReleaseHooks([this](PackedWaveformData* header) { OnReleaseBefore(header); },
                               [this](PackedWaveformData* header) { OnReleaseAfter(header); });
}

WaveformDataCollection::WaveformDataCollection() : WaveformDataCollection(Configuration{}) {}

WaveformDataCollection::~WaveformDataCollection() = default;

WaveformDataCollection::Writer WaveformDataCollection::GetWriter() { return Writer(this); }

WaveformDataCollection::Reader WaveformDataCollection::GetReader()
{
    return Reader(this, mHeaderMap.GetReader([](const HeaderMap::Reader&) {}));
}

RegistrationHandle WaveformDataCollection::RegisterMemoryCallback(std::function<MemoryCallback> callback)
{
    return mMemoryCallbacks->RegisterCallback(std::move(callback));
}

uint64_t WaveformDataCollection::GetMemoryUse() const
{
    return CollectionMemoryUse(mHeaderMap, std::array<const DequeArena*, 2>{&mSampleArena, &mStatsArena});
}

// A chunk without samples or without statistics holds the arena's position at its append
// as a zero-length block, so the hooks free relative to it like any other.
WaveformDataCollection::Memory::Starts WaveformDataCollection::DataStarts(const PackedWaveformData& chunk)
{
    // The order must match the arena list in GetMemory, samples first and statistics second;
    // swapped, each arena would be freed by the other's pointers.
    return {chunk.mSamples.data(), chunk.mAnalogStats.data()};
}

WaveformDataCollection::Memory WaveformDataCollection::GetMemory()
{
    return Memory(mHeaderMap, {&mSampleArena, &mStatsArena}, &DataStarts, *mMemoryCallbacks);
}

// ---- release hooks (both of the map's locks held) -----------------------------------

void WaveformDataCollection::OnReleaseBefore(PackedWaveformData* firstKept) { GetMemory().ReleaseBefore(firstKept); }

void WaveformDataCollection::OnReleaseAfter(PackedWaveformData* firstReleased)
{
    GetMemory().ReleaseAfter(firstReleased);
}

// ---- releases -----------------------------------------------------------------------------

void WaveformDataCollection::ReleaseBeforeThisTime(const GraphTime& t)
{
    // Search a registered snapshot, so what it finds stays put while we wait for the lock.
    HeaderMap::Reader reader = mHeaderMap.GetReader([](const HeaderMap::Reader&) {});
    const HeaderMap::Iterator it = reader.FindIntersectingLowerBound(WaveformKey::AtTime(t));
    {
        HeaderMap::Writer writer = mHeaderMap.GetWriter();
        writer.ReleaseBeforeWithoutLock(it);
    }
}

void WaveformDataCollection::ReleaseAfterThisTime(const GraphTime& t)
{
    HeaderMap::Reader reader = mHeaderMap.GetReader([](const HeaderMap::Reader&) {});
    const HeaderMap::Iterator it = reader.FindIntersectingUpperBound(WaveformKey::AtTime(t));
    {
        HeaderMap::Writer writer = mHeaderMap.GetWriter();
        // Set with the map's writer held, which a collection Writer also holds for its whole life,
        // so the flag cannot change in the middle of a PushBack. It is set even when no chunk lies
        // after t.
        mTrimmedEnd.store(true);
        writer.ReleaseAtAndAfterWithoutLock(it);
    }
}

// ---- writer ------------------------------------------------------------------------------

WaveformDataCollection::Writer::Writer(WaveformDataCollection* collection)
    : mCollection(collection), mHeaderWriter(collection->mHeaderMap.GetWriter())
{
}

// Clearing the source's mCollection leaves its destructor nothing to report, so a moved writer
// reports once, from its final owner.
WaveformDataCollection::Writer::Writer(Writer&& other) noexcept
    : mCollection(std::exchange(other.mCollection, nullptr)), mHeaderWriter(std::move(other.mHeaderWriter))
{
}

WaveformDataCollection::Writer::~Writer()
{
    if (mCollection == nullptr)
        return;
    // Runs before the members are destroyed, so mHeaderWriter is still held during the report. One
    // report covers all the chunks this writer pushed.
    mCollection->GetMemory().ReportNoThrow();
}

void WaveformDataCollection::Writer::PushBack(const RawWaveformData& data)
{
    WaveformDataCollection& c = *mCollection;
    ZELKOR_ASSERT_AS(!mCollection->mTrimmedEnd, "!mCollection.mTrimmedEnd",
                     "Cannot push data on to WDC after it has been trimmed from the end");
    ZELKOR_ASSERT(data.mTotalChunksInWaveform > 0);
    ZELKOR_ASSERT(data.mWaveformChunkIndex < data.mTotalChunksInWaveform);
    // GetSampleCount keeps only the low 32 bits of the length, so this refuses longer intervals: a
    // length of 2^32 + 5 would count as 5.
    ZELKOR_ASSERT(data.mSampleInterval.Length() == data.GetSampleCount());

    const GraphInterval interval = data.GetGraphInterval();
    // Order is checked only against a stored chunk. In an empty collection the first chunk may
    // have any index below its total, and stepping back from End would be invalid.
    if (!(mHeaderWriter.Begin() == mHeaderWriter.End()))
    {
        HeaderMap::Iterator last = mHeaderWriter.End();
        --last;
        const PackedWaveformData* end = *last;
        // Chunks may touch or leave a gap but not overlap: after one that ends at 2.0, the next
        // may begin at 2.0 or later.
        ZELKOR_ASSERT(end->GetGraphInterval().mEnd <= data.GetGraphInterval().mBegin,
                      fmt::format("WaveformDataCollection chunks must be inserted in time order: {} <= {}",
                                  end->GetEndTime(), interval.mBegin));
        if (data.mWaveformId == end->mWaveformId)
        {
            ZELKOR_ASSERT(data.mWaveformChunkIndex == end->mWaveformChunkIndex + 1);
        }
        else
        {
            // Ids may skip but not fall, which the bisection of WaveformKey::ById depends on. The
            // previous waveform need not have reached its last chunk, yet the new one has to start
            // at chunk 0.
            ZELKOR_ASSERT(data.mWaveformId > end->mWaveformId);
            ZELKOR_ASSERT(data.mWaveformChunkIndex == 0);
        }
    }

    // Everything that can refuse the chunk is checked before anything is allocated.
    const uint64_t requestId = data.mRequestId.value();
    const uint64_t sampleCount = data.GetSampleCount();
    const uint64_t sampleBytes = sampleCount * 2;
    // The offset is tested first so that the subtraction cannot wrap below zero. With 100 bytes of
    // data and offset 90, 10 samples need 20 bytes but 10 remain, so the chunk is refused.
    if (data.mSamplesOffset > data.mData.Size() || sampleBytes > data.mData.Size() - data.mSamplesOffset)
        throw std::invalid_argument(
            fmt::format("Waveform chunk samples lie outside its data: offset={}, bytes={}, size={}",
                        data.mSamplesOffset, sampleBytes, data.mData.Size()));
    const uint64_t statsBytes = WaveformStatsBytes(sampleCount);
    // Device statistics are kept only when they have exactly the layout's size and lie
    // inside the chunk's bytes; anything else is recomputed from the samples.
    const bool useDeviceStats = data.mStatsOffset && data.mStatsSize == statsBytes && statsBytes > 0 &&
                                *data.mStatsOffset <= data.mData.Size() &&
                                statsBytes <= data.mData.Size() - *data.mStatsOffset;
    const uint64_t slabSize = c.mAllocator->SlabSize();
    // Each block has to fit in one slab because the header describes it with a single span.
    // Testing both sizes here keeps an oversized statistics block from leaving sample bytes behind
    // without a header.
    if (sampleBytes > slabSize)
        ThrowTooLargeForSlab(sampleBytes, slabSize);
    if (statsBytes > slabSize)
        ThrowTooLargeForSlab(statsBytes, slabSize);

    std::byte* samples = c.mSampleArena.Allocate(sampleBytes);
    data.mData.Copy(samples, data.mSamplesOffset, sampleBytes);
    const std::span<const int16_t> sampleSpan(reinterpret_cast<const int16_t*>(samples), sampleCount);

    // Called even for zero bytes, as for the samples: the header then still records the arena
    // position that DataStarts hands to the release hooks.
    std::byte* stats = c.mStatsArena.Allocate(statsBytes);
    // With statsBytes zero neither branch runs, and the header gets an empty statistics span.
    if (useDeviceStats)
        data.mData.Copy(stats, *data.mStatsOffset, statsBytes);
    else if (statsBytes > 0)
        ComputeWaveformStats(sampleSpan, std::span<int16_t>(reinterpret_cast<int16_t*>(stats), statsBytes / 2));

    PackedWaveformData header;
    header.mWaveformId = data.mWaveformId;
    header.mWaveformChunkIndex = data.mWaveformChunkIndex;
    header.mTotalChunksInWaveform = data.mTotalChunksInWaveform;
    header.mSampleInterval = data.mSampleInterval;
    header.mTransform = data.mTransform;
    header.mSamples = sampleSpan;
    // The span counts int16 values, not bytes: one block's 124 bytes become 62 values.
    header.mAnalogStats = std::span<const int16_t>(reinterpret_cast<const int16_t*>(stats), statsBytes / 2);
    header.mTriggerSample = data.mTriggerSample;
    header.mTriggerFraction = data.mTriggerFraction;
    header.mTriggered = data.mTriggered;
    header.mRequestId = requestId;
    header.mSampleRate = data.mSampleRate;
    header.mStartTime = data.mStartTime;
    header.mConfigurationId = data.mConfigurationId;
    header.mCodePair = data.mCodePair;
    // Appended last, once the bytes the header points at are in place. The key carries the chunk's
    // begin time and leaves mCompareIds false, so stored keys order by time.
    mHeaderWriter.PushBack(WaveformKey{interval.mBegin, data.mWaveformId, false}, std::move(header));
}

}  // namespace Zelkor::Graph
