/*
 * Sets up a JSON context, moves it between owners and gives it a node to write into. Callers reach
 * the node through mValue; mOwnedValue holds one only if Emplace made it. Kind names are looked up
 * apart from that state.
 */
#include "zelkor_base/SerializeData.h"

#include <stdexcept>
#include <string>
#include <utility>

namespace Zelkor {

SerializeData::SerializeData(JsonAllocator* allocator) : mAllocator(allocator) {}

SerializeData::SerializeData(rapidjson::Value* value) : mValue(value) {}

SerializeData::SerializeData(rapidjson::Value* value, JsonAllocator* allocator) : mAllocator(allocator), mValue(value)
{
}

// Moving the unique_ptr leaves the node at its address, so the mValue taken over stays valid.
SerializeData::SerializeData(SerializeData&& other) noexcept
    : mAllocator(std::exchange(other.mAllocator, nullptr)), mValue(std::exchange(other.mValue, nullptr)),
      mOwnedValue(std::move(other.mOwnedValue))
{
}

SerializeData& SerializeData::operator=(SerializeData&& other) noexcept
{
    if (this != &other)
    {
        mAllocator = std::exchange(other.mAllocator, nullptr);
        mValue = std::exchange(other.mValue, nullptr);
        mOwnedValue = std::move(other.mOwnedValue);
    }
    return *this;
}

SerializeData::~SerializeData() = default;

rapidjson::Value& SerializeData::Emplace()
{
    // A second call frees the earlier owned node, and references to it dangle.
    mOwnedValue = std::make_unique<rapidjson::Value>();
    mValue = mOwnedValue.get();
    return *mValue;
}

std::string_view ToString(int kind)
{
    // With seven names, 5 gives "String" and 7 throws.
    if (kind < 0 || static_cast<std::size_t>(kind) >= gTypeNames.size())
        throw std::out_of_range("no JSON kind with code " + std::to_string(kind));
    return gTypeNames[static_cast<std::size_t>(kind)];
}

std::string_view ToString(rapidjson::Type kind) { return ToString(static_cast<int>(kind)); }

}  // namespace Zelkor
