/*
 * Builds an index over a run string and uses it to find the run that holds a sample. Each entry
 * gives the byte offset of a run, its level and the number of samples before it, so a search can
 * start decoding there without reading earlier runs.
 */
#include "digital/RleMetadata.h"

#include <algorithm>

namespace Zelkor::Digital {

WriteRleMetadataResult WriteRleMetadata(RleBytes rle_data, BitState initial,
                                        gsl::span<PackedMetadataEntry> metadata_out)
{
    ZELKOR_ASSERT_AS(metadata_out.size() == CalculateRequiredMetadataEntriesForRleDataSize(rle_data.size()),
                     "metadata_out.size() == CalculateRequiredMetadataEntriesForRleDataSize( rle_data.size() )");
    PackedMetadataEntry* out = metadata_out.data();
    out[0] = PackedMetadataEntry::Make(0, initial, 0);
    // With no last run to report, the inverse of initial keeps the rule that a run added next has
    // the opposite level.
    if (rle_data.empty())
        return {Invert(initial), 0, 0, 0};

    BitState level = initial;
    std::uint64_t samples = 0;
    std::uint64_t metadata_index = 1;
    std::uint64_t boundary = 64;
    std::uint64_t position = 0;
    const std::uint64_t size = rle_data.size();
    for (;;)
    {
        std::uint64_t next = position;
        const std::int64_t length = DecodeRun(rle_data, next);
        // The entry names the run whose bytes reach or cross the boundary, by its first byte, so
        // that no search starts inside a run. With one-byte runs the first such entry has offset
        // 63.
        if (next >= boundary)
        {
            out[metadata_index++] = PackedMetadataEntry::Make(position, level, samples);
            boundary += 64;
        }
        if (next >= size)
        {
            ZELKOR_ASSERT(metadata_index == metadata_out.size());
            // Describes the last run by its start: the bytes 03 07 03 from High give High, length
            // 4, 12 samples before it and offset 2.
            return {level, length, static_cast<std::int64_t>(samples), position};
        }
        samples += static_cast<std::uint64_t>(length);
        level = Invert(level);
        position = next;
    }
}

FindRleEntryUsingMetadataResult FindRleEntryUsingMetadata(BitState initial, RleBytes rle,
                                                          gsl::span<const PackedMetadataEntry> metadata,
                                                          std::uint64_t sample)
{
    std::uint64_t offset = 0;
    BitState level = initial;
    std::uint64_t sample_offset = 0;
    if (!metadata.empty())
    {
        const auto* found = std::upper_bound(
            metadata.data(), metadata.data() + metadata.size(), sample,
            [](std::uint64_t s, const PackedMetadataEntry& entry) { return s < entry.mSamplesBefore; });
        const PackedMetadataEntry& start = found == metadata.data() ? metadata[0] : *(found - 1);
        offset = start.Offset();
        level = start.Level();
        sample_offset = start.mSamplesBefore;
    }
    const std::uint64_t local_sample_offset = sample;
    ZELKOR_ASSERT(local_sample_offset >= sample_offset);
    // The sample must lie within the runs; otherwise decoding reaches the end of the bytes, where
    // DecodeRun is fatal.
    for (;;)
    {
        const std::uint64_t runOffset = offset;
        const std::int64_t length = DecodeRun(rle, offset);
        if (sample_offset + static_cast<std::uint64_t>(length) > sample)
            return {runOffset, static_cast<std::int64_t>(sample_offset), length, level};
        sample_offset += static_cast<std::uint64_t>(length);
        level = Invert(level);
    }
}

}  // namespace Zelkor::Digital
