#include "zelkor_base/StackTrace.h"

#include <boost/stacktrace.hpp>
#include <fmt/format.h>

namespace Zelkor {

std::string FormatStackTrace(const StackTrace& trace)
{
    std::string text = "Stack trace (most recent call first):\n";
    std::size_t index = 0;
    for (const auto& frame : trace)
    {
        const std::string name = frame.name();
        const std::string file = frame.source_file();
        fmt::format_to(std::back_inserter(text), "#{:<2} {} in {}", index++, frame.address(),
                       name.empty() ? "<unknown>" : name);
        if (!file.empty())
            fmt::format_to(std::back_inserter(text), "\n      at {}:{}", file, frame.source_line());
        text += '\n';
    }
    return text;
}

std::string CurrentStackTraceText(std::size_t skip)
{
    // One more for this function itself.
    return FormatStackTrace(StackTrace(skip + 1, static_cast<std::size_t>(-1)));
}

}  // namespace Zelkor
