#pragma once
// The error a JSON read fails with. what() is the serialization framework's own fixed text,
// unchanged, so that callers may compare it or match its beginning ("json value is not an
// IsRapidJsonType<int>. It's a String", "all variant options failed to parse"); beside it the
// error carries the same failure in plain words, where the read failed and what it found there,
// for the place that reports it to a user:
//
//   - Explanation(): what the member expects, in words without C++ types ("expected an
//     integer", "expected an array, not an object"); empty when the text says it already.
//   - Pointer(): the JSON pointer of the member being read, from the document's root
//     ("/captureSettings/durationSec", "/enabledChannels/1/channel"); empty for the root.
//     The framework fills it in as the error leaves each member, element and map entry.
//   - Found(): the value found there as compact JSON text, shortened; empty when the JSON
//     holds no value there (a missing member).
//   - Accepted(): what the member takes ("a number", "an array", the names of an
//     enumeration, the "type" tags of a variant).
//
// Describe() puts them on one line, the text first:
//   /exportType: No such value (found "csv"; accepted: "Csv", "Binary")
//   /port: json value is not an IsRapidJsonType<int>. It's a String: expected an integer (found
//   "0"; accepted: a whole number from -2147483648 to 2147483647)

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace Zelkor {

class SerializeError : public std::runtime_error
{
public:
    SerializeError(const std::string& text, std::string found, std::string accepted, std::string explanation = {});

    const std::string& Explanation() const noexcept { return mExplanation; }
    const std::string& Pointer() const noexcept { return mPointer; }
    const std::string& Found() const noexcept { return mFound; }
    const std::string& Accepted() const noexcept { return mAccepted; }

    // "<pointer>: <text>: <explanation> (found <value>; accepted: <what>)", without ": " and
    // the explanation when there is none, "missing" in place of "found" when there is no value;
    // the root is "the document root". One line whatever the JSON
    // held: control characters are written as \u escapes.
    std::string Describe() const;

    // For the framework, while the error leaves a member: `token` is the member's key as
    // written in the code, a JSON pointer of one token ("/channel").
    void PrependPointer(std::string_view token);
    // While it leaves an element of an array.
    void PrependIndex(std::size_t index);
    // While it leaves an entry of a map: `name` is the JSON member name, escaped here.
    void PrependName(std::string_view name);
    void SetAccepted(std::string accepted) { mAccepted = std::move(accepted); }

private:
    std::string mExplanation;
    std::string mPointer;
    std::string mFound;
    std::string mAccepted;
};

}  // namespace Zelkor
