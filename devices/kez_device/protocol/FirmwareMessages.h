#pragma once
// The fixed binary messages of the command channel: one record and one serializer per
// message. A serializer encodes the record in write mode and decodes it in read mode
// (ByteBuffer.h) and returns false as soon as a field does not fit or a check fails;
// the caller then raises KezSerializationError with the call text given beside each
// serializer (kSerialize...Text), e.g. "SerializeI2cTransfer( &bb, &transfer )".
//
// Text fields have a wire capacity N (NUL included) and are held in N + 1 chars, so a text
// of exactly N characters is kept whole and still terminated.

#include "kez_device/protocol/ByteBuffer.h"
#include "kez_device/protocol/KezFirmwareVersion.h"

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace Zelkor::KezFirmware {

// The text of a fixed text field, up to its NUL (never beyond the array).
template <std::size_t N>
std::string_view TextOf(const char (&text)[N])
{
    std::size_t length = 0;
    while (length < N && text[length] != '\0')
        ++length;
    return {text, length};
}

// Copies `value` into a fixed text field, cut to the array less one, NUL-terminated.
template <std::size_t N>
void SetText(char (&text)[N], std::string_view value)
{
    const std::size_t length = value.size() < N - 1 ? value.size() : N - 1;
    for (std::size_t i = 0; i < length; ++i)
        text[i] = value[i];
    for (std::size_t i = length; i < N; ++i)
        text[i] = '\0';
}

// The reply to every request: [header][error flag][u16 length][length data bytes].
inline constexpr uint32_t kCmdResponseMaxData = 1020;
inline constexpr uint32_t kCmdResponseMaxBytes = 1024;
struct CmdResponse
{
    uint8_t header = 0;   // kept, not interpreted by the host
    uint8_t isError = 0;  // nonzero: data holds an ErrorResponse
    uint16_t length = 0;  // of data; at most 1020
    uint8_t data[kCmdResponseMaxData] = {};

    std::span<const uint8_t> Data() const { return {data, length}; }
};
bool SerializeCmdResponse(ByteBuffer* bb, CmdResponse* response);
inline constexpr std::string_view kSerializeCmdResponseText = "SerializeCmdResponse( &bb, &response )";

// Inside a CmdResponse whose error flag is set.
inline constexpr uint32_t kErrorTextCapacity = 128;
struct ErrorResponse
{
    uint8_t code = 0;
    uint8_t cypressErrorCode = 0;
    uint32_t detail0 = 0;
    uint32_t detail1 = 0;
    char message[kErrorTextCapacity + 1] = {};  // strict text
};
bool SerializeErrorResponse(ByteBuffer* bb, ErrorResponse* response);
inline constexpr std::string_view kSerializeErrorResponseText = "SerializeErrorResponse( &bb, &fwerror )";
// Firmware code that is no error: "no answer yet" (the command channel passes it on).
inline constexpr uint8_t kFirmwareCodeNoAnswer = 14;

// Reply of request 222: three version bytes, info (lenient, 128), build date (lenient, 64).
inline constexpr uint32_t kVersionInfoCapacity = 128;
inline constexpr uint32_t kVersionBuildDateCapacity = 64;
struct Version
{
    KezFirmwareVersion version;
    char info[kVersionInfoCapacity + 1] = {};
    char buildDate[kVersionBuildDateCapacity + 1] = {};
};
bool SerializeVersion(ByteBuffer* bb, Version* version);
inline constexpr std::string_view kSerializeVersionText = "SerializeVersion( &bb, &version )";

// Request 217: one I2C transaction. The reply's data are the bytes read, raw.
inline constexpr uint32_t kI2cMaxWriteBytes = 512;
struct I2cTransfer
{
    uint8_t address = 0;  // 8-bit form: the 7-bit address shifted left by one
    uint8_t bus = 0;
    uint8_t flags = 0;
    uint16_t writeLength = 0;  // at most 512, else the encode fails
    uint16_t readLength = 0;
    uint8_t writeData[kI2cMaxWriteBytes] = {};
};
bool SerializeI2cTransfer(ByteBuffer* bb, I2cTransfer* transfer);
inline constexpr std::string_view kSerializeI2cTransferText = "SerializeI2cTransfer( &bb, &transfer )";

// Request 221: one SPI flash transaction, written into a 1028-byte array.
inline constexpr uint32_t kSpiFlashMaxTransmit = 1024;
inline constexpr uint32_t kSpiFlashRequestBytes = 1028;
struct SpiFlashTransfer
{
    uint8_t target = 0;  // 1 when the WriteProtect argument is 0, else 0
    uint16_t transmitLength = 0;
    uint16_t receiveLength = 0;
    uint8_t transmitData[kSpiFlashMaxTransmit] = {};
};
bool SerializeSpiFlashTransfer(ByteBuffer* bb, SpiFlashTransfer* transfer);
inline constexpr std::string_view kSerializeSpiFlashTransferText = "SerializeSpiFlashTransfer( &bb, &transfer )";

// Request and reply 213: a vendor message to or from a smart cable, 33 bytes on the wire.
inline constexpr uint32_t ZELKOR_PDUVDMTRANSFER_MAX_NUM_PDOS = 6;
inline constexpr uint32_t PDO_SIZE = 4;
inline constexpr uint32_t kPdUvdmTransferBytes = 33;
enum PdUvdmTransferType : uint8_t
{
    PdUvdmTransferType_SendMessage = 0,
    PdUvdmTransferType_GetResponse = 1,
    PdUvdmTransferType_Response = 2,
};
struct PdUvdmTransfer
{
    uint8_t type = 0;  // PdUvdmTransferType
    uint8_t pdPortId = 0;
    // The sendMessage group of a send request; the response fields of a reply.
    uint8_t reserved = 0;
    uint16_t vendorUse15Bits = 0;
    uint8_t numPDOs = 0;  // at most 6
    uint32_t pdos[ZELKOR_PDUVDMTRANSFER_MAX_NUM_PDOS] = {};
    uint8_t flag = 0;   // send: 1 when the answer is fetched afterwards; response: nonzero = unexpected
    uint16_t word = 0;  // 100 in every send request
};
bool SerializePdUvdmTransfer(ByteBuffer* bb, PdUvdmTransfer* transfer);
inline constexpr std::string_view kSerializePdUvdmTransferText = "SerializePdUvdmTransfer( &bb, transfer )";

// Reply of request 2: five port records of 17 bytes.
inline constexpr uint32_t kScPortCount = 5;
inline constexpr uint32_t kScStateBytes = 85;
struct ScPortState
{
    uint32_t instrumentWord = 0;  // compared by the instrument poll
    uint8_t unused0 = 0;
    uint8_t connected = 0;
    uint8_t cableState = 0;  // 1 or 2: a cable instrument is to be created
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    uint32_t unused1 = 0;
    uint8_t unused2 = 0;
    uint8_t identityByte = 0;  // copied into the cable's identity record
};
struct ScState
{
    std::array<ScPortState, kScPortCount> ports{};
};
bool SerializeScState(ByteBuffer* bb, ScState* state);
inline constexpr std::string_view kSerializeScStateText = "SerializeScState( &bb, &state )";

// Reply of request 17: eleven 32-bit words; 0..6 are binary32 temperatures in degrees C.
inline constexpr uint32_t kTemperatureStateBytes = 44;
struct TemperatureState
{
    float fpga = 0, afe = 0, adc = 0, fanController0 = 0, fanController1 = 0, hotThreshold = 0, criticalThreshold = 0;
    uint32_t reserved[4] = {};  // decoded and ignored
};
bool SerializeTemperatureState(ByteBuffer* bb, TemperatureState* state);
inline constexpr std::string_view kSerializeTemperatureStateText = "SerializeTemperatureState( &bb, &state )";

// Short messages.
struct ScPdProcessingEnable  // req 3
{
    uint16_t enabledMask = 0;   // bit i = port i
    uint16_t disabledMask = 0;  // the complement
};
bool SerializeScPdProcessingEnable(ByteBuffer* bb, ScPdProcessingEnable* message);
inline constexpr std::string_view kSerializeScPdProcessingEnableText =
    "SerializeScPdProcessingEnable( &bb, &sc_pd_processing_enable )";

struct HeartbeatDetectionTimer  // req 5
{
    uint8_t mode = 2;
    uint32_t timeoutMs = 0;
};
bool SerializeHeartbeatDetectionTimer(ByteBuffer* bb, HeartbeatDetectionTimer* message);
inline constexpr std::string_view kSerializeHeartbeatDetectionTimerText =
    "SerializeHeartbeatDetectionTimer( &bb_write, &timer )";

struct SystemMonitorState  // req 16: 2 enable hardware monitoring, 0 disable
{
    uint8_t state = 0;
};
bool SerializeSystemMonitorState(ByteBuffer* bb, SystemMonitorState* message);
inline constexpr std::string_view kSerializeSystemMonitorStateText = "SerializeSystemMonitorState( &bb, &state )";

struct FanControlState  // req 32: 2 enable fan control, 0 disable
{
    uint8_t state = 0;
};
bool SerializeFanControlState(ByteBuffer* bb, FanControlState* message);
inline constexpr std::string_view kSerializeFanControlStateText = "SerializeFanControlState( &bb, &state )";

struct GpioConfigure  // req 193, six bytes
{
    uint8_t bytes[6] = {};
};
// The host's builder: byte 0 and byte 2 from the arguments, bytes 3 and 4 = 1, 1 and 5 = 0.
GpioConfigure MakeGpioConfigure(uint8_t byte0, uint8_t byte2);
bool SerializeGpioConfigure(ByteBuffer* bb, GpioConfigure* message);
inline constexpr std::string_view kSerializeGpioConfigureText = "SerializeGpioConfigure( &bb_write, &configure )";
inline constexpr uint32_t kGpioConfigureRequestBytes = 20;

struct VSysEnable  // req 226
{
    uint8_t mode = 0;
};
bool SerializeVSysEnable(ByteBuffer* bb, VSysEnable* message);
inline constexpr std::string_view kSerializeVSysEnableText = "SerializeVSysEnable( &bb_write, &vsys_enable )";

struct PdState  // rep 227: the wall supply's power data object
{
    uint32_t powerDataObject = 0;
};
bool SerializePdState(ByteBuffer* bb, PdState* message);
inline constexpr std::string_view kSerializePdStateText = "SerializePdState( &bb, &pd_state )";

struct EventEnable  // req 228
{
    uint8_t mode = 0;
};
bool SerializeEventEnable(ByteBuffer* bb, EventEnable* message);
inline constexpr std::string_view kSerializeEventEnableText = "SerializeEventEnable( &bb_write, &enable )";

struct WakeReason  // rep 231
{
    uint32_t reason = 0;
};
bool SerializeWakeReason(ByteBuffer* bb, WakeReason* message);
inline constexpr std::string_view kSerializeWakeReasonText = "SerializeWakeReason( &bb, &wake_reason )";

struct PmicShutdownSource  // rep 232: two shutdown-source codes
{
    uint8_t source0 = 0;
    uint8_t source1 = 0;
};
bool SerializePmicShutdownSource(ByteBuffer* bb, PmicShutdownSource* message);
inline constexpr std::string_view kSerializePmicShutdownSourceText =
    "SerializePmicShutdownSource( &bb, &pmic_shutdown_source )";

struct LpmEnable  // req 233
{
    uint8_t mode = 0;
};
bool SerializeLpmEnable(ByteBuffer* bb, LpmEnable* message);
inline constexpr std::string_view kSerializeLpmEnableText = "SerializeLpmEnable( &bb_write, &lpm_enable )";

inline constexpr uint32_t kDebugWordNameCapacity = 24;
struct PeekDebugWord  // req 234
{
    char name[kDebugWordNameCapacity + 1] = {};  // strict text
};
bool SerializePeekDebugWord(ByteBuffer* bb, PeekDebugWord* message);
inline constexpr std::string_view kSerializePeekDebugWordText = "SerializePeekDebugWord( &bb_write, &command )";

struct DebugWordValue  // rep 234
{
    uint32_t value = 0;
};
bool SerializeDebugWordValue(ByteBuffer* bb, DebugWordValue* message);
inline constexpr std::string_view kSerializeDebugWordValueText = "SerializeDebugWordValue( &response_bb, &word )";

struct PokeDebugWord  // req 235
{
    uint32_t value = 0;
    char name[kDebugWordNameCapacity + 1] = {};  // strict text
};
bool SerializePokeDebugWord(ByteBuffer* bb, PokeDebugWord* message);
inline constexpr std::string_view kSerializePokeDebugWordText = "SerializePokeDebugWord( &bb, &command )";

struct PredicateResponse  // rep 226 (true when 1) and 228 (true when not 0)
{
    uint8_t value = 0;
};
bool SerializePredicateResponse(ByteBuffer* bb, PredicateResponse* message);
inline constexpr std::string_view kSerializePredicateResponseAfterVSysText =
    "SerializePredicateResponse( &bb, &predicate_response )";
inline constexpr std::string_view kSerializePredicateResponseAfterEventText =
    "SerializePredicateResponse( &response_bb, &predicate )";

}  // namespace Zelkor::KezFirmware
