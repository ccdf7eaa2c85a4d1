/*
 * Reads and writes JSON scalars and paths, and builds the errors for reads that fail. Each scalar
 * overload checks the direction first: saving fills the context's value, while loading goes
 * through Present, then a kind check, and only then assigns, so a refused scalar keeps its old
 * value. The Detail functions serve the header's templates, which look up members through them and
 * report arrays, maps and enumerations of the wrong form. An error starts out knowing only its own
 * place; the enclosing levels prepend their key or index as it passes outwards.
 */
#include "zelkor_base/Serialization.h"

#include "zelkor_base/Assert.h"
#include "zelkor_base/FilesystemText.h"
#include "zelkor_base/JsonText.h"
#include "zelkor_base/MessageText.h"

#include <rapidjson/pointer.h>

#include <array>
#include <cmath>
#include <limits>
#include <string_view>
#include <type_traits>

namespace Zelkor {

namespace Detail {

namespace {

// The length is passed along because a string_view need not end in a zero byte.
rapidjson::Pointer MakePointer(std::string_view key)
{
    rapidjson::Pointer pointer(key.data(), key.size());
    ZELKOR_ASSERT(pointer.IsValid(), "JSON member keys are JSON pointers such as \"/name\"");
    return pointer;
}

// The kind of a JSON value in plain words.
std::string_view KindName(const rapidjson::Value& json)
{
    switch (json.GetType())
    {
    case rapidjson::kNullType: return "null";
    case rapidjson::kFalseType:
    case rapidjson::kTrueType: return "a boolean";
    case rapidjson::kObjectType: return "an object";
    case rapidjson::kArrayType: return "an array";
    case rapidjson::kStringType: return "a string";
    // Numbers leave the switch for the return below it, so that the function returns a text on
    // every path.
    case rapidjson::kNumberType: break;
    }
    return "a number";
}

// "expected {what}", and in plain words the kind of the value found when there is one.
std::string Expected(std::string_view what, const rapidjson::Value* json)
{
    std::string text = "expected " + std::string(what);
    if (json != nullptr)
        text += ", not " + std::string(KindName(*json));
    return text;
}

}  // namespace

// An absent parent gives an absent member rather than an error here. The member's own Serialize
// then decides: an optional reads empty, a scalar throws.
rapidjson::Value* FindByPointer(rapidjson::Value* parent, std::string_view key)
{
    if (parent == nullptr)
        return nullptr;
    return MakePointer(key).Get(*parent);
}

// Create adds the member when it is missing and returns the existing one otherwise, so writing the
// same key twice replaces the first value.
rapidjson::Value& CreateByPointer(rapidjson::Value& parent, std::string_view key, JsonAllocator& allocator)
{
    return MakePointer(key).Create(parent, allocator);
}

std::string FoundText(const rapidjson::Value* json)
{
    if (json == nullptr)
        return {};
    // Written only as far as the message keeps it: the value may be megabytes long or hundreds
    // of levels deep. Compact JSON escapes control characters, so the text stays on one line.
    constexpr std::size_t kShown = 60;
    std::string text;
    WriteJsonStart(*json, text, kShown);
    return CutForMessage(text, kShown);
}

std::string QuotedNames(const std::string_view* names, std::size_t count)
{
    std::string text;
    for (std::size_t i = 0; i < count; ++i)
        text += (i == 0 ? "\"" : ", \"") + std::string(names[i]) + "\"";
    return text;
}

void ThrowNotAnArray(const rapidjson::Value* json)
{
    throw SerializeError("json value is not an array", FoundText(json), "an array", Expected("an array", json));
}

void ThrowNotAMap(const rapidjson::Value* json)
{
    throw SerializeError("json value is not a map", FoundText(json), "an object", Expected("an object", json));
}

// The text gives both lengths, and what is accepted says the rest.
void ThrowArrayLength(std::size_t expected, const rapidjson::Value& json)
{
    // Size() is valid on arrays only; SerializeArray has already refused every other kind before
    // it compares lengths.
    throw SerializeError("error deserializing std::array, expected length " + std::to_string(expected) + ", got " +
                             std::to_string(json.Size()),
                         FoundText(&json), "an array of " + std::to_string(expected) + " elements");
}

void ThrowNoSuchName(const char* text, const rapidjson::Value* json, const std::string_view* names, std::size_t count)
{
    throw SerializeError(text, FoundText(json), QuotedNames(names, count));
}

}  // namespace Detail

namespace {

// What a scalar member takes, in the order of the scalar types (Detail::kRapidJsonTypeNames).
constexpr std::array<std::string_view, 8> kAcceptedScalars = {
    "a whole number from -2147483648 to 2147483647",
    "a whole number from 0 to 4294967295",
    "a whole number from -9223372036854775808 to 9223372036854775807",
    "a whole number from 0 to 18446744073709551615",
    "true or false",
    "a number",
    "a number",
    "a string"};

// What a scalar member is, in the plain words of its errors: "expected an integer".
constexpr std::array<std::string_view, 8> kExpectedScalars = {
    "an integer", "an unsigned integer", "an integer", "an unsigned integer", "a boolean", "a number", "a number",
    "a string"};

// The index is the type's place in the list of RapidJsonTypes, so both tables above must keep that
// order: uint32_t is second there, has index 1 and gets "a whole number from 0 to 4294967295".
template <class T>
std::string AcceptedScalar()
{
    return std::string(kAcceptedScalars[Detail::RapidJsonTypes<T>::kIndex]);
}

template <class T>
constexpr std::string_view ExpectedScalar()
{
    return kExpectedScalars[Detail::RapidJsonTypes<T>::kIndex];
}

// With no value to describe, the found text is empty and the explanation stops at, for instance,
// "expected an integer".
template <class T>
[[noreturn]] void ThrowAbsent()
{
    throw SerializeError("json value is not present for IsRapidJsonType<" + std::string(RapidJsonTypeName<T>()) + ">",
                         {}, AcceptedScalar<T>(), Detail::Expected(ExpectedScalar<T>(), nullptr));
}

// A number that an integer member of type T does not take: what is wrong with it.
template <class T>
std::string_view IntegerMisfit(const rapidjson::Value& number)
{
    const double value = number.GetDouble();
    if (std::is_unsigned_v<T> && value < 0)
        return "a negative number";
    // Every integer of the text that fits 64 bits reads as one: it does not fit T. A double is a
    // whole number beyond 64 bits (which may round to 2^63 or 2^64), or one written with a fraction
    // or an exponent.
    if (!number.IsDouble())
        return "a number out of its range";
    // The bounds are powers of two, which a double holds exactly. For int32_t, digits is 31, so
    // whole values from -2147483648 up to but not including 2147483648 are in range; for uint32_t
    // the upper bound is 4294967296.
    const double upper = std::ldexp(1.0, std::numeric_limits<T>::digits);
    const double lower = std::is_signed_v<T> ? -upper : 0.0;
    // For int32_t, 3e9 is whole but above the bound, so it is out of range, while 1e3 and 1.5 fall
    // through to the last text. The test against 2^63 is needed for int64_t: -9223372036854775809
    // rounds to exactly -2^63, which is not below the lower bound.
    if (std::trunc(value) == value && (value < lower || value >= upper || std::abs(value) >= std::ldexp(1.0, 63)))
        return "a number out of its range";
    return "a number with a fraction or an exponent";
}

// The text names the kind found ("It's a String"); the plain words say what is expected, and for
// an integer member that found a number, what is wrong with the number.
template <class T>
[[noreturn]] void ThrowWrongKind(const rapidjson::Value& json)
{
    // Null is passed to leave out the kind found, since the error's first text names it. An
    // integer member that found 1.5 gets "expected an integer, not a number with a fraction or an
    // exponent". bool is excluded below because C++ counts it as an integral type.
    std::string explanation = Detail::Expected(ExpectedScalar<T>(), nullptr);
    if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>)
    {
        if (json.IsNumber())
            explanation += ", not " + std::string(IntegerMisfit<T>(json));
    }
    throw SerializeError("json value is not an IsRapidJsonType<" + std::string(RapidJsonTypeName<T>()) + ">. It's a " +
                             std::string(ToString(json.GetType())),
                         Detail::FoundText(&json), AcceptedScalar<T>(), std::move(explanation));
}

// Serves double and float alike, which accept any JSON number and so need no text per type.
[[noreturn]] void ThrowNotANumber(const rapidjson::Value& json)
{
    throw SerializeError("json value is not a Number. It's a " + std::string(ToString(json.GetType())),
                         Detail::FoundText(&json), "a number", Detail::Expected("a number", nullptr));
}

// The value to read; absent is an error for every scalar.
template <class T>
const rapidjson::Value& Present(const SerializeData& data)
{
    // Only a missing value is caught here. An explicit JSON null is a value, so it passes and is
    // then refused by the caller's kind check.
    if (data.Value() == nullptr)
        ThrowAbsent<T>();
    return *data.Value();
}

}  // namespace

void Serialize(int32_t& value, SerializeData& data)
{
    // The cast to void drops the reference that SetInt returns, which lets the save branch write
    // and leave in one statement.
    if (data.IsSave())
        return void(data.Emplace().SetInt(value));
    const rapidjson::Value& json = Present<int32_t>(data);
    // IsInt holds only for JSON integers that fit 32 bits: 2147483648 is refused as out of range,
    // and 1.0 because it is stored as a double.
    if (!json.IsInt())
        ThrowWrongKind<int32_t>(json);
    value = json.GetInt();
}

void Serialize(uint32_t& value, SerializeData& data)
{
    if (data.IsSave())
        return void(data.Emplace().SetUint(value));
    const rapidjson::Value& json = Present<uint32_t>(data);
    // A negative integer such as -1 fails this check and is reported as "a negative number"
    // instead of wrapping round.
    if (!json.IsUint())
        ThrowWrongKind<uint32_t>(json);
    value = json.GetUint();
}

void Serialize(int64_t& value, SerializeData& data)
{
    if (data.IsSave())
        return void(data.Emplace().SetInt64(value));
    const rapidjson::Value& json = Present<int64_t>(data);
    // RapidJSON marks an integer with every width it fits, so a small value such as 5 passes here
    // as well as in the 32-bit overloads.
    if (!json.IsInt64())
        ThrowWrongKind<int64_t>(json);
    value = json.GetInt64();
}

void Serialize(uint64_t& value, SerializeData& data)
{
    if (data.IsSave())
        return void(data.Emplace().SetUint64(value));
    const rapidjson::Value& json = Present<uint64_t>(data);
    if (!json.IsUint64())
        ThrowWrongKind<uint64_t>(json);
    value = json.GetUint64();
}

void Serialize(bool& value, SerializeData& data)
{
    if (data.IsSave())
        return void(data.Emplace().SetBool(value));
    const rapidjson::Value& json = Present<bool>(data);
    // RapidJSON has separate types for true and false, and IsBool accepts both. The numbers 0 and
    // 1 are refused.
    if (!json.IsBool())
        ThrowWrongKind<bool>(json);
    value = json.IsTrue();
}

void Serialize(double& value, SerializeData& data)
{
    if (data.IsSave())
    {
        const double target = value;
        using std::isfinite;
        // JSON has no form for NaN or infinity, so the value is checked before anything is put
        // into the document.
        ZELKOR_ASSERT_AS(isfinite(target), "isfinite( target )");
        return void(data.Emplace().SetDouble(target));
    }
    const rapidjson::Value& json = Present<double>(data);
    if (!json.IsNumber())
        ThrowNotANumber(json);
    // Integers are converted too: 3 reads as 3.0, and one beyond 2^53 may be rounded to the
    // nearest double.
    value = json.GetDouble();
}

void Serialize(float& value, SerializeData& data)
{
    if (data.IsSave())
        return void(data.Emplace().SetDouble(static_cast<double>(value)));
    const rapidjson::Value& json = Present<float>(data);
    if (!json.IsNumber())
        ThrowNotANumber(json);
    // Narrowing may round: 0.1 becomes the float nearest to it. The widening on saving is exact
    // for finite values.
    value = static_cast<float>(json.GetDouble());
}

void Serialize(std::string& value, SerializeData& data)
{
    // The overload with an allocator copies the characters into the document, so the string may
    // change or go away afterwards; the path overload relies on this with its local text. Passing
    // the size keeps embedded zero bytes, as does the length on reading.
    if (data.IsSave())
        return void(
            data.Emplace().SetString(value.data(), static_cast<rapidjson::SizeType>(value.size()), *data.Allocator()));
    const rapidjson::Value& json = Present<std::string>(data);
    if (!json.IsString())
        ThrowWrongKind<std::string>(json);
    value.assign(json.GetString(), json.GetStringLength());
}

void Serialize(std::filesystem::path& value, SerializeData& data)
{
    if (data.IsSave())
    {
        std::string text = Utilities::FilesystemU8String(value);
        Serialize(text, data);
        return;
    }
    // The text is read into a local first, so a value that is absent or not a string throws before
    // the path is touched.
    std::string text;
    Serialize(text, data);
    value = Utilities::PathFromU8String(text);
}

}  // namespace Zelkor

namespace Zelkor::Detail {

namespace {

// Shared by the three throwers below, so callers can match one text whichever way the options ran
// out.
constexpr const char* kNoVariantOption = "all variant options failed to parse";

std::string QuotedText(std::string_view text)
{
    // StringRef only points at the text without copying it, which is enough because FoundText
    // returns its own string. Going through a JSON value gives a tag the same quoting, escaping
    // and cut as other values found.
    rapidjson::Value json(rapidjson::StringRef(text.data(), static_cast<rapidjson::SizeType>(text.size())));
    return FoundText(&json);
}

}  // namespace

void ThrowNoVariantOption(const rapidjson::Value* json, const std::string_view* tags, std::size_t count)
{
    throw SerializeError(kNoVariantOption, FoundText(json),
                         "an object whose \"type\" is one of " + QuotedNames(tags, count), Expected("an object", json));
}

void ThrowNoVariantTag(const rapidjson::Value* type, const std::string_view* tags, std::size_t count)
{
    SerializeError error(kNoVariantOption, FoundText(type), QuotedNames(tags, count), "no such type");
    // The value at fault is the tag, one level below the variant's object, so its key is added
    // here; outer levels then prepend theirs.
    error.PrependPointer("/type");
    throw error;
}

void ThrowNoScalarOption(const rapidjson::Value* json, const std::string_view* kinds, std::size_t count)
{
    std::string accepted;
    std::string expected;
    for (std::size_t i = 0; i < count; ++i)
    {
        // Skips a kind whose words are already in the text. The kinds "a number", "a number",
        // "true or false" give "a number or true or false" as accepted, and "a number or a
        // boolean" as expected.
        if (accepted.find(kinds[i]) != std::string::npos)
            continue;
        accepted += (accepted.empty() ? "" : " or ") + std::string(kinds[i]);
        expected +=
            (expected.empty() ? "" : " or ") + std::string(kinds[i] == "true or false" ? "a boolean" : kinds[i]);
    }
    throw SerializeError(kNoVariantOption, FoundText(json), accepted, Expected(expected, json));
}

// Changes the given error in place and returns, unlike the throwers around it; passing the error
// on is left to the caller.
void AcceptTags(SerializeError& error, const std::string_view* tags, std::size_t count)
{
    error.SetAccepted(QuotedNames(tags, count));
}

void ThrowIncorrectVariantId(std::string_view expected, std::string_view actual)
{
    // The tag found comes from the input and may be of any length, so it is shortened in the text;
    // the expected one is given whole.
    SerializeError error("serialization: incorrect variant id. expected: " + std::string(expected) +
                             ", actual: " + ShortenForMessage(actual),
                         QuotedText(actual), QuotedText(expected));
    error.PrependPointer("/type");
    throw error;
}

}  // namespace Zelkor::Detail
