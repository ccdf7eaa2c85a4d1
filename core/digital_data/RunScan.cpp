/*
 * Validates a string of run bytes and adds up its samples in one forward pass, stopping with an
 * unsound result at the first problem. Each turn of the loop sums a stretch of one-byte runs where
 * it can, then decodes one run or literal with its own checks.
 */
#include "digital_data/RunScan.h"

#include <limits>

namespace Zelkor::Graph {

RunScan ScanRuns(Digital::RleBytes bytes, Digital::LiteralBytes literals)
{
    constexpr auto kMaxCount = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    constexpr std::uint64_t kLiteralSamples = 7;
    // The most samples a one-byte run holds.
    constexpr std::uint64_t kShortRunMax = 64;
    const std::uint8_t* const data = bytes.data();
    const std::uint64_t size = bytes.size();
    RunScan scan;
    std::uint64_t total = 0;
    std::uint64_t offset = 0;
    while (offset < size)
    {
        // A stretch of one-byte runs, summed without a check per run while the whole rest
        // of the bytes could not reach the largest count.
        if (kMaxCount - total >= kShortRunMax * (size - offset))
        {
            std::uint64_t sum = 0;
            std::uint64_t i = offset;
            while (i < size && data[i] < 0x40)
                sum += data[i++] + 1u;
            total += sum;
            offset = i;
            if (offset == size)
                break;
        }
        const std::uint8_t first = data[offset++];
        std::uint64_t length = kLiteralSamples;
        if (first & 0x80)
        {
            if (literals == Digital::LiteralBytes::Refused)
                return {false, false, 0};
            scan.mLiterals = true;
        }
        else
        {
            std::uint64_t value = first & 0x3F;
            if (first & 0x40)
            {
                std::uint8_t b = 0;
                do
                {
                    // A run cut off by the end of the bytes is refused, and so is a value whose
                    // next shift by 7 could lose bits. The bytes 41 02 give 1 * 128 + 2 = 130 and
                    // so a run of 131 samples, as the stored value is one less than the length.
                    if (offset >= size || value > (std::numeric_limits<std::uint64_t>::max() >> 8))
                        return {false, false, 0};
                    b = data[offset++];
                    value = (value << 7) | (b & 0x7F);
                } while (b & 0x80);
            }
            if (value >= kMaxCount)
                return {false, false, 0};
            length = value + 1;
        }
        if (length > kMaxCount - total)
            return {false, false, 0};
        total += length;
    }
    scan.mSamples = static_cast<std::int64_t>(total);
    return scan;
}

}  // namespace Zelkor::Graph
