#pragma once
// Pieces shared by the CSV writers: cells separated by "," without quoting, fixed-point
// numbers, and lines ending in "\r\n" on every platform.

#include "export_node/ExportStream.h"
#include "export_node/ExportWriter.h"
#include "export_node/FixedFormat.h"

#include <string>
#include <string_view>

namespace Zelkor::Graph {

inline constexpr std::string_view kCsvLineEnd = "\r\n";
// Room enough for one time cell in either form (ISO 8601 text is about 36 bytes).
inline constexpr size_t kMaxTimeCellBytes = kMaxFixedTextBytes;

// The time cell of t: ISO 8601 text with the ISO flag, else seconds from the zero time
// with Decimals decimals. Returns the end.
template <int Decimals>
inline char* WriteTimeCell(char* out, const GraphTime& t, const ExportContext& context)
{
    if (context.mIsoTime)
    {
        const std::string text = t.ToIso8601String();
        std::memcpy(out, text.data(), text.size());
        return out + text.size();
    }
    return FormatFixed<Decimals>(out, context.SecondsFromZero(t));
}

// "<first>,<name>,<name>...\r\n" with the names as given.
template <class Channels>
inline void WriteCsvHeader(ExportStream& out, std::string_view first, const Channels& channels)
{
    out.WriteText(first);
    for (const auto& channel : channels)
    {
        out.WriteText(",");
        out.WriteText(channel.mName);
    }
    out.WriteText(kCsvLineEnd);
}

}  // namespace Zelkor::Graph
