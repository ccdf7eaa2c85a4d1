#pragma once
// Whether ZELKOR_BENCH_FULL asks for a benchmark's full rows: set to anything but "" and "0",
// as every benchmark of the project reads it.

#include <cstdlib>
#include <string_view>

namespace Zelkor::Testing {

inline bool FullRows()
{
    const char* value = std::getenv("ZELKOR_BENCH_FULL");
    return value != nullptr && std::string_view(value) != "" && std::string_view(value) != "0";
}

}  // namespace Zelkor::Testing
