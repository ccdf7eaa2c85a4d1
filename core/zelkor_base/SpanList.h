#pragma once
// Byte ranges made of several pieces, so that a packet or a waveform chunk that straddles
// two stream buffers is described instead of gathered into a new buffer.
//
// - SharedSpanList: pieces that each keep their buffer alive through a shared owner.
// - SpanList: plain pieces that borrow the bytes; valid only while their owner lives.
//
// Both keep their total size up to date on every append and are walked piecewise by
// (offset, count) with ForEachInSubSpan; Copy and the sub-span operations are built on it.
// The usual one- or two-piece range lives inside the list object without a heap allocation.
// A range beyond the total size is a fatal assertion ("offset + count <= ssl.mSize").

#include "zelkor_base/Assert.h"

#include <boost/container/small_vector.hpp>
#include <gsl/span>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

namespace Zelkor {

// A view of bytes; it never owns them.
using ByteSpan = gsl::span<const uint8_t>;

// One piece of a SharedSpanList: the bytes and whatever keeps them alive.
struct SharedSpan
{
    ByteSpan mSpan;
    std::shared_ptr<const void> mOwner;
};

class SharedSpanList;
class SpanList;

namespace Detail {
// The one range check of every walk, written so that an offset near the 64-bit limit
// cannot wrap around and pass.
inline void CheckSubSpan(uint64_t offset, uint64_t count, uint64_t size, const char* function)
{
    if (offset > size || count > size - offset) [[unlikely]]
        AssertionFailed("offset + count <= ssl.mSize", function, __FILE__, __LINE__, {});
}
}  // namespace Detail

// Calls function(piece, offset inside the piece, count inside the piece) for every piece
// that the bytes offset .. offset + count - 1 touch, in order. A count of 0 calls nothing;
// zero-length pieces inside the range yield a call with a count of 0.
template <typename List, typename Function>
void ForEachInSubSpan(const List& ssl, uint64_t offset, uint64_t count, Function&& function)
{
    Detail::CheckSubSpan(offset, count, ssl.mSize, __PRETTY_FUNCTION__);
    const auto& pieces = ssl.mSpans;
    size_t index = 0;
    while (index < pieces.size() && offset >= List::PieceBytes(pieces[index]).size())
    {
        offset -= List::PieceBytes(pieces[index]).size();
        ++index;
    }
    while (count != 0)
    {
        const auto& piece = pieces[index];
        const uint64_t part = std::min<uint64_t>(List::PieceBytes(piece).size() - offset, count);
        function(piece, offset, part);
        offset = 0;
        ++index;
        count -= part;
    }
}

class SpanList
{
public:
    using Pieces = boost::container::small_vector<ByteSpan, 2>;

    SpanList() = default;

    void PushBack(ByteSpan span)
    {
        mSpans.push_back(span);
        mSize += span.size();
    }

    uint64_t Size() const noexcept { return mSize; }
    const Pieces& Spans() const noexcept { return mSpans; }
    auto begin() const noexcept { return mSpans.begin(); }
    auto end() const noexcept { return mSpans.end(); }

    // Copies the bytes offset .. offset + count - 1 to destination, which must hold count bytes.
    void Copy(void* destination, uint64_t offset, uint64_t count) const;

    static ByteSpan PieceBytes(const ByteSpan& piece) noexcept { return piece; }

private:
    template <typename List, typename Function>
    friend void ForEachInSubSpan(const List&, uint64_t, uint64_t, Function&&);

    Pieces mSpans;
    uint64_t mSize = 0;
};

class SharedSpanList
{
public:
    using Pieces = boost::container::small_vector<SharedSpan, 2>;

    SharedSpanList() = default;

    void PushBack(SharedSpan span)
    {
        // Counted after the append: a failed append leaves the size matching the pieces.
        const uint64_t bytes = span.mSpan.size();
        mSpans.push_back(std::move(span));
        mSize += bytes;
    }
    void PushBack(ByteSpan span, std::shared_ptr<const void> owner) { PushBack(SharedSpan{span, std::move(owner)}); }

    uint64_t Size() const noexcept { return mSize; }
    const Pieces& Spans() const noexcept { return mSpans; }
    auto begin() const noexcept { return mSpans.begin(); }
    auto end() const noexcept { return mSpans.end(); }

    // Copies the bytes offset .. offset + count - 1 to destination, which must hold count bytes.
    void Copy(void* destination, uint64_t offset, uint64_t count) const;
    // The pieces that cover offset .. offset + count - 1, each sharing its piece's owner.
    SharedSpanList SharedSubSpan(uint64_t offset, uint64_t count) const;
    // The same pieces as plain views; valid only while an owner of the buffers lives.
    SpanList UnownedSubSpan(uint64_t offset, uint64_t count) const;

    static ByteSpan PieceBytes(const SharedSpan& piece) noexcept { return piece.mSpan; }

private:
    template <typename List, typename Function>
    friend void ForEachInSubSpan(const List&, uint64_t, uint64_t, Function&&);

    Pieces mSpans;
    uint64_t mSize = 0;
};

// A one-piece list that owns its bytes (handy for simulated data and tests).
SharedSpanList MakeSharedSpanList(std::vector<uint8_t> bytes);

// The same bytes seen as elements of T, without copying. A byte count that the size of T
// does not divide throws std::runtime_error. The caller answers for the alignment of T.
template <typename T>
gsl::span<const T> SpanCast(ByteSpan bytes)
{
    if (bytes.size() % sizeof(T) != 0)
        throw std::runtime_error(
            fmt::format("Type to convert to must divide evenly into the target span, sizeof(T)={}, span size={}",
                        sizeof(T), bytes.size()));
    return {reinterpret_cast<const T*>(bytes.data()), bytes.size() / sizeof(T)};
}

}  // namespace Zelkor
