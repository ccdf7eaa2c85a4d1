#pragma once
// How many workers an executor gets when it is not told.

#include <cstdint>
#include <optional>
#include <string>

namespace Zelkor::Tasks::Detail {

// ZELKOR_THREAD_COUNT parsed like the standard string-to-int conversion (leading blanks,
// optional sign, digits, anything after ignored), else the hardware thread count. A value that
// does not parse or does not fit 32 bits falls back silently; anything below 1 gives 1.
int32_t GetThreadCount();
// The same rule over a given variable value and hardware count; logs the line of a used value.
int32_t ThreadCountFrom(const std::optional<std::string>& variable, uint32_t hardwareThreads);

}  // namespace Zelkor::Tasks::Detail
