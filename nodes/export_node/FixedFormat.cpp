/*
 * Picks the compile-time FormatFixed for a run-time count of decimals through a table of function
 * pointers.
 */
#include "export_node/FixedFormat.h"

#include <utility>

namespace Zelkor::Graph {

namespace {

template <size_t... I>
char* Dispatch(char* out, double value, int decimals, std::index_sequence<I...>)
{
    using Formatter = char* (*)(char*, double);
    static constexpr Formatter kTable[] = {&FormatFixed<static_cast<int>(I)>...};
    return kTable[decimals](out, value);
}

}  // namespace

char* FormatFixed(char* out, double value, int decimals)
{
    // Keeps the unchecked table index within 0..17; -2 is formatted as 0 decimals.
    if (decimals < 0 || decimals > 17)
        return FixedFormatDetail::Fallback(out, value, decimals < 0 ? 0 : decimals);
    return Dispatch(out, value, decimals, std::make_index_sequence<18>());
}

}  // namespace Zelkor::Graph
