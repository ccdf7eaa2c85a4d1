#pragma once
// The 16 bytes every binary export file begins with: the magic "<ZELKOR>", the layout
// version and the data type, both int32.

#include "export_node/ExportStream.h"
#include "export_node/ExportTypes.h"

namespace Zelkor::Graph {

inline constexpr char kBinaryMagic[8] = {'<', 'Z', 'E', 'L', 'K', 'O', 'R', '>'};
inline constexpr uint64_t kBinaryHeaderBytes = 16;

inline void WriteBinaryHeader(ExportStream& out, int32_t version, ZelkorBinaryDataType type)
{
    out.Write(kBinaryMagic, sizeof(kBinaryMagic));
    out.WriteValue(version);
    out.WriteValue(static_cast<int32_t>(type));
}

}  // namespace Zelkor::Graph
