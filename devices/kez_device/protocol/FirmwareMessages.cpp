/*
 * Describes the wire layout of the command messages, one function per message, as a sequence of
 * field calls on a shared cursor. The order of the calls is the order on the wire, and it serves
 * both encoding and decoding, so moving or resizing a field changes both directions at once.
 * KEZ_FIELD leaves the function at the first field or bound that fails, which keeps later fields
 * from being taken at a wrong offset. After a failure the message may be partly filled and the
 * cursor partly advanced, so neither should be used as a complete result.
 */
#include "kez_device/protocol/FirmwareMessages.h"

namespace Zelkor::KezFirmware {

namespace {

// Each step of a serializer: stop at the first field that fails.
#define KEZ_FIELD(expression) \
    do                        \
    {                         \
        if (!(expression))    \
            return false;     \
    } while (false)

}  // namespace

bool SerializeCmdResponse(ByteBuffer* bb, CmdResponse* response)
{
    // The isError byte is kept as it came, not reduced to a bool, so a received value such as 2
    // stays 2.
    KEZ_FIELD(ByteBuffer_SerializeU8(bb, &response->header));
    KEZ_FIELD(ByteBuffer_SerializeU8(bb, &response->isError));
    KEZ_FIELD(ByteBuffer_SerializeU16(bb, &response->length));
    // When reading, length has just come from the wire, so it must be bounded before it sets how
    // many bytes are copied into data. A length of 3 makes a 7-byte message: four bytes of header
    // fields and three of data.
    KEZ_FIELD(response->length <= kCmdResponseMaxData);
    return ByteBuffer_SerializeBytes(bb, response->data, response->length);
}

bool SerializeErrorResponse(ByteBuffer* bb, ErrorResponse* response)
{
    KEZ_FIELD(ByteBuffer_SerializeU8(bb, &response->code));
    KEZ_FIELD(ByteBuffer_SerializeU8(bb, &response->cypressErrorCode));
    KEZ_FIELD(ByteBuffer_SerializeU32(bb, &response->detail0));
    KEZ_FIELD(ByteBuffer_SerializeU32(bb, &response->detail1));
    // The strict form is used here, so an error whose text has no NUL within its capacity is
    // rejected, even though the ten bytes of codes and details before it were decoded.
    return ByteBuffer_SerializeString(bb, response->message, kErrorTextCapacity);
}

bool SerializeVersion(ByteBuffer* bb, Version* version)
{
    KEZ_FIELD(ByteBuffer_SerializeU8(bb, &version->version.major));
    KEZ_FIELD(ByteBuffer_SerializeU8(bb, &version->version.minor));
    KEZ_FIELD(ByteBuffer_SerializeU8(bb, &version->version.patch));
    // Both texts are lenient: one that fills its capacity without a NUL is accepted. The build
    // date has no fixed offset; it starts right after the NUL of info, or after the full capacity
    // if there is none.
    KEZ_FIELD(ByteBuffer_SerializeStringLenient(bb, version->info, kVersionInfoCapacity));
    return ByteBuffer_SerializeStringLenient(bb, version->buildDate, kVersionBuildDateCapacity);
}

bool SerializeI2cTransfer(ByteBuffer* bb, I2cTransfer* transfer)
{
    KEZ_FIELD(ByteBuffer_SerializeU8(bb, &transfer->address));
    KEZ_FIELD(ByteBuffer_SerializeU8(bb, &transfer->bus));
    KEZ_FIELD(ByteBuffer_SerializeU8(bb, &transfer->flags));
    KEZ_FIELD(ByteBuffer_SerializeU16(bb, &transfer->writeLength));
    KEZ_FIELD(ByteBuffer_SerializeU16(bb, &transfer->readLength));
    // Only writeLength governs the bytes that follow; readLength is carried as a plain number and
    // adds nothing to this message. A transfer writing 2 bytes and asking for 16 therefore takes 7
    // + 2 = 9 bytes.
    KEZ_FIELD(transfer->writeLength <= kI2cMaxWriteBytes);
    return ByteBuffer_SerializeBytes(bb, transfer->writeData, transfer->writeLength);
}

bool SerializeSpiFlashTransfer(ByteBuffer* bb, SpiFlashTransfer* transfer)
{
    KEZ_FIELD(ByteBuffer_SerializeU8(bb, &transfer->target));
    KEZ_FIELD(ByteBuffer_SerializeU16(bb, &transfer->transmitLength));
    KEZ_FIELD(ByteBuffer_SerializeU16(bb, &transfer->receiveLength));
    // The bound has to stand between the length field and the copy, since a decoded length is not
    // known earlier. receiveLength does not affect the size, which is 5 bytes plus transmitLength.
    KEZ_FIELD(transfer->transmitLength <= kSpiFlashMaxTransmit);
    return ByteBuffer_SerializeBytes(bb, transfer->transmitData, transfer->transmitLength);
}

bool SerializePdUvdmTransfer(ByteBuffer* bb, PdUvdmTransfer* transfer)
{
    KEZ_FIELD(ByteBuffer_SerializeU8(bb, &transfer->type));
    KEZ_FIELD(ByteBuffer_SerializeU8(bb, &transfer->pdPortId));
    KEZ_FIELD(ByteBuffer_SerializeU8(bb, &transfer->reserved));
    KEZ_FIELD(ByteBuffer_SerializeU16(bb, &transfer->vendorUse15Bits));
    KEZ_FIELD(ByteBuffer_SerializeU8(bb, &transfer->numPDOs));
    // The count is checked but does not shorten the message: the loop moves the whole pdos array
    // whatever numPDOs says, so flag and word stay at fixed offsets.
    KEZ_FIELD(transfer->numPDOs <= ZELKOR_PDUVDMTRANSFER_MAX_NUM_PDOS);
    for (uint32_t& pdo : transfer->pdos)
        KEZ_FIELD(ByteBuffer_SerializeU32(bb, &pdo));
    KEZ_FIELD(ByteBuffer_SerializeU8(bb, &transfer->flag));
    return ByteBuffer_SerializeU16(bb, &transfer->word);
}

bool SerializeScState(ByteBuffer* bb, ScState* state)
{
    // Port records follow each other without a count or separator, each taking 17 bytes, so port 1
    // starts at offset 17. The unused fields must still be moved, or the fields after them would
    // shift.
    for (ScPortState& port : state->ports)
    {
        KEZ_FIELD(ByteBuffer_SerializeU32(bb, &port.instrumentWord));
        KEZ_FIELD(ByteBuffer_SerializeU8(bb, &port.unused0));
        KEZ_FIELD(ByteBuffer_SerializeU8(bb, &port.connected));
        KEZ_FIELD(ByteBuffer_SerializeU8(bb, &port.cableState));
        KEZ_FIELD(ByteBuffer_SerializeU16(bb, &port.vendorId));
        KEZ_FIELD(ByteBuffer_SerializeU16(bb, &port.productId));
        KEZ_FIELD(ByteBuffer_SerializeU32(bb, &port.unused1));
        KEZ_FIELD(ByteBuffer_SerializeU8(bb, &port.unused2));
        KEZ_FIELD(ByteBuffer_SerializeU8(bb, &port.identityByte));
    }
    return true;
}

bool SerializeTemperatureState(ByteBuffer* bb, TemperatureState* state)
{
    // The braced list fixes the wire order of the seven floats, 28 bytes in all, independent of
    // how the struct declares them.
    for (float* value : {&state->fpga, &state->afe, &state->adc, &state->fanController0, &state->fanController1,
                         &state->hotThreshold, &state->criticalThreshold})
        KEZ_FIELD(ByteBuffer_SerializeFloat(bb, value));
    // The reserved words are part of the message length and are passed through unchanged in both
    // directions.
    for (uint32_t& word : state->reserved)
        KEZ_FIELD(ByteBuffer_SerializeU32(bb, &word));
    return true;
}

bool SerializeScPdProcessingEnable(ByteBuffer* bb, ScPdProcessingEnable* message)
{
    KEZ_FIELD(ByteBuffer_SerializeU16(bb, &message->enabledMask));
    return ByteBuffer_SerializeU16(bb, &message->disabledMask);
}

bool SerializeHeartbeatDetectionTimer(ByteBuffer* bb, HeartbeatDetectionTimer* message)
{
    KEZ_FIELD(ByteBuffer_SerializeU8(bb, &message->mode));
    // The timeout follows the mode byte directly, at offset 1, since the wire has no alignment
    // padding.
    return ByteBuffer_SerializeU32(bb, &message->timeoutMs);
}

bool SerializeSystemMonitorState(ByteBuffer* bb, SystemMonitorState* message)
{
    return ByteBuffer_SerializeU8(bb, &message->state);
}

bool SerializeFanControlState(ByteBuffer* bb, FanControlState* message)
{
    return ByteBuffer_SerializeU8(bb, &message->state);
}

// Only bytes 0 and 2 vary; the others are constants of this request. MakeGpioConfigure(5, 1) gives
// 5, 0, 1, 1, 1, 0.
GpioConfigure MakeGpioConfigure(uint8_t byte0, uint8_t byte2)
{
    GpioConfigure message;
    message.bytes[0] = byte0;
    message.bytes[1] = 0;
    message.bytes[2] = byte2;
    message.bytes[3] = 1;
    message.bytes[4] = 1;
    message.bytes[5] = 0;
    return message;
}

bool SerializeGpioConfigure(ByteBuffer* bb, GpioConfigure* message)
{
    for (uint8_t& byte : message->bytes)
        KEZ_FIELD(ByteBuffer_SerializeU8(bb, &byte));
    return true;
}

bool SerializeVSysEnable(ByteBuffer* bb, VSysEnable* message) { return ByteBuffer_SerializeU8(bb, &message->mode); }
bool SerializePdState(ByteBuffer* bb, PdState* message)
{
    return ByteBuffer_SerializeU32(bb, &message->powerDataObject);
}
bool SerializeEventEnable(ByteBuffer* bb, EventEnable* message) { return ByteBuffer_SerializeU8(bb, &message->mode); }
bool SerializeWakeReason(ByteBuffer* bb, WakeReason* message) { return ByteBuffer_SerializeU32(bb, &message->reason); }

bool SerializePmicShutdownSource(ByteBuffer* bb, PmicShutdownSource* message)
{
    KEZ_FIELD(ByteBuffer_SerializeU8(bb, &message->source0));
    return ByteBuffer_SerializeU8(bb, &message->source1);
}

bool SerializeLpmEnable(ByteBuffer* bb, LpmEnable* message) { return ByteBuffer_SerializeU8(bb, &message->mode); }

bool SerializePeekDebugWord(ByteBuffer* bb, PeekDebugWord* message)
{
    // The name must end with a NUL within its capacity, or the call fails; the bytes sent stop at
    // that NUL, so a short name makes a short message.
    return ByteBuffer_SerializeString(bb, message->name, kDebugWordNameCapacity);
}

bool SerializeDebugWordValue(ByteBuffer* bb, DebugWordValue* message)
{
    return ByteBuffer_SerializeU32(bb, &message->value);
}

bool SerializePokeDebugWord(ByteBuffer* bb, PokeDebugWord* message)
{
    // The value goes first, which keeps it at offset 0 while the name after it varies in length.
    // Writing the name "ab" gives 4 + 3 = 7 bytes, with the NUL counted.
    KEZ_FIELD(ByteBuffer_SerializeU32(bb, &message->value));
    return ByteBuffer_SerializeString(bb, message->name, kDebugWordNameCapacity);
}

bool SerializePredicateResponse(ByteBuffer* bb, PredicateResponse* message)
{
    // The answer is moved as a raw byte, so testing it for nonzero is left to the caller.
    return ByteBuffer_SerializeU8(bb, &message->value);
}

}  // namespace Zelkor::KezFirmware
