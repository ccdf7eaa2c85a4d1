#pragma once
// A little-endian cursor over received bytes (device messages and logs). It never owns the
// bytes. Running past the end throws SerializationError and leaves the position unchanged.

#include <concepts>
#include <cstdint>
#include <span>

namespace Zelkor {

class ByteReader
{
public:
    explicit ByteReader(std::span<const std::uint8_t> data) : mData(data) {}

    // The next `count` bytes (at most sizeof(T); callers pass sizeof(T)) as a little-endian
    // number, zero-extended. The end test uses sizeof(T) even when count is smaller.
    template <class T>
    requires std::same_as<T, std::uint8_t> || std::same_as<T, std::uint16_t> || std::same_as<T, std::uint32_t> T
    Read(std::size_t count = sizeof(T))
    {
        CheckRead(count, sizeof(T));
        T value = 0;
        for (std::size_t i = 0; i < count; ++i)
            value = static_cast<T>(value | (static_cast<T>(mData[mPosition + i]) << (8 * i)));
        mPosition += count;
        return value;
    }

    // A view of the next `count` bytes, not copied; 0 at the end gives an empty span.
    std::span<const std::uint8_t> ReadSpan(std::size_t count);

    std::uint64_t Position() const { return mPosition; }
    std::size_t Size() const { return mData.size(); }
    std::size_t Remaining() const { return mData.size() - mPosition; }

private:
    void CheckRead(std::size_t count, std::size_t typeSize) const;

    std::uint64_t mPosition = 0;  // bytes consumed; never beyond mData.size()
    std::span<const std::uint8_t> mData;
};

}  // namespace Zelkor
