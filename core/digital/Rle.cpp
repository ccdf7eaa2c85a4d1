/*
 * Writes runs as variable-length bytes and checks run strings before they are decoded.
 * RleByteCount and AppendRle share one length calculation, so the predicted size matches what is
 * written. The check follows the same layout as DecodeRun, but returns a message where DecodeRun
 * would stop the program.
 */
#include "digital/Rle.h"

#include <fmt/format.h>

#include <limits>

namespace Zelkor::Digital {
namespace {

// Number of bytes of the encoding of n = count - 1.
std::uint64_t EncodedLength(std::uint64_t n)
{
    if (n < 64)
        return 1;
    std::uint64_t k = 1;
    // The mask covers the bits that do not fit into k bytes, which hold 6 + 7 * (k - 1) bits: n =
    // 8191 takes two bytes, 8192 three.
    std::uint64_t mask = ~std::uint64_t{0x3F};
    while (n & mask)
    {
        mask <<= 7;
        ++k;
    }
    return k;
}

}  // namespace

std::uint64_t RleByteCount(std::int64_t count)
{
    ZELKOR_ASSERT(count > 0);
    return EncodedLength(static_cast<std::uint64_t>(count - 1));
}

void AppendRle(std::uint8_t* out, std::int64_t& position, std::int64_t count)
{
    ZELKOR_ASSERT(count > 0);
    const auto n = static_cast<std::uint64_t>(count - 1);
    std::uint8_t* p = out + position;
    if (n < 64)
    {
        *p = static_cast<std::uint8_t>(n);
        ++position;
        return;
    }
    const std::uint64_t k = EncodedLength(n);
    // For count 200, n is 199 and k is 2: the bytes are 0x41 and 0x47, read back as 1 * 128 + 71 +
    // 1.
    p[0] = static_cast<std::uint8_t>(0x40 | ((n >> (7 * (k - 1))) & 0x3F));
    for (std::uint64_t i = 1; i + 1 < k; ++i)
        p[i] = static_cast<std::uint8_t>(0x80 | ((n >> (7 * (k - 1 - i))) & 0x7F));
    p[k - 1] = static_cast<std::uint8_t>(n & 0x7F);
    position += static_cast<std::int64_t>(k);
}

std::optional<std::string> FindRleProblem(RleBytes bytes, LiteralBytes literals)
{
    constexpr auto kMaxCount = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    constexpr std::uint64_t kLiteralSamples = 7;
    const std::uint64_t size = bytes.size();
    std::uint64_t offset = 0;
    std::uint64_t total = 0;
    while (offset < size)
    {
        const std::uint64_t start = offset;
        std::uint8_t b = bytes[offset++];
        std::uint64_t length = kLiteralSamples;
        if (b & 0x80)
        {
            if (literals == LiteralBytes::Refused)
                return fmt::format("literal byte 0x{:02X} at offset {} where a run was expected", b, start);
        }
        else
        {
            std::uint64_t value = b & 0x3F;
            if (b & 0x40)
            {
                do
                {
                    if (offset >= size)
                        return fmt::format("run data of {} bytes ends inside the run that starts at offset {}", size,
                                           start);
                    // Tested before the shift: a value above 2^56 - 1 would exceed 2^63 - 1 once 7
                    // more bits are added.
                    if (value > (std::numeric_limits<std::uint64_t>::max() >> 8))
                        return fmt::format("run at offset {} is longer than a sample count can hold", start);
                    b = bytes[offset++];
                    value = (value << 7) | (b & 0x7F);
                } while (b & 0x80);
            }
            // value is the length minus one, so kMaxCount itself is already one too many.
            if (value >= kMaxCount)
                return fmt::format("run at offset {} is longer than a sample count can hold", start);
            length = value + 1;
        }
        // Written as a subtraction because total never exceeds kMaxCount, whereas total + length
        // could.
        if (length > kMaxCount - total)
            return fmt::format("the runs up to offset {} hold more samples than a sample count can hold", start);
        total += length;
    }
    return std::nullopt;
}

}  // namespace Zelkor::Digital
