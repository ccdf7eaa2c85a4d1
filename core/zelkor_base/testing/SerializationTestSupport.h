#pragma once
// Small helpers for the JSON tests: read or write one member "/v" of a wrapper object, and
// catch the text or the one-line description of a failed read.

#include "zelkor_base/JsonText.h"
#include "zelkor_base/Serialization.h"
#include "zelkor_base/testing/ErrorText.h"

#include <exception>
#include <string>
#include <string_view>
#include <utility>

namespace Zelkor::Testing {

// Holds one value under the key "/v".
template <class T>
struct Holder
{
    T v{};
    static void Serialize(Holder& self, SerializeData& data) { SerializeByPointer(self.v, "/v", data); }
};

// The JSON text of {"v": value}.
template <class T>
std::string WriteMember(T value)
{
    Holder<T> holder{std::move(value)};
    return ToJsonText(holder);
}

// Reads "/v" of `text` into a default T.
template <class T>
T ReadMember(std::string_view text)
{
    Holder<T> holder;
    ReadJsonText(holder, text);
    return holder.v;
}

// The text of the error that reading "/v" of `text` as a T throws.
template <class T>
std::string ReadMemberError(std::string_view text)
{
    return ErrorText([&] { (void)ReadMember<T>(text); });
}

// The framework's own text of the error that reading "/v" of `text` as a T throws (what()), and
// after " | " the same in plain words where the error has them (SerializeError::Explanation).
template <class T>
std::string ReadMemberTexts(std::string_view text)
{
    try
    {
        (void)ReadMember<T>(text);
    }
    catch (const SerializeError& error)
    {
        return error.what() + (error.Explanation().empty() ? std::string() : " | " + error.Explanation());
    }
    catch (const std::exception& error)
    {
        return std::string("not a SerializeError: ") + error.what();
    }
    return "no exception";
}

// The one line that a read of "/v" of `text` as a T fails with (SerializeError::Describe), or
// what else happened.
template <class T>
std::string ReadMemberFailure(std::string_view text)
{
    try
    {
        (void)ReadMember<T>(text);
    }
    catch (const SerializeError& error)
    {
        return error.Describe();
    }
    catch (const std::exception& error)
    {
        return std::string("not a SerializeError: ") + error.what();
    }
    return "no exception";
}

}  // namespace Zelkor::Testing
