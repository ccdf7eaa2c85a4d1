#pragma once
// Two-way JSON serialization: one `Serialize(object, data)` per type that reads or writes
// the same members in the same order, the direction being the context's (SerializeData.h).
//
// A class takes part by a static member with the same two parameters, listing its members
// by single-token JSON pointers; keys are written in the order of the calls:
//
//     struct Probe
//     {
//         int32_t mChannel = 0;
//         std::optional<double> mOffset;
//         static void Serialize(Probe& self, SerializeData& data)
//         {
//             SerializeByPointer(self.mChannel, "/channel", data);
//             SerializeByPointer(self.mOffset, "/offset", data);
//         }
//     };
//
// Built-in kinds and their JSON:
//   - scalars (IsRapidJsonType): 32- and 64-bit integers, bool, double, float, std::string.
//     Integers must be JSON integers that fit the type; double and float accept any number.
//     8- and 16-bit integers travel through the 32-bit form of their signedness and are cut
//     to their width on reading, without a range check.
//   - std::optional: empty writes nothing (the key is left out); absent or null reads empty.
//   - std::vector and std::array: arrays (an element that writes nothing becomes null).
//   - maps from std::string keys: objects, in the map's iteration order.
//   - std::filesystem::path: its UTF-8 text.
//   - std::chrono durations: their count, in the duration's own unit.
//   - reflected enumerations (Enum.h): their names.
//   - std::variant: tagged ("/type") or untagged scalars, see SerializationVariant.h.
//
// Every read failure is a SerializeError: what() is a fixed text ("json value is not an array")
// that callers match, and it says the same in plain words, where it failed, what it found there
// and what is accepted (SerializeError.h); a failed read leaves the members visited before it changed.
// Writing a double that is not finite is a fatal assertion.

#include "zelkor_base/Enum.h"
#include "zelkor_base/SerializeData.h"
#include "zelkor_base/SerializeError.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace Zelkor {

namespace Detail {

template <class T, class... List>
inline constexpr std::size_t kIndexOf = 0;
template <class T, class First, class... Rest>
inline constexpr std::size_t kIndexOf<T, First, Rest...> = std::is_same_v<T, First> ? 0 : 1 + kIndexOf<T, Rest...>;

template <class T>
struct RapidJsonTypes
{
    static constexpr std::size_t kIndex =
        kIndexOf<T, int32_t, uint32_t, int64_t, uint64_t, bool, double, float, std::string>;
};

// The names that error texts give the scalar types, in the order of the list above.
inline constexpr std::array<std::string_view, 8> kRapidJsonTypeNames = {
    "int", "unsigned int", "int64_t", "uint64_t", "bool", "double", "float", "std::string"};

template <class>
inline constexpr bool kAlwaysFalse = false;

template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

template <class T>
inline constexpr bool kIsVector = false;
template <class T, class A>
inline constexpr bool kIsVector<std::vector<T, A>> = true;

template <class T>
inline constexpr bool kIsStdArray = false;
template <class T, std::size_t N>
inline constexpr bool kIsStdArray<std::array<T, N>> = true;

template <class T>
inline constexpr bool kIsVariant = false;
template <class... Ts>
inline constexpr bool kIsVariant<std::variant<Ts...>> = true;

template <class T>
inline constexpr bool kIsDuration = false;
template <class Rep, class Period>
inline constexpr bool kIsDuration<std::chrono::duration<Rep, Period>> = true;

template <class T>
inline constexpr bool kIsStringMap = false;
template <class V, class C, class A>
inline constexpr bool kIsStringMap<std::map<std::string, V, C, A>> = true;
template <class V, class H, class E, class A>
inline constexpr bool kIsStringMap<std::unordered_map<std::string, V, H, E, A>> = true;

// RapidJSON pointer look-up and creation; a key that is no valid JSON pointer is a
// programming error (keys are literals in the code).
rapidjson::Value* FindByPointer(rapidjson::Value* parent, std::string_view key);
rapidjson::Value& CreateByPointer(rapidjson::Value& parent, std::string_view key, JsonAllocator& allocator);

// The read failures; `json` is the value found (null when absent).
[[noreturn]] void ThrowNotAnArray(const rapidjson::Value* json);
[[noreturn]] void ThrowNotAMap(const rapidjson::Value* json);
[[noreturn]] void ThrowArrayLength(std::size_t expected, const rapidjson::Value& json);
// An enumeration read from a text that names none of its values: `text` is the enumeration's
// own error text, `names` its names.
[[noreturn]] void ThrowNoSuchName(const char* text, const rapidjson::Value* json, const std::string_view* names,
                                  std::size_t count);
// The value as compact JSON text for an error: whole up to 60 bytes, else its first bytes and
// "..." (written no further than that, whatever its size and depth); empty for null (an absent
// value).
std::string FoundText(const rapidjson::Value* json);
// `names` as JSON strings, comma-separated: "Csv", "Binary".
std::string QuotedNames(const std::string_view* names, std::size_t count);

}  // namespace Detail

// The scalar types that map onto one JSON value.
template <class T>
concept IsRapidJsonType = Detail::RapidJsonTypes<T>::kIndex < Detail::kRapidJsonTypeNames.size();

// The name of a scalar type in error texts ("int", "uint64_t", "std::string", ...).
template <IsRapidJsonType T>
constexpr std::string_view RapidJsonTypeName()
{
    return Detail::kRapidJsonTypeNames[Detail::RapidJsonTypes<T>::kIndex];
}

// --- the instances ----------------------------------------------------------------------
void Serialize(int32_t& value, SerializeData& data);
void Serialize(uint32_t& value, SerializeData& data);
void Serialize(int64_t& value, SerializeData& data);
void Serialize(uint64_t& value, SerializeData& data);
void Serialize(bool& value, SerializeData& data);
void Serialize(double& value, SerializeData& data);
void Serialize(float& value, SerializeData& data);
void Serialize(std::string& value, SerializeData& data);
void Serialize(std::filesystem::path& value, SerializeData& data);

// Every other type: a class's static Serialize, or one of the families below.
template <class T>
void Serialize(T& value, SerializeData& data);

// One member under a JSON-pointer key of the context's object.
template <class T>
void SerializeByPointer(T& member, std::string_view key, SerializeData& data);

template <class T>
void SerializeOptional(std::optional<T>& value, SerializeData& data);
template <class T, class A>
void SerializeVector(std::vector<T, A>& value, SerializeData& data);
template <class T, std::size_t N>
void SerializeArray(std::array<T, N>& value, SerializeData& data);
template <class Map>
requires Detail::kIsStringMap<Map>
void SerializeMap(Map& value, SerializeData& data);
template <ReflectedEnum E>
void SerializeEnumAsString(E& value, SerializeData& data);
template <class Rep, class Period>
void SerializeDuration(std::chrono::duration<Rep, Period>& value, SerializeData& data);
template <class... Ts>
void SerializeVariant(std::variant<Ts...>& value, SerializeData& data);  // SerializationVariant.h

// --- definitions ------------------------------------------------------------------------

template <class T>
void SerializeByPointer(T& member, std::string_view key, SerializeData& data)
{
    if (data.IsSave())
    {
        rapidjson::Value* parent = data.Value();
        if (parent == nullptr)
        {
            parent = &data.Emplace();
            parent->SetObject();
        }
        SerializeData child(data.Allocator());
        Serialize(member, child);
        if (child.Value() != nullptr)
            Detail::CreateByPointer(*parent, key, *data.Allocator()) = *child.Value();  // a move
        return;
    }
    SerializeData child(Detail::FindByPointer(data.Value(), key));
    try
    {
        Serialize(member, child);
    }
    catch (SerializeError& error)
    {
        error.PrependPointer(key);
        throw;
    }
}

template <class T>
void SerializeOptional(std::optional<T>& value, SerializeData& data)
{
    if (data.IsSave())
    {
        if (value.has_value())
            Serialize(*value, data);
        return;
    }
    const rapidjson::Value* json = data.Value();
    if (json == nullptr || json->IsNull())
    {
        value.reset();
        return;
    }
    value.emplace();
    Serialize(*value, data);
}

namespace Detail {

// Writes one element into `array`; an element that writes nothing becomes null.
template <class T>
void AppendElement(T& element, rapidjson::Value& array, JsonAllocator& allocator)
{
    SerializeData child(&allocator);
    Serialize(element, child);
    if (child.Value() != nullptr)
        array.PushBack(*child.Value(), allocator);
    else
        array.PushBack(rapidjson::Value(), allocator);
}

template <class Range>
void WriteArray(Range& range, SerializeData& data)
{
    JsonAllocator& allocator = *data.Allocator();
    rapidjson::Value& array = data.Emplace();
    array.SetArray();
    array.Reserve(static_cast<rapidjson::SizeType>(std::size(range)), allocator);
    for (auto&& element : range)
    {
        if constexpr (std::is_lvalue_reference_v<decltype(element)>)
        {
            AppendElement(element, array, allocator);
        }
        else
        {
            // std::vector<bool> hands out proxies, not references
            auto copy = static_cast<typename Range::value_type>(element);
            AppendElement(copy, array, allocator);
        }
    }
}

}  // namespace Detail

template <class T, class A>
void SerializeVector(std::vector<T, A>& value, SerializeData& data)
{
    if (data.IsSave())
    {
        Detail::WriteArray(value, data);
        return;
    }
    rapidjson::Value* json = data.Value();
    if (json == nullptr || !json->IsArray())
        Detail::ThrowNotAnArray(json);
    value.clear();
    value.reserve(json->Size());
    for (rapidjson::Value& element : json->GetArray())
    {
        T item{};
        SerializeData child(&element);
        try
        {
            Serialize(item, child);
        }
        catch (SerializeError& error)
        {
            error.PrependIndex(value.size());
            throw;
        }
        value.push_back(std::move(item));
    }
}

template <class T, std::size_t N>
void SerializeArray(std::array<T, N>& value, SerializeData& data)
{
    if (data.IsSave())
    {
        Detail::WriteArray(value, data);
        return;
    }
    rapidjson::Value* json = data.Value();
    if (json == nullptr || !json->IsArray())
        Detail::ThrowNotAnArray(json);
    if (json->Size() != N)
        Detail::ThrowArrayLength(N, *json);
    for (std::size_t i = 0; i < N; ++i)
    {
        SerializeData child(&(*json)[static_cast<rapidjson::SizeType>(i)]);
        try
        {
            Serialize(value[i], child);
        }
        catch (SerializeError& error)
        {
            error.PrependIndex(i);
            throw;
        }
    }
}

template <class Map>
requires Detail::kIsStringMap<Map>
void SerializeMap(Map& value, SerializeData& data)
{
    if (data.IsSave())
    {
        JsonAllocator& allocator = *data.Allocator();
        rapidjson::Value& object = data.Emplace();
        object.SetObject();
        for (auto& [key, mapped] : value)
        {
            SerializeData child(&allocator);
            Serialize(mapped, child);
            rapidjson::Value name(key.data(), static_cast<rapidjson::SizeType>(key.size()), allocator);
            if (child.Value() != nullptr)
                object.AddMember(name, *child.Value(), allocator);
            else
                object.AddMember(name, rapidjson::Value(), allocator);
        }
        return;
    }
    rapidjson::Value* json = data.Value();
    if (json == nullptr || !json->IsObject())
        Detail::ThrowNotAMap(json);
    value.clear();
    for (auto& member : json->GetObject())
    {
        std::string key(member.name.GetString(), member.name.GetStringLength());
        typename Map::mapped_type mapped{};
        SerializeData child(&member.value);
        try
        {
            Serialize(mapped, child);
        }
        catch (SerializeError& error)
        {
            error.PrependName(key);
            throw;
        }
        value.insert_or_assign(std::move(key), std::move(mapped));  // a later duplicate wins
    }
}

template <ReflectedEnum E>
void SerializeEnumAsString(E& value, SerializeData& data)
{
    if (data.IsSave())
    {
        std::string name(EnumToName(value));
        Serialize(name, data);
        return;
    }
    const auto& names = ZelkorEnumNames(E{});
    std::string name;
    try
    {
        Serialize(name, data);
        value = NameToEnum<E>(name);
    }
    catch (SerializeError& error)
    {
        error.SetAccepted(Detail::QuotedNames(names.data(), names.size()));
        throw;
    }
    catch (const std::runtime_error& error)
    {
        Detail::ThrowNoSuchName(error.what(), data.Value(), names.data(), names.size());
    }
}

template <class Rep, class Period>
void SerializeDuration(std::chrono::duration<Rep, Period>& value, SerializeData& data)
{
    Rep count = value.count();
    Serialize(count, data);
    if (!data.IsSave())
        value = std::chrono::duration<Rep, Period>(count);
}

namespace Detail {

// Integers without an instance of their own (8 and 16 bits, and 64-bit types that are not
// the int64_t/uint64_t aliases) travel through the instance of their width and signedness.
template <class T>
void SerializeWidened(T& value, SerializeData& data)
{
    using Wide = std::conditional_t<(sizeof(T) <= 4), std::conditional_t<std::is_signed_v<T>, int32_t, uint32_t>,
                                    std::conditional_t<std::is_signed_v<T>, int64_t, uint64_t>>;
    Wide wide = static_cast<Wide>(value);
    Serialize(wide, data);
    if (!data.IsSave())
        value = static_cast<T>(wide);
}

}  // namespace Detail

template <class T>
void Serialize(T& value, SerializeData& data)
{
    static_assert(!std::is_const_v<T>, "Serialize reads into its object, so it needs a non-const one");
    if constexpr (requires { T::Serialize(value, data); })
        T::Serialize(value, data);
    else if constexpr (ReflectedEnum<T>)
        SerializeEnumAsString(value, data);
    else if constexpr (Detail::kIsOptional<T>)
        SerializeOptional(value, data);
    else if constexpr (Detail::kIsVector<T>)
        SerializeVector(value, data);
    else if constexpr (Detail::kIsStdArray<T>)
        SerializeArray(value, data);
    else if constexpr (Detail::kIsStringMap<T>)
        SerializeMap(value, data);
    else if constexpr (Detail::kIsVariant<T>)
        SerializeVariant(value, data);
    else if constexpr (Detail::kIsDuration<T>)
        SerializeDuration(value, data);
    else if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>)
        Detail::SerializeWidened(value, data);
    else
        static_assert(Detail::kAlwaysFalse<T>, "no Serialize for this type: give it a static member Serialize");
}

}  // namespace Zelkor

#include "zelkor_base/SerializationVariant.h"
