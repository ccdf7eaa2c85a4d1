#pragma once
// Stack traces as text, in two forms of one layout: a heading, then one line a frame, the
// innermost first.
//
// FormatStackAddresses reads no debug information: each frame's address and the module and
// offset it lies at ("#2  0x7f3a1c2b4e10 in /usr/lib/libx.so+0x4e10"), which
// `addr2line -f -C -e MODULE OFFSET` (or scripts/symbolise-trace.sh over a log) resolves later.
// It costs microseconds, so it serves every path that goes on after an error.
//
// FormatStackTrace resolves function, file and line from the debug information. The first call
// on a thread parses all of it: over a second on a quiet machine, many on a loaded one. Only
// where the process ends anyway (a crash, a failed assertion), after the addresses.

#include <boost/stacktrace/stacktrace.hpp>

#include <cstddef>
#include <string>

namespace Zelkor {

using StackTrace = boost::stacktrace::stacktrace;

// "Stack trace (addresses, most recent call first):" and the frames' modules and offsets.
std::string FormatStackAddresses(const StackTrace& trace);

// "Stack trace (most recent call first):" and the frames resolved. Slow: see above.
std::string FormatStackTrace(const StackTrace& trace);

// The calling thread's stack now, leaving out `skip` innermost frames of the caller's own.
StackTrace CurrentStackTrace(std::size_t skip = 0);

}  // namespace Zelkor
