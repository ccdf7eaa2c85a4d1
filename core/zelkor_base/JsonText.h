#pragma once
// JSON text in and out of the serialization framework.
//
//     ReadJsonText(options, text);          // throws on malformed text or a failed read
//     std::string text = ToJsonText(result); // compact, keys in Serialize order

#include "zelkor_base/Serialization.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace Zelkor {

// Whether an object of the text may give a member twice. A setting is read from the first
// member of its name (a map from every member, the later one winning), so a document a user
// writes, such as a command's arguments, is read with Unique: a second value would be dropped
// silently.
enum class JsonMembers
{
    MayRepeat,
    Unique,
};

// What ParseJsonText throws: what() is "json parse error: <reason>", with " (at offset <n>)"
// where the fault has a place.
class JsonParseError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// Parses `text`, skipping one leading UTF-8 signature (EF BB BF). Each number is read from its text
// exactly: an integer that fits 32 or 64 bits stays an integer, any other number is the double
// nearest to it (one too small for the smallest double is a zero of its sign). Text that does not
// parse throws JsonParseError "json parse error: <reason> (at offset <n>)", the offset counted
// from after the signature: a syntax error, an empty text, a second signature or a stray byte of
// one (EF, BB or BF) where the document begins, more than one root or anything but white space
// after it (a NUL byte too), a string that is not UTF-8 (or escapes half a surrogate pair), a
// number beyond the largest double. With
// JsonMembers::Unique an object that gives a member twice throws "json parse error: member
// \"<name>\" is given twice (in <JSON pointer of the object>)", on one line: a control character
// of the name is a \u escape. Arrays and objects nest at most kMaxJsonDepth levels deep (the root
// is level 1): the bracket that opens one level more throws "json parse error: Arrays and objects
// nested deeper than 512 levels. (at offset <n>)", unless the text has another fault before it.
// So no walk over a parsed value, RapidJSON's own included (its writer, a copy, a comparison),
// can exhaust the stack, and a text of millions of levels costs no more than its first few
// hundred. The parse itself does not recurse, and a document is freed without walking it (its
// values live in a memory pool).
rapidjson::Document ParseJsonText(std::string_view text, JsonMembers members = JsonMembers::MayRepeat);

// The deepest that ParseJsonText lets arrays and objects nest: settings need a handful of
// levels, and a few hundred frames of a recursive walk are far from the end of any stack.
inline constexpr std::size_t kMaxJsonDepth = 512;

// Appends `value` to `buffer` as compact JSON. Throws std::runtime_error when a number
// cannot be written (a non-finite float), rather than leaving cut-off text behind.
void WriteJsonValue(const rapidjson::Value& value, rapidjson::StringBuffer& buffer);

// The start of what WriteJsonValue writes, for a message that keeps only that much: appends the
// compact JSON of `value` to `out` until `out` holds more than `limit` bytes, and stops there (a
// UTF-8 sequence may be cut at the end). It appends a few times `limit` bytes at most (a
// string's escapes), and its depth and work stay within `limit` whatever the value's size and
// depth: it walks on a stack of its own. A number that is not finite is written NaN or Infinity.
void WriteJsonStart(const rapidjson::Value& value, std::string& out, std::size_t limit);

// Parses `text` and reads `object` from its root. Malformed text throws as ParseJsonText does;
// read failures throw as Serialize does.
template <class T>
void ReadJsonText(T& object, std::string_view text, JsonMembers members = JsonMembers::MayRepeat)
{
    rapidjson::Document document = ParseJsonText(text, members);
    SerializeData data(static_cast<rapidjson::Value*>(&document));
    Serialize(object, data);
}

// Writes `object` and appends its compact JSON to `buffer`; nothing when it writes nothing.
template <class T>
void WriteJsonText(const T& object, rapidjson::StringBuffer& buffer)
{
    rapidjson::Document document;
    SerializeData data(&document.GetAllocator());
    // A writing context only reads the object; Serialize takes it non-const because the
    // same function also reads into it.
    Serialize(const_cast<T&>(object), data);
    if (data.Value() != nullptr)
        WriteJsonValue(*data.Value(), buffer);
}

template <class T>
std::string ToJsonText(const T& object)
{
    rapidjson::StringBuffer buffer;
    WriteJsonText(object, buffer);
    return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace Zelkor
