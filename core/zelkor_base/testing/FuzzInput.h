#pragma once
// Reading a fuzz input as a list of steps, shared by every fuzz target: a cursor that hands
// out numbers and byte runs until the input ends (then zeros and short or empty runs), and a
// payload spread over several buffers as a bulk stream delivers it. Each read takes its
// bytes in input order, numbers little-endian, so that a corpus file keeps its meaning.
#include "zelkor_base/SpanList.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace Zelkor::Fuzz {

class Input
{
public:
    Input(const std::uint8_t* data, std::size_t size) : mData(data), mSize(size) {}

    bool Empty() const { return mPosition >= mSize; }
    std::size_t Remaining() const { return mSize - mPosition; }

    // The next sizeof(T) bytes, little-endian; the bytes past the end count as zero.
    template <class T>
    T Take()
    {
        T value = 0;
        for (std::size_t i = 0; i < sizeof(T) && !Empty(); ++i)
            value = static_cast<T>(value | (static_cast<T>(mData[mPosition++]) << (8 * i)));
        return value;
    }
    // The next byte, 0 past the end.
    std::uint8_t Byte() { return Take<std::uint8_t>(); }

    // Up to `count` bytes; fewer when the input ends.
    std::vector<std::uint8_t> Bytes(std::size_t count)
    {
        count = std::min(count, Remaining());
        std::vector<std::uint8_t> bytes(mData + mPosition, mData + mPosition + count);
        mPosition += count;
        return bytes;
    }
    // Up to `count` bytes copied to `out`; returns how many (fewer when the input ends).
    std::size_t Take(std::uint8_t* out, std::size_t count)
    {
        count = std::min(count, Remaining());
        if (count != 0)  // `out` may be null then
            std::memcpy(out, mData + mPosition, count);
        mPosition += count;
        return count;
    }

private:
    const std::uint8_t* mData;
    std::size_t mSize;
    std::size_t mPosition = 0;
};

// The bytes in up to three pieces, cut at `cutA` and `cutB` (taken modulo the size), each
// piece in its own allocation so that a read past a piece is seen by the sanitizers.
inline SharedSpanList Split(const std::vector<std::uint8_t>& bytes, std::size_t cutA, std::size_t cutB)
{
    std::vector<std::size_t> cuts{0, bytes.empty() ? 0 : cutA % (bytes.size() + 1),
                                  bytes.empty() ? 0 : cutB % (bytes.size() + 1), bytes.size()};
    std::sort(cuts.begin(), cuts.end());
    SharedSpanList list;
    for (std::size_t i = 0; i + 1 < cuts.size(); ++i)
    {
        const std::size_t count = cuts[i + 1] - cuts[i];
        if (count == 0)
            continue;
        auto piece =
            std::make_shared<std::vector<std::uint8_t>>(bytes.begin() + static_cast<std::ptrdiff_t>(cuts[i]),
                                                        bytes.begin() + static_cast<std::ptrdiff_t>(cuts[i + 1]));
        list.PushBack(ByteSpan(piece->data(), piece->size()), piece);
    }
    return list;
}

}  // namespace Zelkor::Fuzz
