#pragma once
// The words of the result's notes that agree with a count: a note counts one as often as many.

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace Zelkor::NoteWords {

// "1 whole waveform" or "3 whole waveforms".
inline std::string CountOf(uint64_t count, std::string_view thing)
{
    return fmt::format("{} {}{}", count, thing, count == 1 ? "" : "s");
}
inline std::string_view WasOrWere(uint64_t count) { return count == 1 ? "was" : "were"; }

}  // namespace Zelkor::NoteWords
