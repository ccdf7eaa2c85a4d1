#pragma once
// The emulator's own writer of digital runs: a run of L samples is stored as n = L - 1,
// big-endian in 6 bits of the first byte (bit 6 set when more bytes follow) and 7 bits of
// each further byte (bit 7 set when yet another byte follows), in the fewest bytes.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Zelkor {

// The longest run takes this many bytes.
inline constexpr std::size_t kMaxEmulatedRunBytes = 10;

// Writes the run at `out`, which has room for kMaxEmulatedRunBytes; returns the end.
inline uint8_t* WriteEmulatedRun(uint8_t* out, uint64_t length)
{
    const uint64_t n = length - 1;
    int groups = 0;  // 7-bit groups after the first byte
    while (groups < 9 && (n >> (6 + 7 * groups)) != 0)
        ++groups;
    if (groups == 0)
    {
        *out++ = static_cast<uint8_t>(n);
        return out;
    }
    *out++ = static_cast<uint8_t>(0x40 | ((n >> (7 * groups)) & 0x3F));
    for (int g = groups - 1; g >= 0; --g)
        *out++ = static_cast<uint8_t>((g > 0 ? 0x80 : 0) | ((n >> (7 * g)) & 0x7F));
    return out;
}

inline void AppendEmulatedRun(std::vector<uint8_t>& out, uint64_t length)
{
    uint8_t bytes[kMaxEmulatedRunBytes];
    out.insert(out.end(), bytes, WriteEmulatedRun(bytes, length));
}

}  // namespace Zelkor
