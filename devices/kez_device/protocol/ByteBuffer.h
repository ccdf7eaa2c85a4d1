#pragma once
// The one cursor through which every command-channel message and board metadata record is
// encoded and decoded. The same serializer function encodes in write mode and decodes in
// read mode, so both directions of a message stay in step.
//
//     uint8_t bytes[4096];
//     KezFirmware::ByteBuffer bb(KezFirmware::ByteBufferMode_Write, bytes, sizeof(bytes));
//     if (!SerializeI2cTransfer(&bb, &transfer)) throw KezSerializationError(...);
//     send(std::span(bytes, bb.position));
//
// Wire rules: fields follow each other with no padding, integers and floats little-endian.
// Every field operation returns false, before touching any byte outside `size`, when the
// field does not fit; nothing throws or logs. A failed pass is not rolled back: `position`
// stays after the last field that fit.

#include <cstddef>
#include <cstdint>

namespace Zelkor::KezFirmware {

enum ByteBufferMode : uint8_t
{
    ByteBufferMode_Read = 0,
    ByteBufferMode_Write = 1,
};

struct ByteBuffer
{
    ByteBufferMode mode = ByteBufferMode_Read;
    uint8_t* buffer = nullptr;  // the caller's bytes, never owned
    uint32_t size = 0;          // capacity when writing, received bytes when reading
    uint32_t position = 0;      // next byte; after a write pass, the byte count to send

    ByteBuffer() = default;
    ByteBuffer(ByteBufferMode m, uint8_t* bytes, uint32_t count) : mode(m), buffer(bytes), size(count) {}
    // Read mode over bytes the caller keeps (the cursor never writes in read mode).
    ByteBuffer(const uint8_t* bytes, uint32_t count)
        : mode(ByteBufferMode_Read), buffer(const_cast<uint8_t*>(bytes)), size(count)
    {
    }

    bool IsWrite() const { return mode == ByteBufferMode_Write; }
    uint32_t Remaining() const { return position <= size ? size - position : 0; }
};

// Fixed-width fields.
bool ByteBuffer_SerializeU8(ByteBuffer* bb, uint8_t* value);
bool ByteBuffer_SerializeChar(ByteBuffer* bb, char* value);
// Read: any nonzero byte is true.
bool ByteBuffer_SerializeBool(ByteBuffer* bb, bool* value);
bool ByteBuffer_SerializeU16(ByteBuffer* bb, uint16_t* value);
bool ByteBuffer_SerializeI16(ByteBuffer* bb, int16_t* value);
bool ByteBuffer_SerializeU32(ByteBuffer* bb, uint32_t* value);
bool ByteBuffer_SerializeU64(ByteBuffer* bb, uint64_t* value);
// IEEE-754 binary32 / binary64, bit copies.
bool ByteBuffer_SerializeFloat(ByteBuffer* bb, float* value);
bool ByteBuffer_SerializeDouble(ByteBuffer* bb, double* value);
// n raw bytes.
bool ByteBuffer_SerializeBytes(ByteBuffer* bb, void* data, uint32_t n);

// Text fields of wire capacity N (including the NUL): the characters up to and including
// the first NUL travel, at most N bytes. `text` must hold N + 1 chars, so a text of
// exactly N characters read without a NUL keeps all of them and is still terminated.
// Strict: fails when N bytes pass without a NUL (read or write).
bool ByteBuffer_SerializeString(ByteBuffer* bb, char* text, uint32_t capacity);
// Lenient: stops after a NUL or after N bytes; never fails for a missing NUL.
bool ByteBuffer_SerializeStringLenient(ByteBuffer* bb, char* text, uint32_t capacity);

}  // namespace Zelkor::KezFirmware
