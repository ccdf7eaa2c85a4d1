#pragma once
// JSON text in and out of the serialization framework.
//
//     ReadJsonText(options, text);          // throws on malformed text or a failed read
//     std::string text = ToJsonText(result); // compact, keys in Serialize order

#include "zelkor_base/Serialization.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>

#include <string>
#include <string_view>

namespace Zelkor {

// Parses `text`, skipping a leading UTF-8 signature (EF BB BF). A text that does not parse
// (syntax error, empty, more than one root) leaves the document null and HasParseError set.
// Nesting depth is limited only by memory: the parse does not recurse.
rapidjson::Document ParseJsonText(std::string_view text);

// The parse error of `document` as one line: "<reason> (at offset <n>)".
std::string DescribeParseError(const rapidjson::Document& document);

// Appends `value` to `buffer` as compact JSON. Throws std::runtime_error when a number
// cannot be written (a non-finite float), rather than leaving cut-off text behind.
void WriteJsonValue(const rapidjson::Value& value, rapidjson::StringBuffer& buffer);

// Parses `text` and reads `object` from its root. Malformed text throws std::runtime_error
// "json parse error: " + DescribeParseError; read failures throw as Serialize does.
template <class T>
void ReadJsonText(T& object, std::string_view text)
{
    rapidjson::Document document = ParseJsonText(text);
    if (document.HasParseError())
        throw std::runtime_error("json parse error: " + DescribeParseError(document));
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
