#include "zelkor_base/Serialization.h"

#include "zelkor_base/Assert.h"
#include "zelkor_base/FilesystemText.h"
#include "zelkor_base/MessageText.h"

#include <rapidjson/pointer.h>

#include <cmath>
#include <limits>

namespace Zelkor {

namespace Detail {

namespace {

rapidjson::Pointer MakePointer(std::string_view key)
{
    rapidjson::Pointer pointer(key.data(), key.size());
    ZELKOR_ASSERT(pointer.IsValid(), "JSON member keys are JSON pointers such as \"/name\"");
    return pointer;
}

}  // namespace

rapidjson::Value* FindByPointer(rapidjson::Value* parent, std::string_view key)
{
    if (parent == nullptr)
        return nullptr;
    return MakePointer(key).Get(*parent);
}

rapidjson::Value& CreateByPointer(rapidjson::Value& parent, std::string_view key, JsonAllocator& allocator)
{
    return MakePointer(key).Create(parent, allocator);
}

void ThrowNotAnArray() { throw std::runtime_error("json value is not an array"); }

void ThrowNotAMap() { throw std::runtime_error("json value is not a map"); }

void ThrowArrayLength(std::size_t expected, std::size_t actual)
{
    throw std::runtime_error("error deserializing std::array, expected length " + std::to_string(expected) + ", got " +
                             std::to_string(actual));
}

}  // namespace Detail

namespace {

template <class T>
[[noreturn]] void ThrowAbsent()
{
    throw std::runtime_error("json value is not present for IsRapidJsonType<" + std::string(RapidJsonTypeName<T>()) +
                             ">");
}

template <class T>
[[noreturn]] void ThrowWrongKind(const rapidjson::Value& json)
{
    throw std::runtime_error("json value is not an IsRapidJsonType<" + std::string(RapidJsonTypeName<T>()) +
                             ">. It's a " + std::string(ToString(json.GetType())));
}

[[noreturn]] void ThrowNotANumber(const rapidjson::Value& json)
{
    throw std::runtime_error("json value is not a Number. It's a " + std::string(ToString(json.GetType())));
}

// The value to read; absent is an error for every scalar.
template <class T>
const rapidjson::Value& Present(const SerializeData& data)
{
    if (data.Value() == nullptr)
        ThrowAbsent<T>();
    return *data.Value();
}

}  // namespace

void Serialize(int32_t& value, SerializeData& data)
{
    if (data.IsSave())
        return void(data.Emplace().SetInt(value));
    const rapidjson::Value& json = Present<int32_t>(data);
    if (!json.IsInt())
        ThrowWrongKind<int32_t>(json);
    value = json.GetInt();
}

void Serialize(uint32_t& value, SerializeData& data)
{
    if (data.IsSave())
        return void(data.Emplace().SetUint(value));
    const rapidjson::Value& json = Present<uint32_t>(data);
    if (!json.IsUint())
        ThrowWrongKind<uint32_t>(json);
    value = json.GetUint();
}

void Serialize(int64_t& value, SerializeData& data)
{
    if (data.IsSave())
        return void(data.Emplace().SetInt64(value));
    const rapidjson::Value& json = Present<int64_t>(data);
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
        ZELKOR_ASSERT_AS(isfinite(target), "isfinite( target )");
        return void(data.Emplace().SetDouble(target));
    }
    const rapidjson::Value& json = Present<double>(data);
    if (!json.IsNumber())
        ThrowNotANumber(json);
    value = json.GetDouble();
}

void Serialize(float& value, SerializeData& data)
{
    if (data.IsSave())
        return void(data.Emplace().SetDouble(static_cast<double>(value)));
    const rapidjson::Value& json = Present<float>(data);
    if (!json.IsNumber())
        ThrowNotANumber(json);
    value = static_cast<float>(json.GetDouble());
}

void Serialize(std::string& value, SerializeData& data)
{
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
    std::string text;
    Serialize(text, data);
    value = Utilities::PathFromU8String(text);
}

}  // namespace Zelkor

namespace Zelkor::Detail {

void ThrowNoVariantOption() { throw std::runtime_error("all variant options failed to parse"); }

void ThrowIncorrectVariantId(std::string_view expected, std::string_view actual)
{
    throw std::runtime_error("serialization: incorrect variant id. expected: " + std::string(expected) +
                             ", actual: " + ShortenForMessage(actual));
}

}  // namespace Zelkor::Detail
