#pragma once
// What a recording's channel summary logged, read back from a LogCapture.

#include "zelkor_base/testing/LogCapture.h"

#include <fmt/format.h>

#include <string>

namespace Zelkor::Testing {

// The seconds analog channel `channel`'s collection held before the trim (the first summary
// line of the channel): what the recording kept in memory until it stopped. -1 without one.
inline double HeldBeforeTrim(LogCapture& log, int channel)
{
    const auto lines = log.LinesContaining(fmt::format("Analog channel {} collected data from", channel));
    if (lines.empty())
        return -1.0;
    const std::string& line = lines.front();
    const size_t end = line.rfind(" seconds");
    const size_t begin = line.rfind(", ", end) + 2;
    return std::stod(line.substr(begin, end - begin));
}

}  // namespace Zelkor::Testing
