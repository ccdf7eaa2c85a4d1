#pragma once
// The binary form of the board metadata records. Every record has one frame:
//
//   [16 token chars][u16 metadataVersion][u8 CRC-8 of the body][u16 body length][body]
//
// (CRC-8/GSM-A over the body bytes only). One serializer per record encodes in write mode
// and decodes in read mode (ByteBuffer.h), starting at position 0, and reports every
// problem as a MetadataResult, never as an exception: a record left by a failed pass is
// partly filled and must not be used. After a successful encode the position is the record
// length. Programming errors (a token that is not 16 characters, frame calls out of order,
// a smart-cable record that does not encode to 48 bytes) are assertions.

#include "kez_device/protocol/ByteBuffer.h"
#include "kez_device/protocol/KezMetadata.h"

#include <cstdint>
#include <optional>
#include <string_view>

namespace Zelkor {

inline constexpr uint32_t ZelkorMagicTokenLength = 16;
inline constexpr const char* kKezMainMagicToken = "<ZELKOR_KEZMAIN>";
inline constexpr const char* kKezAfeMagicToken = "<ZELKOR_KEZAFE_>";
inline constexpr const char* kKezLaSmartCableMagicToken = "<ZELKOR_KEZLASC>";

// The bytes a caller reads or writes for each record.
inline constexpr uint32_t kKezMainMetadataBufferBytes = 4096;
inline constexpr uint32_t kKezAfeMetadataBufferBytes = 8096;

struct SerializeCrcState_Write
{
    uint32_t mCrcPosition = 0;        // of the CRC byte
    uint32_t mBeginDataPosition = 0;  // of the first body byte
};

// Writes the token, or reads 16 bytes and compares them (InvalidMagicToken on a mismatch).
MetadataResult SerializeMagicToken(KezFirmware::ByteBuffer* buffer, const char* expected_magic_token);
// Write: reserves the CRC and length bytes and remembers where the body starts. Read: checks
// the stated length against the bytes that follow (NotEnoughData) and the CRC (InvalidCrc),
// leaving the position at the first body byte and the state empty.
MetadataResult StartSerializeCrcAndLength(KezFirmware::ByteBuffer* buffer,
                                          std::optional<SerializeCrcState_Write>* state);
// Write: fills the reserved bytes with the body's CRC and length. Read: nothing.
bool FinishSerializeCrcAndLength(KezFirmware::ByteBuffer* buffer, std::optional<SerializeCrcState_Write>* state);

MetadataResult SerializeKezDeviceMetadata(KezFirmware::ByteBuffer* buffer, KezDeviceMetadataNullable* metadata);
MetadataResult SerializeKezAfeMetadata(KezFirmware::ByteBuffer* buffer, KezAfeMetadata* metadata);
MetadataResult SerializeKezLaSmartCableMetadata(KezFirmware::ByteBuffer* buffer, KezLaSmartCableMetadata* metadata);

// The stored revision strings, in table order (an AFE board stored as "0B" reads as Rev0A).
std::optional<KezMainBoardRevision> KezMainBoardRevisionFromString(std::string_view text);
std::optional<KezAfeBoardRevision> KezAfeBoardRevisionFromString(std::string_view text);
std::optional<KezLaSmartCableBoardRevision> KezLaSmartCableBoardRevisionFromString(std::string_view text);
std::optional<std::string_view> RevisionToString(KezMainBoardRevision revision);
std::optional<std::string_view> RevisionToString(KezAfeBoardRevision revision);
std::optional<std::string_view> RevisionToString(KezLaSmartCableBoardRevision revision);

}  // namespace Zelkor
