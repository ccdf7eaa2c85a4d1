/*
 * Copies bytes out of piece lists and cuts sub-ranges from them. The walks go through
 * ForEachInSubSpan, which checks the range before the first callback. Only Copy reads the bytes;
 * sub-ranges are new lists of views.
 */
#include "zelkor_base/SpanList.h"

#include <cstring>

namespace Zelkor {

namespace {
template <typename List>
void CopyPieces(const List& list, void* destination, uint64_t offset, uint64_t count)
{
    auto* out = static_cast<uint8_t*>(destination);
    ForEachInSubSpan(list, offset, count, [&](const auto& piece, uint64_t pieceOffset, uint64_t part) {
        // An empty piece may have a null data pointer, which memcpy must not get even for zero
        // bytes.
        if (part == 0)
            return;
        std::memcpy(out, List::PieceBytes(piece).data() + pieceOffset, part);
        out += part;
    });
}
}  // namespace

void SpanList::Copy(void* destination, uint64_t offset, uint64_t count) const
{
    CopyPieces(*this, destination, offset, count);
}

void SharedSpanList::Copy(void* destination, uint64_t offset, uint64_t count) const
{
    CopyPieces(*this, destination, offset, count);
}

SharedSpanList SharedSpanList::SharedSubSpan(uint64_t offset, uint64_t count) const
{
    SharedSpanList result;
    ForEachInSubSpan(*this, offset, count, [&](const SharedSpan& piece, uint64_t pieceOffset, uint64_t part) {
        // With pieces of 4 and 6 bytes, offset 3 and count 4 append 1 byte of the first, then 3 of
        // the second.
        result.PushBack(SharedSpan{piece.mSpan.subspan(pieceOffset, part), piece.mOwner});
    });
    return result;
}

SpanList SharedSpanList::UnownedSubSpan(uint64_t offset, uint64_t count) const
{
    SpanList result;
    ForEachInSubSpan(*this, offset, count, [&](const SharedSpan& piece, uint64_t pieceOffset, uint64_t part) {
        result.PushBack(piece.mSpan.subspan(pieceOffset, part));
    });
    return result;
}

SharedSpanList MakeSharedSpanList(std::vector<uint8_t> bytes)
{
    // The vector moves into shared ownership first, so the span below points into the buffer the
    // owner keeps.
    auto owner = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
    SharedSpanList list;
    list.PushBack(ByteSpan(owner->data(), owner->size()), owner);
    return list;
}

}  // namespace Zelkor
