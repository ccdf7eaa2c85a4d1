#pragma once
// Checksums over byte ranges. Table-driven, one byte per step; none of them can fail.

#include <cstdint>
#include <span>

namespace Zelkor {

// CRC-32 of ISO-HDLC / IEEE 802.3 (reflected polynomial 0xEDB88320), continued from `seed`:
// seed 0 gives the plain CRC-32 ('123456789' -> 0xCBF43926), and feeding a result back as
// the seed continues the checksum over further bytes.
std::uint32_t ComputeCrc32(std::uint32_t seed, std::span<const std::uint8_t> bytes);

// CRC-8 with polynomial 0x1D, most significant bit first, no reflection and no final XOR,
// starting from `initial`; with 0 this is CRC-8/GSM-A ('123456789' -> 0x37).
std::uint8_t ComputeCrc8(std::uint8_t initial, std::span<const std::uint8_t> bytes);

// FNV-1a, 64-bit ('' -> 0xCBF29CE484222325).
std::uint64_t Fnv1a64(std::span<const std::uint8_t> bytes);

}  // namespace Zelkor
