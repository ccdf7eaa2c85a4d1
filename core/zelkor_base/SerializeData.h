#pragma once
// The context of the two-way JSON serialization. One `Serialize(object, data)` per type
// visits the same members in the same order in both directions; the context decides the
// direction:
//
//  - writing: the context carries the document's allocator. It starts without a value;
//    the first thing written `Emplace`s a fresh JSON value that the context owns until the
//    caller moves it somewhere (into a parent, or out through `Value()`).
//  - reading: no allocator; the value is the JSON to read, or null where the JSON has no
//    value at this place (a missing key).
//
// The allocator is RapidJSON's memory pool: strings, members and elements live in its
// pool, so the context only ever frees the one value node it allocated itself.

#include <rapidjson/document.h>

#include <array>
#include <memory>
#include <string_view>

namespace Zelkor {

using JsonAllocator = rapidjson::MemoryPoolAllocator<>;

class SerializeData
{
public:
    // An empty reading context: every read from it finds no value.
    SerializeData() = default;
    // A writing context without a value yet.
    explicit SerializeData(JsonAllocator* allocator);
    // A reading context over `value` (null for an absent value); the caller keeps the value.
    explicit SerializeData(rapidjson::Value* value);
    // A context with both set: writes into `value`, which the caller keeps.
    SerializeData(rapidjson::Value* value, JsonAllocator* allocator);

    SerializeData(const SerializeData&) = delete;
    SerializeData& operator=(const SerializeData&) = delete;
    // Moving takes over allocator, value and ownership and leaves the source empty.
    SerializeData(SerializeData&& other) noexcept;
    SerializeData& operator=(SerializeData&& other) noexcept;
    ~SerializeData();

    rapidjson::Value* Value() const noexcept { return mValue; }
    JsonAllocator* Allocator() const noexcept { return mAllocator; }
    bool IsSave() const noexcept { return mAllocator != nullptr; }
    // Whether the context allocated its value itself (and frees the node with itself).
    bool OwnsValue() const noexcept { return mOwnedValue != nullptr; }

    // Allocates a new null value, makes it the context's (owned) value and returns it.
    rapidjson::Value& Emplace();

private:
    JsonAllocator* mAllocator = nullptr;
    rapidjson::Value* mValue = nullptr;
    std::unique_ptr<rapidjson::Value> mOwnedValue;  // set when mValue is ours
};

// Names of the JSON value kinds, indexed by RapidJSON's kind code.
inline constexpr std::array<std::string_view, 7> gTypeNames = {"Null",  "False",  "True",  "Object",
                                                               "Array", "String", "Number"};

// The name of a JSON kind code; a code outside 0..6 throws std::out_of_range.
std::string_view ToString(rapidjson::Type kind);
std::string_view ToString(int kind);

}  // namespace Zelkor
