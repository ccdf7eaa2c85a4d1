#pragma once
// Variants in JSON. Included by Serialization.h; include that one.
//
// Tagged variants: every alternative is a class that declares its tag, by convention its
// own type name, and lists its members as usual:
//
//     struct AnalogChannel
//     {
//         static constexpr VariantTag kVariantTag{"AnalogChannel"};
//         int32_t mChannel = 0;
//         static void Serialize(AnalogChannel& self, SerializeData& data);
//     };
//
// The variant is a JSON object whose "/type" names the alternative, written first, beside
// the alternative's members. Reading tries the alternatives in declaration order and takes
// the first whose tag equals "/type" exactly. A "/type" that is missing or no string ends the
// read with the string errors; a value that is absent or no object, and a "/type" that names no
// alternative (reported at that "/type"), fail with "all variant options failed to parse". Each
// error says which tags are accepted, and in plain words what was expected ("expected an
// object, not a number", "no such type"). An untagged one fails with the same text and the kinds
// it takes ("expected a string or a number, not a boolean").
//
// Untagged variants: every alternative is a scalar (IsRapidJsonType, or an 8- or 16-bit
// integer). Written as the held scalar; read as the first alternative that takes the value's
// JSON kind (strings a string, bool true or false, the arithmetic types any number). So
// the first arithmetic alternative takes every number.

#include "zelkor_base/Serialization.h"

#include <concepts>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace Zelkor {

// The "/type" text of one alternative of a tagged variant.
struct VariantTag
{
    std::string_view name;
    constexpr explicit VariantTag(std::string_view tagName) : name(tagName) {}
};

template <class T>
concept TaggedAlternative = requires
{
    {
        T::kVariantTag
        } -> std::convertible_to<const VariantTag&>;
};

template <class T>
concept UntaggedAlternative = IsRapidJsonType<T> ||(std::is_integral_v<T> && sizeof(T) < 4);

// The "/type" step of an alternative: writes its tag, or on reading checks that "/type"
// holds it ("serialization: incorrect variant id. expected: <tag>, actual: <text>").
template <TaggedAlternative T>
void SerializeVariantId(const T& alternative, SerializeData& data);

namespace Detail {

// No alternative takes `json` (null when absent): for tagged variants `tags` are the
// alternatives' tags, for untagged ones the JSON kinds they take ("a number", ...).
[[noreturn]] void ThrowNoVariantOption(const rapidjson::Value* json, const std::string_view* tags, std::size_t count);
[[noreturn]] void ThrowNoVariantTag(const rapidjson::Value* type, const std::string_view* tags, std::size_t count);
[[noreturn]] void ThrowNoScalarOption(const rapidjson::Value* json, const std::string_view* kinds, std::size_t count);
void AcceptTags(SerializeError& error, const std::string_view* tags, std::size_t count);
[[noreturn]] void ThrowIncorrectVariantId(std::string_view expected, std::string_view actual);

template <class T>
constexpr std::string_view AcceptedKind()
{
    if constexpr (std::is_same_v<T, std::string>)
        return "a string";
    else if constexpr (std::is_same_v<T, bool>)
        return "true or false";
    else
        return "a number";
}

template <class T>
bool TakesJsonKind(const rapidjson::Value& json)
{
    if constexpr (std::is_same_v<T, std::string>)
        return json.IsString();
    else if constexpr (std::is_same_v<T, bool>)
        return json.IsBool();
    else
        return json.IsNumber();
}

template <std::size_t I, class Variant>
void ReadAlternative(Variant& value, SerializeData& data)
{
    std::variant_alternative_t<I, Variant> alternative{};
    Serialize(alternative, data);
    value.template emplace<I>(std::move(alternative));
}

template <TaggedAlternative... Ts>
void SerializeTaggedVariant(std::variant<Ts...>& value, SerializeData& data)
{
    if (data.IsSave())
    {
        std::visit(
            [&](auto& alternative) {
                SerializeVariantId(alternative, data);
                Serialize(alternative, data);
            },
            value);  // a variant without a value throws std::bad_variant_access
        return;
    }
    static constexpr std::string_view kTags[] = {Ts::kVariantTag.name...};
    const rapidjson::Value* json = data.Value();
    if (json != nullptr && json->IsObject())
    {
        std::string type;
        try
        {
            SerializeByPointer(type, "/type", data);
        }
        catch (SerializeError& error)
        {
            AcceptTags(error, kTags, std::size(kTags));
            throw;
        }
        const bool matched = [&]<std::size_t... I>(std::index_sequence<I...>)
        {
            return ((type == std::variant_alternative_t<I, std::variant<Ts...>>::kVariantTag.name &&
                     (ReadAlternative<I>(value, data), true)) ||
                    ...);
        }
        (std::index_sequence_for<Ts...>{});
        if (matched)
            return;
        ThrowNoVariantTag(FindByPointer(data.Value(), "/type"), kTags, std::size(kTags));
    }
    ThrowNoVariantOption(json, kTags, std::size(kTags));
}

template <UntaggedAlternative... Ts>
void SerializeUntaggedVariant(std::variant<Ts...>& value, SerializeData& data)
{
    if (data.IsSave())
    {
        std::visit([&](auto& alternative) { Serialize(alternative, data); }, value);
        return;
    }
    const rapidjson::Value* json = data.Value();
    if (json != nullptr)
    {
        const bool matched = [&]<std::size_t... I>(std::index_sequence<I...>)
        {
            return ((TakesJsonKind<std::variant_alternative_t<I, std::variant<Ts...>>>(*json) &&
                     (ReadAlternative<I>(value, data), true)) ||
                    ...);
        }
        (std::index_sequence_for<Ts...>{});
        if (matched)
            return;
    }
    static constexpr std::string_view kKinds[] = {AcceptedKind<Ts>()...};
    ThrowNoScalarOption(json, kKinds, std::size(kKinds));
}

}  // namespace Detail

template <TaggedAlternative T>
void SerializeVariantId(const T&, SerializeData& data)
{
    std::string type(T::kVariantTag.name);
    if (data.IsSave())
    {
        SerializeByPointer(type, "/type", data);
        return;
    }
    std::string actual;
    SerializeByPointer(actual, "/type", data);
    if (actual != type)
        Detail::ThrowIncorrectVariantId(type, actual);
}

template <class... Ts>
void SerializeVariant(std::variant<Ts...>& value, SerializeData& data)
{
    if constexpr ((TaggedAlternative<Ts> && ...))
        Detail::SerializeTaggedVariant(value, data);
    else if constexpr ((UntaggedAlternative<Ts> && ...))
        Detail::SerializeUntaggedVariant(value, data);
    else
        static_assert(Detail::kAlwaysFalse<std::variant<Ts...>>,
                      "variant alternatives must all be tagged classes or all be scalars");
}

}  // namespace Zelkor
