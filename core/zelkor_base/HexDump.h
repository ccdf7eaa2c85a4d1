#pragma once
// Hexadecimal dumps of received bytes into the log (info on Loggers::main).
//
// One line per `bytesPerLine` bytes: "  [offset] " with the offset in lower-case hex,
// right-aligned in 4 columns, then " xx" per byte; a short last line is padded with three
// blanks per missing byte so that every line has the same width. With `reverse` each line
// lists its bytes from the highest index to the lowest. For 01 02 03 04, 4 per line:
//     "  [   0]  01 02 03 04\n"

#include "zelkor_base/SpanList.h"

#include <cstddef>
#include <source_location>
#include <string>

namespace Zelkor::Utilities {

// The dump text; empty for an empty span. Zero bytes per line for a non-empty span throws
// std::invalid_argument.
std::string FormatHexDump(ByteSpan bytes, size_t bytesPerLine, bool reverse);

// Logs "\n{}" with the dump as one record (also for an empty span).
void PrintBytes(ByteSpan bytes, size_t bytesPerLine, bool reverse = false,
                std::source_location where = std::source_location::current());
// Logs "Span {}:\n{}" with the 0-based index and the dump of each piece, in order; a list
// without pieces logs nothing.
void PrintBytes(const SharedSpanList& list, size_t bytesPerLine, bool reverse = false,
                std::source_location where = std::source_location::current());

}  // namespace Zelkor::Utilities
