#pragma once
// The records a digital collection keeps per block: the header of a stored block (copied
// by value into the packed time map), the pending newest block, and a raw chunk handed
// over as run bytes.

#include "digital/BitState.h"
#include "digital/RleMetadata.h"
#include "graph_time/GraphInterval.h"
#include "graph_time/SampleInterval.h"
#include "graph_time/SamplingConfiguration.h"
#include "zelkor_base/SpanList.h"

#include <gsl/span>

#include <cstdint>
#include <type_traits>

namespace Zelkor::Graph {

// Header of one stored block; its bytes live in the collection's arenas.
struct PackedDigitalData
{
    SamplingConfiguration mSamplingConfiguration;  // the collection's, when the block was made
    std::int64_t mKind2BlocksBefore = 0;
    std::int64_t mKind1BlocksBefore = 0;
    std::uint8_t mKind = 0;  // kind of the chunk that opened the block
    Digital::BitState mInitialBitState = Digital::BitState::Low;
    SampleInterval mSampleInterval;  // its runs add up to exactly its length
    gsl::span<const std::uint8_t> mRleData;
    gsl::span<const Digital::PackedMetadataEntry> mRleMetadata;

    // The exclusive end key of the block in the packed time map.
    std::int64_t EndKey() const { return mSampleInterval.mEnd; }
    GraphInterval GetGraphInterval() const { return ToGraphInterval(mSampleInterval, mSamplingConfiguration); }
};
static_assert(std::is_trivially_copyable_v<PackedDigitalData>);

// The newest block, not yet in the map: mHeader leaves out the last run, which the next
// chunk may lengthen. Its samples are [mHeader.mSampleInterval.mBegin,
// mHeader.mSampleInterval.mEnd + mLastRleSampleCount).
struct PendingDigitalData
{
    PackedDigitalData mHeader;
    std::int64_t mRleDataCapacity = 0;  // bytes reserved in the run arena: chunk bytes + room for the last run to grow
    Digital::BitState mLastRleBitState = Digital::BitState::Low;
    std::int64_t mLastRleSampleCount = 0;    // at least 1
    std::int64_t mLastRleByteOffset = 0;     // equal to the size of mHeader.mRleData
    std::uint64_t mRleMetadataCapacity = 0;  // seek-table entries reserved; at least those in mHeader.mRleMetadata

    std::int64_t EndSample() const { return mHeader.mSampleInterval.mEnd + mLastRleSampleCount; }
};

// A chunk of run bytes handed over as they came: the mRleByteCount bytes of mRleBytes from
// mRleByteOffset on.
struct RawDigitalData
{
    SharedSpanList mRleBytes;
    Digital::BitState mInitialBitState = Digital::BitState::Low;
    SamplingConfiguration mSamplingConfiguration;
    SampleInterval mSampleInterval;
    std::uint32_t mRleByteOffset = 0;
    std::uint16_t mRleByteCount = 0;
};

}  // namespace Zelkor::Graph
