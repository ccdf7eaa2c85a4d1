#pragma once
// The emulator's own writer of digital runs: a run of L samples is stored as n = L - 1,
// big-endian in 6 bits of the first byte (bit 6 set when more bytes follow) and 7 bits of
// each further byte (bit 7 set when yet another byte follows), in the fewest bytes.

#include <cstdint>
#include <vector>

namespace Zelkor {

inline void AppendEmulatedRun(std::vector<uint8_t>& out, uint64_t length)
{
    const uint64_t n = length - 1;
    int groups = 0;  // 7-bit groups after the first byte
    while (groups < 9 && (n >> (6 + 7 * groups)) != 0)
        ++groups;
    if (groups == 0)
    {
        out.push_back(static_cast<uint8_t>(n));
        return;
    }
    out.push_back(static_cast<uint8_t>(0x40 | ((n >> (7 * groups)) & 0x3F)));
    for (int g = groups - 1; g >= 0; --g)
        out.push_back(static_cast<uint8_t>((g > 0 ? 0x80 : 0) | ((n >> (7 * g)) & 0x7F)));
}

}  // namespace Zelkor
