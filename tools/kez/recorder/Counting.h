#pragma once
// How the recorder's notes and messages agree with a count: exactly one takes the singular, every
// other count (0, 2, and a negative one, which a setting may hold) the plural. "1 message was left
// out", "3 messages were left out", "0 whole waveforms". Every thing counted so far makes its
// plural by adding "s"; one that does not ("1 match", "2 matches") needs a form that takes its
// plural before it is counted here.
//
// Called by its namespace (Counting::CountOf): the recorder's files compile sixteen to a unit,
// where a helper of the same name in another file's anonymous namespace would otherwise meet these.

#include <concepts>
#include <string>
#include <string_view>

namespace Zelkor::Counting {

namespace Detail {
// `number`, then `thing` in the singular when `one`, else in the plural.
std::string CountOf(const std::string& number, bool one, std::string_view thing);
std::string_view WasOrWere(bool one);
}  // namespace Detail

// The count, then `thing` (given in the singular) in the number the count asks for:
// "1 whole waveform", "3 whole waveforms".
template <std::integral Count>
std::string CountOf(Count count, std::string_view thing)
{
    return Detail::CountOf(std::to_string(count), count == 1, thing);
}

// The verb that agrees with the count: "was" for one, "were" for any other.
template <std::integral Count>
std::string_view WasOrWere(Count count)
{
    return Detail::WasOrWere(count == 1);
}

// The pronoun or verb that agrees with the count: "it"/"them", "it"/"they", "has"/"have".
template <std::integral Count>
std::string_view ItOrThem(Count count)
{
    return count == 1 ? "it" : "them";
}
template <std::integral Count>
std::string_view ItOrThey(Count count)
{
    return count == 1 ? "it" : "they";
}
template <std::integral Count>
std::string_view HasOrHave(Count count)
{
    return count == 1 ? "has" : "have";
}

}  // namespace Zelkor::Counting
