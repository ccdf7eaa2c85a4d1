#pragma once
// The seek table of a run string: one entry per 64 bytes of runs, so that a reader can
// jump near a sample and decode at most about 64 bytes of runs after a bisection.
// Entry 0 is {offset 0 with the initial level, 0 samples before}; entry k (1 <= k <= S/64)
// describes the last run that starts before byte 64k, that is the run holding byte 64k-1.

#include "digital/Rle.h"

#include <gsl/span>

#include <cstdint>

namespace Zelkor::Digital {

struct PackedMetadataEntry
{
    static constexpr std::uint64_t kLevelBit = std::uint64_t{1} << 63;

    std::uint64_t mOffsetAndLevel = 0;  // bits 0-62: byte offset of a run; bit 63: its level
    std::uint64_t mSamplesBefore = 0;   // samples in all runs before it

    std::uint64_t Offset() const { return mOffsetAndLevel & ~kLevelBit; }
    BitState Level() const { return (mOffsetAndLevel & kLevelBit) ? BitState::High : BitState::Low; }
    static PackedMetadataEntry Make(std::uint64_t offset, BitState level, std::uint64_t samplesBefore)
    {
        return {offset | (level == BitState::High ? kLevelBit : 0), samplesBefore};
    }
};
static_assert(sizeof(PackedMetadataEntry) == 16);

struct WriteRleMetadataResult
{
    BitState mLastBitState = BitState::Low;
    std::int64_t mLastLength = 0;
    std::int64_t mSamplesBeforeLast = 0;
    std::uint64_t mLastByteOffset = 0;
};

struct FindRleEntryUsingMetadataResult
{
    std::uint64_t mByteOffset = 0;
    std::int64_t mSamplesBefore = 0;  // the run's first sample
    std::int64_t mLength = 0;
    BitState mBitState = BitState::Low;
};

// size / 64 + 1.
constexpr std::uint64_t CalculateRequiredMetadataEntriesForRleDataSize(std::uint64_t size) { return size / 64 + 1; }

// Fills the seek table (exactly CalculateRequiredMetadataEntriesForRleDataSize entries,
// fatal otherwise) in one pass and returns the last run. For no bytes: {inverse of the
// initial level, 0, 0, 0}.
WriteRleMetadataResult WriteRleMetadata(RleBytes rle_data, BitState initial,
                                        gsl::span<PackedMetadataEntry> metadata_out);

// The run that holds `sample`; the sample must lie inside the run string.
FindRleEntryUsingMetadataResult FindRleEntryUsingMetadata(BitState initial, RleBytes rle,
                                                          gsl::span<const PackedMetadataEntry> metadata,
                                                          std::uint64_t sample);

}  // namespace Zelkor::Digital
