/*
 * Encodes and decodes the board metadata records through one function per record, with the
 * buffer's mode choosing the direction, so both directions share one field order. Each record
 * function runs the token, the version, StartSerializeCrcAndLength and then the body fields. On
 * write the CRC and length come before a body that is not yet known, so their three bytes are
 * skipped first and filled in at the end from the positions held in SerializeCrcState_Write. On
 * read the CRC is checked before any body field is decoded. The first failing step ends the pass
 * with its MetadataResult.
 */
#include "kez_device/protocol/KezMetadataSerialization.h"

#include "zelkor_base/Assert.h"
#include "zelkor_base/Checksum.h"
#include "zelkor_base/Logging.h"

#include <array>
#include <cstring>
#include <span>
#include <string>
#include <utility>

namespace Zelkor {

using KezFirmware::ByteBuffer;

namespace {

// The element type cannot be deduced from a plain array argument, so callers that pass one of the
// tables below name E explicitly.
template <class E>
using RevisionTable = std::span<const std::pair<std::string_view, E>>;

// Every name is two characters long, which the fixed size of the smart-cable record depends on.
constexpr std::pair<std::string_view, KezMainBoardRevision> kMainRevisions[] = {
    {"01", KezMainBoardRevision::Rev01}, {"0B", KezMainBoardRevision::Rev0B}, {"0C", KezMainBoardRevision::Rev0C}};
// Two names share Rev0A. ToString takes the first match, so "0A" must stay ahead of "0B" for Rev0A
// to be written as "0A".
constexpr std::pair<std::string_view, KezAfeBoardRevision> kAfeRevisions[] = {
    {"01", KezAfeBoardRevision::Rev01}, {"0A", KezAfeBoardRevision::Rev0A}, {"0B", KezAfeBoardRevision::Rev0A},
    {"0D", KezAfeBoardRevision::Rev0D}, {"0E", KezAfeBoardRevision::Rev0E}, {"0F", KezAfeBoardRevision::Rev0F}};
constexpr std::pair<std::string_view, KezLaSmartCableBoardRevision> kCableRevisions[] = {
    {"01", KezLaSmartCableBoardRevision::Rev01},
    {"0A", KezLaSmartCableBoardRevision::Rev0A},
    {"0B", KezLaSmartCableBoardRevision::Rev0B}};

// The match is exact and case-sensitive: "0b" or an empty text gives nullopt.
template <class E>
std::optional<E> FromString(RevisionTable<E> table, std::string_view text)
{
    for (const auto& [name, value] : table)
        if (name == text)
            return value;
    return std::nullopt;
}

// The returned view points at a string literal in the table, so it stays valid after the call.
template <class E>
std::optional<std::string_view> ToString(RevisionTable<E> table, E value)
{
    for (const auto& [name, candidate] : table)
        if (candidate == value)
            return name;
    return std::nullopt;
}

// A string with a one-byte length.
MetadataResult SerializeShortString(ByteBuffer* bb, std::string* text)
{
    if (bb->IsWrite())
    {
        if (text->size() > 255)
            return MetadataResult::NotEnoughData;  // the length byte cannot state it
        // An empty text is valid and takes one byte, the length 0.
        uint8_t length = static_cast<uint8_t>(text->size());
        if (!KezFirmware::ByteBuffer_SerializeU8(bb, &length) ||
            !KezFirmware::ByteBuffer_SerializeBytes(bb, text->data(), length))
            return MetadataResult::NotEnoughData;
        return MetadataResult::Success;
    }
    uint8_t length = 0;
    if (!KezFirmware::ByteBuffer_SerializeU8(bb, &length))
        return MetadataResult::NotEnoughData;
    // Read into a local string first, so *text keeps its old value when the buffer ends early.
    std::string value(length, '\0');
    if (!KezFirmware::ByteBuffer_SerializeBytes(bb, value.data(), length))
        return MetadataResult::NotEnoughData;
    *text = std::move(value);
    return MetadataResult::Success;
}

// Revisions are stored as short strings, not numbers. On write the name is looked up before
// anything is put in the buffer; on read *revision changes only once the string is found in the
// table.
template <class E>
MetadataResult SerializeRevision(ByteBuffer* bb, RevisionTable<E> table, E* revision)
{
    std::string text;
    if (bb->IsWrite())
    {
        const std::optional<std::string_view> name = ToString(table, *revision);
        if (!name)
            return MetadataResult::UnrecognizedRevision;
        text = *name;
        return SerializeShortString(bb, &text);
    }
    if (const MetadataResult r = SerializeShortString(bb, &text); r != MetadataResult::Success)
        return r;
    const std::optional<E> value = FromString(table, text);
    if (!value)
        return MetadataResult::UnrecognizedRevision;
    *revision = *value;
    return MetadataResult::Success;
}

// A part number of an enumeration: written as it is; read and validated.
template <class E>
MetadataResult SerializePartNumber(ByteBuffer* bb, E* partNumber, std::optional<E> (*validate)(uint64_t))
{
    // On read this starting value is simply overwritten by the bytes from the buffer.
    uint64_t value = static_cast<uint64_t>(*partNumber);
    if (!KezFirmware::ByteBuffer_SerializeU64(bb, &value))
        return MetadataResult::NotEnoughData;
    if (!bb->IsWrite())
    {
        const std::optional<E> known = validate(value);
        if (!known)
            return MetadataResult::UnrecognizedPartNumber;
        *partNumber = *known;
    }
    return MetadataResult::Success;
}

// The version field: written as the record holds it; read and checked against the supported set.
template <class E>
MetadataResult SerializeVersion(ByteBuffer* bb, E* version, uint16_t lowest, uint16_t highest)
{
    uint16_t value = static_cast<uint16_t>(*version);
    if (!KezFirmware::ByteBuffer_SerializeU16(bb, &value))
        return MetadataResult::NotEnoughData;
    if (!bb->IsWrite())
    {
        // The version lies outside the CRC, so it is judged here on its own, before the CRC is
        // looked at. With the range 1 to 2, a stored 3 is refused and *version stays as it was.
        if (value < lowest || value > highest)
            return MetadataResult::UnsupportedMetadataVersion;
        *version = static_cast<E>(value);
    }
    return MetadataResult::Success;
}

// Stores one byte without moving the buffer's position and without a bounds check: the position
// must lie in space already reserved.
void WriteRawByte(ByteBuffer* buffer, uint32_t position, uint8_t value)
{
    ZELKOR_ASSERT(buffer->mode == Zelkor::KezFirmware::ByteBufferMode::ByteBufferMode_Write);
    buffer->buffer[position] = value;
}

// Returns from the enclosing function on any result but Success, so it fits only functions that
// return MetadataResult. The expression is evaluated once.
#define KEZ_META(expression)                                                       \
    do                                                                             \
    {                                                                              \
        if (const MetadataResult r_ = (expression); r_ != MetadataResult::Success) \
            return r_;                                                             \
    } while (false)

// The same for the ByteBuffer calls that return bool: false becomes NotEnoughData.
#define KEZ_META_FIELD(expression)                \
    do                                            \
    {                                             \
        if (!(expression))                        \
            return MetadataResult::NotEnoughData; \
    } while (false)

// Last step of a record. Only a write has something left to do; a body too long for the length
// field is reported as NotEnoughData.
MetadataResult Finish(ByteBuffer* bb, std::optional<SerializeCrcState_Write>* state)
{
    if (!bb->IsWrite())
        return MetadataResult::Success;
    return FinishSerializeCrcAndLength(bb, state) ? MetadataResult::Success : MetadataResult::NotEnoughData;
}

}  // namespace

// These six functions give other code the same tables that the serializers use, so a new revision
// needs only its table entry.
std::optional<KezMainBoardRevision> KezMainBoardRevisionFromString(std::string_view text)
{
    return FromString<KezMainBoardRevision>(kMainRevisions, text);
}
std::optional<KezAfeBoardRevision> KezAfeBoardRevisionFromString(std::string_view text)
{
    return FromString<KezAfeBoardRevision>(kAfeRevisions, text);
}
std::optional<KezLaSmartCableBoardRevision> KezLaSmartCableBoardRevisionFromString(std::string_view text)
{
    return FromString<KezLaSmartCableBoardRevision>(kCableRevisions, text);
}
// Gives nullopt for a value that has no table entry.
std::optional<std::string_view> RevisionToString(KezMainBoardRevision revision)
{
    return ToString<KezMainBoardRevision>(kMainRevisions, revision);
}
std::optional<std::string_view> RevisionToString(KezAfeBoardRevision revision)
{
    return ToString<KezAfeBoardRevision>(kAfeRevisions, revision);
}
std::optional<std::string_view> RevisionToString(KezLaSmartCableBoardRevision revision)
{
    return ToString<KezLaSmartCableBoardRevision>(kCableRevisions, revision);
}

MetadataResult SerializeMagicToken(ByteBuffer* buffer, const char* expected_magic_token)
{
    ZELKOR_ASSERT_AS(strlen(expected_magic_token) == ZelkorMagicTokenLength,
                     "strlen( expected_magic_token ) == ZelkorMagicTokenLength");
    if (buffer->Remaining() < ZelkorMagicTokenLength)
    {
        if (buffer->IsWrite())
            ZLOG_DEBUG(Loggers::kez, "[ByteBuffer] Trying to write past end of ByteBuffer");
        return MetadataResult::NotEnoughData;
    }
    // Exactly 16 characters with no terminator, hence memcpy and memcmp rather than the string
    // functions.
    char token[ZelkorMagicTokenLength];
    std::memcpy(token, expected_magic_token, ZelkorMagicTokenLength);
    // The buffer already holds the expected token, which a write sends out and a read replaces.
    // The Remaining check above covers these 16 bytes, so the result is not examined.
    KezFirmware::ByteBuffer_SerializeBytes(buffer, token, ZelkorMagicTokenLength);
    if (!buffer->IsWrite() && std::memcmp(token, expected_magic_token, ZelkorMagicTokenLength) != 0)
    {
        ZLOG_DEBUG(Loggers::kez, "Invalid magic token found in metadata");
        return MetadataResult::InvalidMagicToken;
    }
    return MetadataResult::Success;
}

MetadataResult StartSerializeCrcAndLength(ByteBuffer* buffer, std::optional<SerializeCrcState_Write>* state)
{
    if (buffer->IsWrite())
    {
        // A state that already holds a value means a frame was started and not finished.
        ZELKOR_ASSERT(!state->has_value());
        if (buffer->Remaining() < 3)
            return MetadataResult::NotEnoughData;
        SerializeCrcState_Write write;
        write.mCrcPosition = buffer->position;
        // The position is moved by hand, which is why the room was checked first. In a record that
        // starts at 0 the CRC lands at 18, the length at 19 and 20, and the body at 21.
        buffer->position += 3;
        write.mBeginDataPosition = buffer->position;
        *state = write;
        return MetadataResult::Success;
    }
    uint8_t crc = 0;
    uint16_t length = 0;
    KEZ_META_FIELD(KezFirmware::ByteBuffer_SerializeU8(buffer, &crc));
    KEZ_META_FIELD(KezFirmware::ByteBuffer_SerializeU16(buffer, &length));
    // Must come before the CRC, which would otherwise run over bytes beyond the buffer.
    if (buffer->Remaining() < length)
        return MetadataResult::NotEnoughData;
    // Computed over the bytes in place, so the position stays at the body. The start value 0 has
    // to match the one used when writing.
    const uint8_t computed = ComputeCrc8(0, std::span<const uint8_t>(buffer->buffer + buffer->position, length));
    if (computed != crc)
        return MetadataResult::InvalidCrc;
    return MetadataResult::Success;
}

bool FinishSerializeCrcAndLength(ByteBuffer* buffer, std::optional<SerializeCrcState_Write>* state_pointer)
{
    std::optional<SerializeCrcState_Write>& state = *state_pointer;
    if (!buffer->IsWrite())
    {
        ZELKOR_ASSERT(!state.has_value());
        return true;
    }
    ZELKOR_ASSERT(state.has_value());
    const uint32_t end_of_data_position = buffer->position;
    // At least one body byte must have been written; an empty body is an assertion, not an error
    // result.
    ZELKOR_ASSERT(end_of_data_position > state->mBeginDataPosition);
    const uint32_t begin = state->mBeginDataPosition;
    const uint32_t length = end_of_data_position - begin;
    // The length field has 16 bits. This leaves before any reserved byte is filled.
    if (length > 0xFFFF)
        return false;
    const uint8_t crc = ComputeCrc8(0, std::span<const uint8_t>(buffer->buffer + begin, length));
    const uint32_t at = state->mCrcPosition;
    WriteRawByte(buffer, at, crc);
    // Low byte first: a body of 291 bytes (0x0123) is stored as 0x23, 0x01. The position is left
    // at the end of the body, which makes it the record length.
    WriteRawByte(buffer, at + 1, static_cast<uint8_t>(length));
    WriteRawByte(buffer, at + 2, static_cast<uint8_t>(length >> 8));
    // Emptied so that the same state can serve another frame.
    state.reset();
    return true;
}

MetadataResult SerializeKezDeviceMetadata(ByteBuffer* bb, KezDeviceMetadataNullable* md)
{
    KEZ_META(SerializeMagicToken(bb, kKezMainMagicToken));
    KEZ_META(SerializeVersion(bb, &md->metadataVersion, 1, 1));
    std::optional<SerializeCrcState_Write> state;
    KEZ_META(StartSerializeCrcAndLength(bb, &state));

    // 0 stands for "not set" in the bytes. A pod number that was read as unknown is therefore
    // written back as 0.
    uint64_t pod = md->mPodPartNumber ? static_cast<uint64_t>(*md->mPodPartNumber) : 0;
    KEZ_META_FIELD(KezFirmware::ByteBuffer_SerializeU64(bb, &pod));
    if (!bb->IsWrite())
        md->mPodPartNumber = ToKezPodPartNumber(pod);  // never an error: unknown means not set
    KEZ_META(SerializePartNumber(bb, &md->boardPartNumber, &ToKezMainBoardPartNumber));
    KEZ_META(SerializeRevision<KezMainBoardRevision>(bb, kMainRevisions, &md->boardRevision));
    KEZ_META_FIELD(KezFirmware::ByteBuffer_SerializeU64(bb, &md->boardId.value));
    KEZ_META(SerializeShortString(bb, &md->serial.value));
    return Finish(bb, &state);
}

MetadataResult SerializeKezAfeMetadata(ByteBuffer* bb, KezAfeMetadata* md)
{
    KEZ_META(SerializeMagicToken(bb, kKezAfeMagicToken));
    KEZ_META(SerializeVersion(bb, &md->metadataVersion, 1, 2));
    std::optional<SerializeCrcState_Write> state;
    KEZ_META(StartSerializeCrcAndLength(bb, &state));

    KEZ_META(SerializePartNumber(bb, &md->boardPartNumber, &ToKezAfeBoardPartNumber));
    KEZ_META(SerializeRevision<KezAfeBoardRevision>(bb, kAfeRevisions, &md->boardRevision));
    KEZ_META_FIELD(KezFirmware::ByteBuffer_SerializeU64(bb, &md->boardId.value));
    // The version read or written above decides the layout. A version 1 record has no bytes for
    // these two fields, so writing one drops their values.
    if (static_cast<uint16_t>(md->metadataVersion) > 1)
    {
        KEZ_META_FIELD(KezFirmware::ByteBuffer_SerializeU16(bb, &md->afeFsRange));
        KEZ_META_FIELD(KezFirmware::ByteBuffer_SerializeFloat(bb, &md->targetTemperature));
    }
    else if (!bb->IsWrite())
    {
        // A version 1 record still gets defined values, whatever the caller's object held before.
        md->afeFsRange = KezAfeMetadata::kDefaultAfeFsRange;
        md->targetTemperature = KezAfeMetadata::kDefaultTargetTemperature;
    }
    // Present in both versions. No count is stored, so changing the number of entries changes the
    // record's layout.
    for (KezAfeMetadata::AfeSettingConstants& entry : md->afeSettingConstants)
    {
        KEZ_META_FIELD(KezFirmware::ByteBuffer_SerializeDouble(bb, &entry.scale));
        KEZ_META_FIELD(KezFirmware::ByteBuffer_SerializeDouble(bb, &entry.translation));
        KEZ_META_FIELD(KezFirmware::ByteBuffer_SerializeDouble(bb, &entry.adcToDacVoltageScale));
    }
    return Finish(bb, &state);
}

MetadataResult SerializeKezLaSmartCableMetadata(ByteBuffer* byte_buffer, KezLaSmartCableMetadata* md)
{
    KEZ_META(SerializeMagicToken(byte_buffer, kKezLaSmartCableMagicToken));
    KEZ_META(SerializeVersion(byte_buffer, &md->metadataVersion, 1, 1));
    std::optional<SerializeCrcState_Write> state;
    KEZ_META(StartSerializeCrcAndLength(byte_buffer, &state));
    KEZ_META(SerializePartNumber(byte_buffer, &md->assemblyPartNumber, &ToKezLaSmartCableAssemblyPartNumber));
    KEZ_META(SerializePartNumber(byte_buffer, &md->boardPartNumber, &ToKezLaSmartCableBoardPartNumber));
    KEZ_META(SerializeRevision<KezLaSmartCableBoardRevision>(byte_buffer, kCableRevisions, &md->boardRevision));
    KEZ_META_FIELD(KezFirmware::ByteBuffer_SerializeU64(byte_buffer, &md->boardId.value));
    if (byte_buffer->IsWrite())
    {
        KEZ_META(Finish(byte_buffer, &state));
        // 16 token + 2 version + 3 CRC and length + 8 + 8 part numbers + 3 revision + 8 board ID =
        // 48. This holds only if the record starts at position 0.
        ZELKOR_ASSERT(byte_buffer->position == KezLaSmartCableMetadata::SizeBytes);
        return MetadataResult::Success;
    }
    // Device bytes: a record that does not end at 48 bytes is refused, never asserted.
    if (byte_buffer->position != KezLaSmartCableMetadata::SizeBytes)
        return MetadataResult::NotEnoughData;
    return MetadataResult::Success;
}

}  // namespace Zelkor
