/*
 * Both CRCs look up one table entry per input byte in tables computed at compile time, while the
 * 64-bit hash works by multiplication alone.
 */
#include "zelkor_base/Checksum.h"

#include <array>

namespace Zelkor {
namespace {

constexpr std::array<std::uint32_t, 256> MakeCrc32Table()
{
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i)
    {
        std::uint32_t c = i;
        // The lowest bit leaves first, so bit 0 decides whether the polynomial is folded in.
        for (int bit = 0; bit < 8; ++bit)
            c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        table[i] = c;
    }
    return table;
}

constexpr std::array<std::uint8_t, 256> MakeCrc8Table()
{
    std::array<std::uint8_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i)
    {
        unsigned c = i;
        // The mask drops the bit shifted out of the byte: 0x80 becomes 0x100, then 0x11D, then
        // 0x1D.
        for (int bit = 0; bit < 8; ++bit)
            c = (c & 0x80) ? ((c << 1) ^ 0x1D) & 0xFF : (c << 1) & 0xFF;
        table[i] = static_cast<std::uint8_t>(c);
    }
    return table;
}

constexpr auto kCrc32Table = MakeCrc32Table();
constexpr auto kCrc8Table = MakeCrc8Table();

}  // namespace

std::uint32_t ComputeCrc32(std::uint32_t seed, std::span<const std::uint8_t> bytes)
{
    // Inverting here undoes the inversion on return, which lets a result serve as the next seed;
    // an empty range returns the seed unchanged.
    std::uint32_t c = ~seed;
    for (const std::uint8_t byte : bytes)
        c = (c >> 8) ^ kCrc32Table[(c ^ byte) & 0xFF];
    return ~c;
}

std::uint8_t ComputeCrc8(std::uint8_t initial, std::span<const std::uint8_t> bytes)
{
    std::uint8_t c = initial;
    for (const std::uint8_t byte : bytes)
        c = kCrc8Table[c ^ byte];
    return c;
}

std::uint64_t Fnv1a64(std::span<const std::uint8_t> bytes)
{
    std::uint64_t hash = 0xCBF29CE484222325ull;
    for (const std::uint8_t byte : bytes)
    {
        hash ^= byte;
        hash *= 0x100000001B3ull;
    }
    return hash;
}

}  // namespace Zelkor
