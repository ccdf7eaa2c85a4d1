#pragma once
// A bounds-checked little-endian cursor over one stream payload, which may be split across
// several buffers (a SharedSpanList). Reads that straddle pieces are assembled piecewise.
// Every failure is a KezSerializationError and leaves the position where it was:
//
//   Read:  "Read: Tried to read more bytes than in type T, position={}, size={}"
//          "Read: Reached end of data, position={}, size={}"
//   Skip:  "Skip: Reached end of data, count_bytes={}, position={}, size={}"
//
// (position = before the call, size = the payload's byte count.) A read of `count` bytes
// needs sizeof(T) bytes left, not `count`: a 6-byte read through uint64_t needs 8.

#include "kez_device/protocol/KezErrors.h"
#include "zelkor_base/SpanList.h"

#include <concepts>
#include <cstdint>
#include <cstring>
#include <utility>

namespace Zelkor {

class KezDataReader
{
public:
    // Takes the payload over; the position starts at 0.
    explicit KezDataReader(SharedSpanList payload) : mPayload(std::move(payload)) {}

    // The next `count` bytes (at most sizeof(T)) as a little-endian number in a zeroed T;
    // advances by `count`.
    template <class T>
    requires std::same_as<T, uint16_t> || std::same_as<T, uint32_t> || std::same_as<T, uint64_t> T
    Read(uint64_t count = sizeof(T))
    {
        if (count > sizeof(T))
            ThrowReadTooWide();
        if (sizeof(T) > BytesRemaining())
            ThrowReadPastEnd();
        uint8_t bytes[sizeof(T)] = {};
        CopyOut(bytes, count);
        mPosition += count;
        T value = 0;
        for (uint64_t i = 0; i < count; ++i)
            value = static_cast<T>(value | (static_cast<T>(bytes[i]) << (8 * i)));
        return value;
    }

    // Advances by `count` bytes.
    void Skip(uint64_t count);

    uint64_t Position() const noexcept { return mPosition; }
    uint64_t Size() const noexcept { return mPayload.Size(); }
    uint64_t BytesRemaining() const noexcept { return mPayload.Size() - mPosition; }
    const SharedSpanList& Payload() const noexcept { return mPayload; }
    // Gives the payload back (the reader is left empty).
    SharedSpanList TakePayload() noexcept { return std::move(mPayload); }

private:
    [[noreturn]] void ThrowReadTooWide() const;
    [[noreturn]] void ThrowReadPastEnd() const;
    // Copies `count` bytes from the position; the caller has checked the range.
    void CopyOut(uint8_t* destination, uint64_t count) const
    {
        const auto& pieces = mPayload.Spans();
        // The usual case: the bytes lie in the first piece.
        if (!pieces.empty() && mPosition + count <= pieces.front().mSpan.size())
        {
            std::memcpy(destination, pieces.front().mSpan.data() + mPosition, count);
            return;
        }
        mPayload.Copy(destination, mPosition, count);
    }

    uint64_t mPosition = 0;
    SharedSpanList mPayload;
};

}  // namespace Zelkor
