/*
 * Builds hex dumps as text and logs them with the caller's source position. Both PrintBytes
 * overloads format through FormatHexDump first and then log if Loggers::main is set. The list
 * overload makes one record per piece.
 */
#include "zelkor_base/HexDump.h"

#include "zelkor_base/Logging.h"

#include <fmt/format.h>

#include <iterator>
#include <stdexcept>

namespace Zelkor::Utilities {

namespace {
spdlog::source_loc Location(const std::source_location& where)
{
    return {where.file_name(), static_cast<int>(where.line()), where.function_name()};
}
}  // namespace

std::string FormatHexDump(ByteSpan bytes, size_t bytesPerLine, bool reverse)
{
    const size_t n = bytes.size();
    if (n == 0)
        return {};
    // Without this check the line loop below would never advance.
    if (bytesPerLine == 0)
        throw std::invalid_argument("FormatHexDump: bytes per line must be at least 1");

    fmt::memory_buffer out;
    for (size_t offset = 0; offset < n; offset += bytesPerLine)
    {
        fmt::format_to(std::back_inserter(out), "  [{:4x}] ", offset);
        for (size_t j = 0; j < bytesPerLine; ++j)
        {
            // With 6 bytes at 4 per line reversed, the second line visits indices 7, 6, 5, 4, so
            // its padding comes before the bytes.
            const size_t index = offset + (reverse ? bytesPerLine - 1 - j : j);
            if (index < n)
                fmt::format_to(std::back_inserter(out), " {:02x}", bytes[index]);
            else
                out.append(std::string_view("   "));
        }
        out.push_back('\n');
        if (bytesPerLine > n - offset)
            break;  // last line written; also keeps offset + bytesPerLine from wrapping
    }
    return fmt::to_string(out);
}

void PrintBytes(ByteSpan bytes, size_t bytesPerLine, bool reverse, std::source_location where)
{
    // Formatted before the logger is checked, so zero bytes per line throws even when nothing
    // would be logged.
    const std::string dump = FormatHexDump(bytes, bytesPerLine, reverse);
    if (Loggers::main)
        Loggers::main->log(Location(where), spdlog::level::info, "\n{}", dump);
}

void PrintBytes(const SharedSpanList& list, size_t bytesPerLine, bool reverse, std::source_location where)
{
    size_t index = 0;
    for (const SharedSpan& piece : list)
    {
        // Offsets restart at 0 in each piece, and an empty piece still takes an index and a
        // record.
        const std::string dump = FormatHexDump(piece.mSpan, bytesPerLine, reverse);
        if (Loggers::main)
            Loggers::main->log(Location(where), spdlog::level::info, "Span {}:\n{}", index, dump);
        ++index;
    }
}

}  // namespace Zelkor::Utilities
