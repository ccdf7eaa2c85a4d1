#pragma once
// Every allocation of the benchmark program is counted (StreamCutterBench.cpp replaces the
// global operator new), so that a benchmark can show how many it makes per packet.

#include <cstdint>

namespace Zelkor::Testing {
uint64_t AllocationCount();
}  // namespace Zelkor::Testing
