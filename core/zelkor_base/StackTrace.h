#pragma once
// Stack traces as text: "Stack trace (most recent call first):" followed by one line a
// frame with function, file and line where the debug information has them.

#include <boost/stacktrace/stacktrace.hpp>

#include <cstddef>
#include <string>

namespace Zelkor {

using StackTrace = boost::stacktrace::stacktrace;

// Resolves the frames of a captured trace.
std::string FormatStackTrace(const StackTrace& trace);

// Captures the calling thread's stack now, leaving out `skip` innermost frames of the caller's own.
std::string CurrentStackTraceText(std::size_t skip = 0);

}  // namespace Zelkor
