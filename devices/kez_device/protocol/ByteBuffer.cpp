/*
 * Moves single fields between host variables and the cursor's buffer, in the direction the
 * cursor's mode gives. The integer, character, bool and floating-point functions all go through
 * SerializeInteger, which checks the room, converts the byte order and advances the position. Text
 * goes through it one character at a time, while raw bytes have their own check and copy. The
 * position carries over from call to call, so the order of calls is the layout of the message.
 */
#include "kez_device/protocol/ByteBuffer.h"

#include <cstring>

namespace Zelkor::KezFirmware {

namespace {

// The sum is taken in 64 bits, so a large width cannot wrap around 32 bits and appear to fit.
bool Fits(const ByteBuffer* bb, uint64_t width) { return uint64_t{bb->position} + width <= bb->size; }

// Little-endian copy of an unsigned integer of sizeof(T) bytes.
template <class T>
bool SerializeInteger(ByteBuffer* bb, T* value)
{
    if (!Fits(bb, sizeof(T)))
        return false;
    uint8_t* at = bb->buffer + bb->position;
    if (bb->IsWrite())
    {
        // Shifting by value, not copying memory, makes the result independent of the host's byte
        // order: a uint16_t 0x1234 is written as 0x34, 0x12.
        for (std::size_t i = 0; i < sizeof(T); ++i)
            at[i] = static_cast<uint8_t>(static_cast<uint64_t>(*value) >> (8 * i));
    }
    else
    {
        uint64_t v = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i)
            v |= static_cast<uint64_t>(at[i]) << (8 * i);
        *value = static_cast<T>(v);
    }
    bb->position += sizeof(T);
    return true;
}

template <class Float, class Bits>
bool SerializeFloating(ByteBuffer* bb, Float* value)
{
    static_assert(sizeof(Float) == sizeof(Bits));
    Bits bits = 0;
    if (bb->IsWrite())
        std::memcpy(&bits, value, sizeof(bits));
    // The float travels as an integer of the same width, and in read mode the caller's value is
    // replaced only after this succeeds.
    if (!SerializeInteger(bb, &bits))
        return false;
    if (!bb->IsWrite())
        std::memcpy(value, &bits, sizeof(bits));
    return true;
}

bool SerializeText(ByteBuffer* bb, char* text, uint32_t capacity, bool strict)
{
    for (uint32_t i = 0; i < capacity; ++i)
    {
        if (!ByteBuffer_SerializeChar(bb, &text[i]))
        {
            // A read that runs out of bytes still leaves a terminated text holding the characters
            // received so far.
            if (!bb->IsWrite())
                text[i] = '\0';
            return false;
        }
        if (text[i] == '\0')
            return true;
    }
    // N bytes without a NUL: keep them all, terminated after the Nth.
    if (!bb->IsWrite())
        text[capacity] = '\0';
    // With capacity 4, "ABCD" without a NUL moves all four bytes in both modes; only the strict
    // form then reports failure, with the position already advanced.
    return !strict;
}

}  // namespace

bool ByteBuffer_SerializeU8(ByteBuffer* bb, uint8_t* value) { return SerializeInteger(bb, value); }

bool ByteBuffer_SerializeChar(ByteBuffer* bb, char* value)
{
    uint8_t byte = static_cast<uint8_t>(*value);
    if (!SerializeInteger(bb, &byte))
        return false;
    *value = static_cast<char>(byte);
    return true;
}

bool ByteBuffer_SerializeBool(ByteBuffer* bb, bool* value)
{
    // Writing sends exactly 0 or 1, though reading accepts other nonzero bytes as true.
    uint8_t byte = *value ? 1 : 0;
    if (!SerializeInteger(bb, &byte))
        return false;
    *value = byte != 0;
    return true;
}

bool ByteBuffer_SerializeU16(ByteBuffer* bb, uint16_t* value) { return SerializeInteger(bb, value); }

bool ByteBuffer_SerializeI16(ByteBuffer* bb, int16_t* value)
{
    uint16_t bits = static_cast<uint16_t>(*value);
    if (!SerializeInteger(bb, &bits))
        return false;
    *value = static_cast<int16_t>(bits);
    return true;
}

bool ByteBuffer_SerializeU32(ByteBuffer* bb, uint32_t* value) { return SerializeInteger(bb, value); }
bool ByteBuffer_SerializeU64(ByteBuffer* bb, uint64_t* value) { return SerializeInteger(bb, value); }
bool ByteBuffer_SerializeFloat(ByteBuffer* bb, float* value) { return SerializeFloating<float, uint32_t>(bb, value); }
bool ByteBuffer_SerializeDouble(ByteBuffer* bb, double* value)
{
    return SerializeFloating<double, uint64_t>(bb, value);
}

bool ByteBuffer_SerializeBytes(ByteBuffer* bb, void* data, uint32_t n)
{
    // Returning early keeps a possibly null pointer away from memcpy, yet a position already
    // beyond the size still fails.
    if (n == 0)
        return Fits(bb, 0);  // no copy: either side may be an empty array
    if (!Fits(bb, n))
        return false;
    uint8_t* at = bb->buffer + bb->position;
    if (bb->IsWrite())
        std::memcpy(at, data, n);
    else
        std::memcpy(data, at, n);
    bb->position += n;
    return true;
}

bool ByteBuffer_SerializeString(ByteBuffer* bb, char* text, uint32_t capacity)
{
    return SerializeText(bb, text, capacity, true);
}

bool ByteBuffer_SerializeStringLenient(ByteBuffer* bb, char* text, uint32_t capacity)
{
    return SerializeText(bb, text, capacity, false);
}

}  // namespace Zelkor::KezFirmware
