#pragma once
// The tests' own reading of a board record's checksum: CRC-8, polynomial 0x1D, bit by bit.

#include <cstddef>
#include <cstdint>

namespace Zelkor::Testing {

inline uint8_t Crc8(const uint8_t* data, std::size_t size)
{
    uint8_t crc = 0;
    for (std::size_t i = 0; i < size; ++i)
    {
        crc ^= data[i];
        for (int b = 0; b < 8; ++b)
            crc = static_cast<uint8_t>((crc & 0x80) ? (crc << 1) ^ 0x1D : crc << 1);
    }
    return crc;
}

}  // namespace Zelkor::Testing
