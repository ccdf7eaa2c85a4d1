#pragma once
// Which FPGA bitstreams the emulated instrument accepts: only the project's placeholders,
// recognised by their exact sizes and a trailing CRC-32 (little-endian, over every byte
// before it). Kept to one function so that the check can be tightened in one place.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace Zelkor {

inline constexpr uint64_t kPlaceholderBitstreamSizes[] = {4'661'304, 4'672'084};

// Empty when the bitstream is accepted, else the reason it is refused.
std::optional<std::string> CheckEmulatedBitstream(std::span<const uint8_t> bitstream);

}  // namespace Zelkor
