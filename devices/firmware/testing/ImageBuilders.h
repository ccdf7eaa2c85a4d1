#pragma once
// Small hand-made images for the parser and download tests.

#include <cstdint>
#include <string>
#include <vector>

namespace Zelkor::Testing {

inline void PutWord(std::vector<uint8_t>& out, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

struct SectionLayout
{
    uint32_t address;
    uint32_t size;  // bytes, a multiple of 4
};

// "CY", the control byte, the type, the sections (filled with a running byte pattern), the
// terminator with the entry address and the correct checksum.
inline std::vector<uint8_t> BootImage(const std::vector<SectionLayout>& sections, uint32_t entry, uint8_t type = 0xB0,
                                      uint8_t control = 0x1C)
{
    std::vector<uint8_t> image{'C', 'Y', control, type};
    uint32_t checksum = 0;
    uint8_t fill = 1;
    for (const SectionLayout& s : sections)
    {
        PutWord(image, s.size / 4);
        PutWord(image, s.address);
        for (uint32_t i = 0; i < s.size; i += 4)
        {
            uint32_t word = 0;
            for (int b = 0; b < 4; ++b)
            {
                image.push_back(fill);
                word |= static_cast<uint32_t>(fill) << (8 * b);
                fill = static_cast<uint8_t>(fill * 5 + 3);
            }
            checksum += word;
        }
    }
    PutWord(image, 0);
    PutWord(image, entry);
    PutWord(image, checksum);
    return image;
}

// One Intel-HEX line (without line end) with the correct checksum.
inline std::string HexRecord(uint16_t address, uint8_t type, const std::vector<uint8_t>& data)
{
    static const char* digits = "0123456789ABCDEF";
    std::vector<uint8_t> bytes{static_cast<uint8_t>(data.size()), static_cast<uint8_t>(address >> 8),
                               static_cast<uint8_t>(address & 0xFF), type};
    bytes.insert(bytes.end(), data.begin(), data.end());
    uint8_t sum = 0;
    for (uint8_t b : bytes)
        sum = static_cast<uint8_t>(sum + b);
    bytes.push_back(static_cast<uint8_t>(-sum));
    std::string line = ":";
    for (uint8_t b : bytes)
    {
        line += digits[b >> 4];
        line += digits[b & 0xF];
    }
    return line;
}

}  // namespace Zelkor::Testing
