#pragma once
// The emulator's own little-endian writer of the bytes it sends and stores (replies, records,
// packets). Reading goes through the base library's ByteReader.

#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

namespace Zelkor {

class WireWriter
{
public:
    template <class T>
    WireWriter& Put(T value)
    {
        static_assert(std::is_trivially_copyable_v<T>);
        uint8_t raw[sizeof(T)];
        std::memcpy(raw, &value, sizeof(T));  // every host this runs on is little-endian
        mBytes.insert(mBytes.end(), raw, raw + sizeof(T));
        return *this;
    }
    WireWriter& U8(uint8_t v) { return Put(v); }
    WireWriter& U16(uint16_t v) { return Put(v); }
    WireWriter& U32(uint32_t v) { return Put(v); }
    WireWriter& U64(uint64_t v) { return Put(v); }
    WireWriter& Bytes(std::span<const uint8_t> bytes)
    {
        mBytes.insert(mBytes.end(), bytes.begin(), bytes.end());
        return *this;
    }
    // The characters and a terminating NUL, at most `capacity` bytes in all.
    WireWriter& Text(std::string_view text, std::size_t capacity)
    {
        const std::size_t n = std::min(text.size(), capacity - 1);
        mBytes.insert(mBytes.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n));
        mBytes.push_back(0);
        return *this;
    }
    // A length byte, then the characters.
    WireWriter& ShortString(std::string_view text)
    {
        U8(static_cast<uint8_t>(text.size()));
        mBytes.insert(mBytes.end(), text.begin(), text.end());
        return *this;
    }
    void PatchU8(std::size_t at, uint8_t v) { mBytes.at(at) = v; }
    void PatchU16(std::size_t at, uint16_t v) { std::memcpy(&mBytes.at(at + 1) - 1, &v, 2); }

    std::size_t Size() const { return mBytes.size(); }
    const std::vector<uint8_t>& View() const { return mBytes; }
    std::vector<uint8_t> Take() { return std::move(mBytes); }

private:
    std::vector<uint8_t> mBytes;
};

inline uint32_t LoadU32(const uint8_t* p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

inline void StoreU32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

}  // namespace Zelkor
