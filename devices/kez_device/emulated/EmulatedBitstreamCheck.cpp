/*
 * Accepts or refuses a bitstream by its length first and its trailing checksum second, and hands
 * back a printable reason for a refusal.
 */
#include "kez_device/emulated/EmulatedBitstreamCheck.h"

#include "kez_device/emulated/WireWriter.h"

#include "zelkor_base/Checksum.h"

#include <fmt/format.h>

#include <algorithm>

namespace Zelkor {

std::optional<std::string> CheckEmulatedBitstream(std::span<const uint8_t> bitstream)
{
    const uint64_t size = bitstream.size();
    if (std::find(std::begin(kPlaceholderBitstreamSizes), std::end(kPlaceholderBitstreamSizes), size) ==
        std::end(kPlaceholderBitstreamSizes))
        return fmt::format("bitstream of {} bytes is not one of the placeholder sizes", size);
    // The size test above has ruled out inputs shorter than four bytes, so size - 4 cannot wrap
    // around here.
    const uint32_t stored = LoadU32(bitstream.data() + size - 4);
    const uint32_t computed = ComputeCrc32(0, bitstream.first(size - 4));
    if (stored != computed)
        return fmt::format("bitstream CRC-32 mismatch: stored {:#010x}, computed {:#010x}", stored, computed);
    return std::nullopt;
}

}  // namespace Zelkor
