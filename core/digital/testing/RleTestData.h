#pragma once
// Test support: run lengths written in the run-length byte form.

#include "digital/Rle.h"

#include <cstdint>
#include <vector>

namespace Zelkor::Testing {

inline std::vector<std::uint8_t> EncodeRuns(const std::vector<std::int64_t>& runs)
{
    std::vector<std::uint8_t> bytes(runs.size() * 10);
    std::int64_t position = 0;
    for (auto run : runs)
        Digital::AppendRle(bytes.data(), position, run);
    bytes.resize(static_cast<std::size_t>(position));
    return bytes;
}

}  // namespace Zelkor::Testing
