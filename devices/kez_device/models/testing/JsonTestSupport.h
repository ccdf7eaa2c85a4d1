#pragma once
// JSON helpers of the model tests: write a model to text, read it back, and build bad
// documents by editing one place of a good one.

#include "zelkor_base/JsonText.h"

#include <gtest/gtest.h>
#include <rapidjson/pointer.h>

#include <optional>
#include <stdexcept>
#include <string>

namespace Zelkor::Testing {

template <class T>
T FromJson(const std::string& text)
{
    T value{};
    ReadJsonText(value, text);
    return value;
}

// One edit of a document: the value at `pointer` replaced by the JSON `replacement`, or
// removed when there is none.
struct JsonEdit
{
    std::string pointer;
    std::optional<std::string> replacement;
};

// A case of a table of bad documents: its name, the edit that spoils a good document, and
// the error text that reading it must give.
struct BadDocument
{
    const char* name;
    JsonEdit edit;
    const char* error;
};

inline std::string EditJson(const std::string& text, const JsonEdit& edit)
{
    rapidjson::Document document = ParseJsonText(text);
    rapidjson::Pointer pointer(edit.pointer.c_str());
    EXPECT_TRUE(pointer.IsValid()) << edit.pointer;
    if (edit.replacement)
    {
        rapidjson::Document value(&document.GetAllocator());
        value.Parse(edit.replacement->c_str());
        EXPECT_FALSE(value.HasParseError()) << *edit.replacement;
        pointer.Set(document, static_cast<rapidjson::Value&>(value), document.GetAllocator());
    }
    else
    {
        EXPECT_TRUE(pointer.Erase(document)) << edit.pointer;
    }
    rapidjson::StringBuffer buffer;
    WriteJsonValue(document, buffer);
    return std::string(buffer.GetString(), buffer.GetSize());
}

// The text of the std::runtime_error that reading `text` into a T throws; "" when none.
template <class T>
std::string ReadError(const std::string& text)
{
    try
    {
        FromJson<T>(text);
    }
    catch (const std::runtime_error& error)
    {
        return error.what();
    }
    return "";
}

}  // namespace Zelkor::Testing
