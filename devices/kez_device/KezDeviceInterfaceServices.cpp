// The device interface's services: power and event switches, readings, debug words, the
// analog front end's relays, front-end metadata, the LED, smart-cable vendor messages and
// the second command channel.
#include "kez_device/KezDeviceInterface.h"

#include "kez_device/models/KezConstants.h"
#include "kez_device/protocol/KezErrors.h"
#include "kez_device/protocol/KezMetadataSerialization.h"

#include "zelkor_base/Assert.h"
#include "zelkor_base/Logging.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace Zelkor {

using namespace std::chrono_literals;
using KezFirmware::KezRequest;

bool PdoData::MeetsPowerRequirement() const { return voltage == 20.0 && maxCurrent >= 1.5; }

std::optional<PdoData> ParsePdoData(uint32_t object)
{
    // The top two bits hold the supply type. The other types arrange the remaining bits
    // differently, so the decoding below would give wrong figures for them.
    const uint32_t type = object >> 30;
    if (type != 0)
    {
        ZLOG_WARN(Loggers::main, "PdPort2 is using unexpected power type: {:x}", type);
        return std::nullopt;
    }
    // Bits 10 to 19 count 50 mV steps and bits 0 to 9 count 10 mA steps. For 0x0006412C these are
    // 400 and 300, giving 20.0 V and 3.0 A. An object of 0 also counts as fixed supply and decodes
    // to 0 V and 0 A.
    return PdoData{object, ((object >> 10) & 0x3FF) * 0.05, (object & 0x3FF) * 0.01};
}

SCRegister AdvanceScRegister(SCRegister reg)
{
    // Register 0x2003 does not advance, so a transfer of several objects that reaches it stays on
    // it.
    if (reg == 0x2003)
        return reg;
    SCRegister next = static_cast<SCRegister>(reg + 1);
    // Past 0x31FF the register wraps into the window 0x3000 to 0x31FF: 0x31FF steps to 0x3200,
    // which becomes 0x3000. The loop handles starts further up too: 0x3FFF steps to 0x4000 and
    // comes down to 0x3000 after eight subtractions.
    while (next > 0x31FF)
        next = static_cast<SCRegister>(next - 0x200);
    return next;
}

// Picks the serializer at compile time from the message type, then sends the bytes it produced. A
// new message type needs its own branch here. The message is taken by value because the
// serializers want a mutable pointer. `text` is the exception text if serializing fails, in which
// case nothing is sent.
template <class Message>
KezFirmware::CmdResponse KezDeviceInterface::SendMessage(KezFirmware::KezRequest request, Message message,
                                                         std::string_view text)
{
    std::array<uint8_t, kReplyBufferBytes> bytes;
    KezFirmware::ByteBuffer bb(KezFirmware::ByteBufferMode_Write, bytes.data(), kReplyBufferBytes);
    bool ok = false;
    if constexpr (std::is_same_v<Message, KezFirmware::VSysEnable>)
        ok = KezFirmware::SerializeVSysEnable(&bb, &message);
    else if constexpr (std::is_same_v<Message, KezFirmware::EventEnable>)
        ok = KezFirmware::SerializeEventEnable(&bb, &message);
    else if constexpr (std::is_same_v<Message, KezFirmware::LpmEnable>)
        ok = KezFirmware::SerializeLpmEnable(&bb, &message);
    else if constexpr (std::is_same_v<Message, KezFirmware::SystemMonitorState>)
        ok = KezFirmware::SerializeSystemMonitorState(&bb, &message);
    else if constexpr (std::is_same_v<Message, KezFirmware::FanControlState>)
        ok = KezFirmware::SerializeFanControlState(&bb, &message);
    else if constexpr (std::is_same_v<Message, KezFirmware::HeartbeatDetectionTimer>)
        ok = KezFirmware::SerializeHeartbeatDetectionTimer(&bb, &message);
    else if constexpr (std::is_same_v<Message, KezFirmware::GpioConfigure>)
        ok = KezFirmware::SerializeGpioConfigure(&bb, &message);
    else if constexpr (std::is_same_v<Message, KezFirmware::ScPdProcessingEnable>)
        ok = KezFirmware::SerializeScPdProcessingEnable(&bb, &message);
    else if constexpr (std::is_same_v<Message, KezFirmware::PeekDebugWord>)
        ok = KezFirmware::SerializePeekDebugWord(&bb, &message);
    else if constexpr (std::is_same_v<Message, KezFirmware::PokeDebugWord>)
        ok = KezFirmware::SerializePokeDebugWord(&bb, &message);
    else
        static_assert(sizeof(Message) == 0, "no serializer");
    if (!ok)
        throw KezSerializationError(std::string(text));
    // bb.position is the length actually written, so the unused rest of the buffer is not sent.
    return SendRequest(request, std::span(bytes.data(), bb.position));
}

// Counterpart of SendMessage for replies: the same kind of serializer, given a buffer over the
// reply data, fills the message instead of writing it out. Reply types need their branch here, and
// a reply that does not decode throws with `text`.
template <class Message>
Message KezDeviceInterface::ParseReply(const KezFirmware::CmdResponse& reply, std::string_view text)
{
    Message message;
    KezFirmware::ByteBuffer bb(reply.data, reply.length);
    bool ok = false;
    if constexpr (std::is_same_v<Message, KezFirmware::PredicateResponse>)
        ok = KezFirmware::SerializePredicateResponse(&bb, &message);
    else if constexpr (std::is_same_v<Message, KezFirmware::TemperatureState>)
        ok = KezFirmware::SerializeTemperatureState(&bb, &message);
    else if constexpr (std::is_same_v<Message, KezFirmware::WakeReason>)
        ok = KezFirmware::SerializeWakeReason(&bb, &message);
    else if constexpr (std::is_same_v<Message, KezFirmware::PmicShutdownSource>)
        ok = KezFirmware::SerializePmicShutdownSource(&bb, &message);
    else if constexpr (std::is_same_v<Message, KezFirmware::ScState>)
        ok = KezFirmware::SerializeScState(&bb, &message);
    else if constexpr (std::is_same_v<Message, KezFirmware::PdState>)
        ok = KezFirmware::SerializePdState(&bb, &message);
    else if constexpr (std::is_same_v<Message, KezFirmware::DebugWordValue>)
        ok = KezFirmware::SerializeDebugWordValue(&bb, &message);
    else
        static_assert(sizeof(Message) == 0, "no serializer");
    if (!ok)
        throw KezSerializationError(std::string(text));
    return message;
}

// Returns true for a reply value of exactly 1; EnableEvents below accepts any nonzero value.
bool KezDeviceInterface::EnableVSys(uint8_t mode)
{
    const auto reply =
        SendMessage(KezRequest::EnableVSys, KezFirmware::VSysEnable{mode}, KezFirmware::kSerializeVSysEnableText);
    return ParseReply<KezFirmware::PredicateResponse>(reply, KezFirmware::kSerializePredicateResponseAfterVSysText)
               .value == 1;
}

bool KezDeviceInterface::EnableEvents(uint8_t mode)
{
    const auto reply =
        SendMessage(KezRequest::EnableEvents, KezFirmware::EventEnable{mode}, KezFirmware::kSerializeEventEnableText);
    return ParseReply<KezFirmware::PredicateResponse>(reply, KezFirmware::kSerializePredicateResponseAfterEventText)
               .value != 0;
}

// The reply carries nothing the caller needs, but SendRequest still fetches it, so a firmware
// error surfaces here as FirmwareError.
void KezDeviceInterface::EnableLpm(uint8_t mode)
{
    SendMessage(KezRequest::EnableLpm, KezFirmware::LpmEnable{mode}, KezFirmware::kSerializeLpmEnableText);
}

void KezDeviceInterface::EnableHardwareMonitoring(bool enable)
{
    ZLOG_INFO(Loggers::device, "Enabling hardware monitoring in firmware.");
    // The state sent is 2 for on and 0 for off, not the plain bool. EnableFanControl uses the same
    // two values.
    SendMessage(KezRequest::SetSystemMonitorState,
                KezFirmware::SystemMonitorState{static_cast<uint8_t>(enable ? 2 : 0)},
                KezFirmware::kSerializeSystemMonitorStateText);
}

void KezDeviceInterface::EnableFanControl(bool enable)
{
    ZLOG_INFO(Loggers::device, "Enabling fan control in firmware.");
    SendMessage(KezRequest::SetFanControlState, KezFirmware::FanControlState{static_cast<uint8_t>(enable ? 2 : 0)},
                KezFirmware::kSerializeFanControlStateText);
}

void KezDeviceInterface::EnableGpifStreaming()
{
    // The FPGA side is enabled first, and the firmware is told to stream after that. If the FPGA
    // call throws, the firmware request is not sent.
    mFpga->EnableGpif(5'000'000);
    SendSimple(KezRequest::EnableGpifStreaming);
}

void KezDeviceInterface::SetHeartbeatDetectionTimer(uint32_t milliseconds)
{
    // The first field is fixed at 2; the caller chooses just the time.
    SendMessage(KezRequest::SetHeartbeatDetectionTimer, KezFirmware::HeartbeatDetectionTimer{2, milliseconds},
                KezFirmware::kSerializeHeartbeatDetectionTimerText);
}

void KezDeviceInterface::ConfigureGpio(uint8_t a, uint8_t b)
{
    SendMessage(KezRequest::ConfigureGpio, KezFirmware::MakeGpioConfigure(a, b),
                KezFirmware::kSerializeGpioConfigureText);
}

void KezDeviceInterface::SetEnabledSmartCablePorts(const std::array<bool, 5>& enabled)
{
    uint16_t mask = 0;
    for (size_t port = 0; port < enabled.size(); ++port)
        if (enabled[port])
            mask = static_cast<uint16_t>(mask | (1u << port));
    // Bit n stands for enabled[n]. The complement covers all 16 bits, so bits 5 to 15 are always
    // reported as disabled. With ports 0 and 2 enabled, mask is 0x0005 and disabled is 0xFFFA.
    const auto disabled = static_cast<uint16_t>(~mask);
    ZLOG_INFO(Loggers::device, "Sending ScPdProcessingEnable, enabled=0x{:x}, disabled=0x{:x}", mask, disabled);
    SendMessage(KezRequest::EnableScPdProcessing, KezFirmware::ScPdProcessingEnable{mask, disabled},
                KezFirmware::kSerializeScPdProcessingEnableText);
}

KezTemperatures KezDeviceInterface::GetTemperatureState()
{
    return KezTemperatures::FromState(ParseReply<KezFirmware::TemperatureState>(
        SendSimple(KezRequest::GetTemperatureState), KezFirmware::kSerializeTemperatureStateText));
}

uint32_t KezDeviceInterface::GetWakeReason()
{
    return ParseReply<KezFirmware::WakeReason>(SendSimple(KezRequest::GetWakeReason),
                                               KezFirmware::kSerializeWakeReasonText)
        .reason;
}

std::array<PmicShutdownReason, 2> KezDeviceInterface::GetPmicShutdownSource()
{
    const auto source = ParseReply<KezFirmware::PmicShutdownSource>(SendSimple(KezRequest::GetPmicShutdownSource),
                                                                    KezFirmware::kSerializePmicShutdownSourceText);
    return {ToPmicShutdownSource(source.source0), ToPmicShutdownSource(source.source1)};
}

KezFirmware::ScState KezDeviceInterface::GetScState()
{
    auto state =
        ParseReply<KezFirmware::ScState>(SendSimple(KezRequest::GetScState), KezFirmware::kSerializeScStateText);
    // The firmware numbers its ports differently from the front panel.
    std::swap(state.ports[0], state.ports[3]);
    // Together the two swaps reverse the first four entries: firmware entry 0 ends up at index 3
    // and entry 1 at index 2. Callers must not swap again.
    std::swap(state.ports[1], state.ports[2]);
    return state;
}

// Gives nothing when the supply offers an object that is not of the fixed type. Transport and
// decoding errors throw instead.
std::optional<PdoData> KezDeviceInterface::GetWallPowerPdo()
{
    return ParsePdoData(
        ParseReply<KezFirmware::PdState>(SendSimple(KezRequest::GetPdState), KezFirmware::kSerializePdStateText)
            .powerDataObject);
}

// False covers two cases: a supply that is not fixed, and a fixed one below the requirement. The
// log tells them apart.
bool KezDeviceInterface::WallPowerIsAvailable()
{
    const auto pdo = GetWallPowerPdo();
    if (!pdo)
    {
        ZLOG_CRITICAL(Loggers::kez, "KEZ not plugged into a fixed power supply");
        return false;
    }
    ZLOG_INFO(Loggers::kez, "KEZ power supply: output={}V, max_current: {}A", pdo->voltage, pdo->maxCurrent);
    return pdo->MeetsPowerRequirement();
}

namespace {
// Names may use one byte less than the capacity of the message's name field.
constexpr size_t kMaxDebugWordName = KezFirmware::kDebugWordNameCapacity - 1;

// Runs before any request is built, so a name that is too long reaches neither SetText nor the
// firmware.
void CheckDebugWordName(const std::string& name)
{
    if (name.size() > kMaxDebugWordName)
        throw std::runtime_error(fmt::format("Debug word '{}' is too long (max {})", name, kMaxDebugWordName));
}
}  // namespace

// The name travels in the request and the firmware answers with the value, so this is a full round
// trip for each word read.
uint32_t KezDeviceInterface::GetDebugWord(const std::string& name)
{
    CheckDebugWordName(name);
    KezFirmware::PeekDebugWord command;
    KezFirmware::SetText(command.name, name);
    const auto reply = SendMessage(KezRequest::PeekDebugWord, command, KezFirmware::kSerializePeekDebugWordText);
    const uint32_t value =
        ParseReply<KezFirmware::DebugWordValue>(reply, KezFirmware::kSerializeDebugWordValueText).value;
    ZLOG_INFO(Loggers::device, "Got kez debug word '{}', value {:#X}.", name, value);
    return value;
}

void KezDeviceInterface::SetDebugWord(const std::string& name, uint32_t value)
{
    ZLOG_INFO(Loggers::device, "Setting kez debug word '{}' to {:#X}.", name, value);
    // The log line above comes before this check, so a rejected name is still logged although
    // nothing was sent.
    CheckDebugWordName(name);
    KezFirmware::PokeDebugWord command;
    command.value = value;
    KezFirmware::SetText(command.name, name);
    SendMessage(KezRequest::PokeDebugWord, command, KezFirmware::kSerializePokeDebugWordText);
}

void KezDeviceInterface::ResetAllDebugWords()
{
    ZLOG_INFO(Loggers::device, "Resetting all kez debug words");
    SendSimple(KezRequest::ResetAllDebugWords);
}

// Sets coupling as steady levels on the chip-select expander and attenuators as short relay pulses
// on the AFE expander. Relays are driven for channels that differ from mLastAfe, or for all four
// with force. The call blocks for at least 25 ms on the injected clock, even when no channel needs
// a pulse.
void KezDeviceInterface::ConfigureAfe(const std::array<AfeChannelConfiguration, 4>& configs, bool force)
{
    using Direction = IoExpander_TCA6416A::Direction;
    ZLOG_DEBUG(Loggers::main, "Configuring AFE");
    // Indexed by channel; channels 2 and 3 use pins 14 and 12, out of rising order.
    constexpr std::array<uint8_t, 4> kCouplingPins = {8, 10, 14, 12};
    bool couplingChanged = false;
    for (size_t c = 0; c < 4; ++c)
        couplingChanged = couplingChanged || configs[c].mDcCoupling != mLastAfe[c].mDcCoupling;
    if (couplingChanged)
    {
        // All four levels are refreshed, but only in the coupling entries of mCsValues. The select
        // pins keep their low level, which SpiBracket depends on.
        for (size_t c = 0; c < 4; ++c)
            mCsValues[kCouplingPins[c]] = configs[c].mDcCoupling != 0;
        mChipSelectExpander->SetValues(mCsValues);
    }

    std::array<bool, 16> values;
    // Starts from the idle state: every pin an input with a high level behind it. Channels skipped
    // below keep this state, so their relays are not driven.
    values.fill(true);
    std::array<Direction, 16> directions;
    directions.fill(Direction::Input);
    for (int c = 0; c < 4; ++c)
    {
        const auto& config = configs[static_cast<size_t>(c)];
        const auto& last = mLastAfe[static_cast<size_t>(c)];
        if (!force && config.mAttenuator1 == last.mAttenuator1 && config.mAttenuator2 == last.mAttenuator2)
            continue;
        const bool a1 = config.mAttenuator1 != 0;
        const bool a2 = config.mAttenuator2 != 0;
        // Besides storing the level this makes the pin an output, so pins that are not mentioned
        // stay undriven.
        const auto set = [&](int pin, bool level) {
            values[static_cast<size_t>(pin)] = level;
            directions[static_cast<size_t>(pin)] = Direction::Output;
        };
        set(14 - 4 * c, !a1);
        set(15 - 4 * c, a1);
        if (c == 1)
        {
            // This channel's second relay is wired the other way round.
            set(9, !a2);
            set(8, a2);
        }
        else
        {
            set(12 - 4 * c, !a2);
            set(13 - 4 * c, a2);
        }
    }
    // Guards the pairing above: the two pins of a pair must not both be low. Idle pairs are high
    // on both pins and pass.
    for (size_t pin = 0; pin < 16; pin += 2)
        ZELKOR_ASSERT_AS(values[pin] || values[pin + 1], "values[ pin ] || values[ pin + 1 ]");

    // Levels are loaded before the pins become outputs, so each pin starts driving at its intended
    // level and not at a leftover one.
    mAfeExpander->SetValues(values);
    mAfeExpander->SetDirections(directions);
    // The pulse lasts 20 ms. Afterwards the pins go back to inputs and nothing drives the relays,
    // so each position has to hold by itself.
    mClock.Sleep(20ms);
    directions.fill(Direction::Input);
    // The pins are released before the levels return to high; the other order would drive both
    // pins of a pair high for a moment.
    mAfeExpander->SetDirections(directions);
    values.fill(true);
    mAfeExpander->SetValues(values);
    mClock.Sleep(5ms);
    // Stored last, so if an expander call throws, the old settings remain and the next call sees
    // the difference again.
    mLastAfe = configs;
}

// Reads the whole fixed-size region from offset 0, whatever the length of the metadata in it. The
// decoder works out where the data ends.
std::vector<uint8_t> KezDeviceInterface::ReadAfeMetadataBytes()
{
    std::vector<uint8_t> bytes(kAfeMetadataBytes);
    mEeprom->Read(0, bytes);
    return bytes;
}

namespace {
// Shared by the EEPROM read and the parsing of bytes supplied by a caller. Both therefore report
// bad data the same way, as a MetadataError carrying the result. `consumed` is written on success
// only.
KezAfeMetadata DecodeAfeMetadata(std::span<const uint8_t> bytes, uint32_t* consumed)
{
    KezAfeMetadata metadata;
    // Zeroed up front so that an entry the serializer leaves untouched reads as zeros.
    metadata.afeSettingConstants.fill({0, 0, 0});
    KezFirmware::ByteBuffer bb(bytes.data(), static_cast<uint32_t>(bytes.size()));
    const MetadataResult result = SerializeKezAfeMetadata(&bb, &metadata);
    if (result != MetadataResult::Success)
    {
        ZLOG_WARN(Loggers::kez, "Failed to serialize metadata: {}", result);
        throw MetadataError(result);
    }
    *consumed = bb.position;
    return metadata;
}
}  // namespace

KezAfeMetadata KezDeviceInterface::ReadAfeMetadata()
{
    ZLOG_INFO(Loggers::kez, "Reading AFE Metadata");
    const auto bytes = ReadAfeMetadataBytes();
    uint32_t consumed = 0;
    auto metadata = DecodeAfeMetadata(bytes, &consumed);
    ZLOG_INFO(Loggers::kez, "Metadata is {} bytes", consumed);
    return metadata;
}

// Decodes without touching the device, so it also works for bytes that were read earlier.
KezAfeMetadata KezDeviceInterface::ParseAfeMetadataBytes(std::span<const uint8_t> bytes)
{
    uint32_t consumed = 0;
    return DecodeAfeMetadata(bytes, &consumed);
}

void KezDeviceInterface::WriteAfeMetadata(const KezAfeMetadata& metadata)
{
    ZLOG_INFO(Loggers::kez, "Writing AFE Metadata");
    std::vector<uint8_t> bytes(kAfeMetadataBytes);
    // The serializer takes a mutable pointer, hence the copy of the const argument.
    KezAfeMetadata copy = metadata;
    KezFirmware::ByteBuffer bb(KezFirmware::ByteBufferMode_Write, bytes.data(), kAfeMetadataBytes);
    // Serializing finishes before the EEPROM is touched, so a failure here leaves the stored
    // metadata as it was.
    const MetadataResult result = SerializeKezAfeMetadata(&bb, &copy);
    if (result != MetadataResult::Success)
    {
        ZLOG_WARN(Loggers::kez, "Failed to serialize metadata: {}", result);
        throw MetadataError(result);
    }
    // Writes just the serialized length. Bytes beyond it keep their earlier content, unlike
    // EraseAfeMetadata, which overwrites the full region.
    mEeprom->Write(0, std::span<const uint8_t>(bytes.data(), bb.position));
}

void KezDeviceInterface::EraseAfeMetadata()
{
    ZLOG_INFO(Loggers::kez, "Erasing AFE Metadata");
    const std::vector<uint8_t> bytes(kAfeMetadataBytes, 0xFF);
    mEeprom->Write(0, bytes);
}

void KezDeviceInterface::SetLedColor(uint8_t c0, uint8_t c1, uint8_t c2)
{
    // The first byte is the start register and the colours follow in reverse, so c2 lands in
    // register 2, c1 in 3 and c0 in 4. GetLedColor reverses the order again.
    const std::array<uint8_t, 4> bytes = {0x02, c2, c1, c0};
    mLedI2c(bytes, {});
}

std::array<uint8_t, 3> KezDeviceInterface::GetLedColor()
{
    std::array<uint8_t, 3> registers{};
    // Reads one register per transfer: the write part names the register, the read part returns
    // its single byte.
    for (uint8_t reg = 2; reg <= 4; ++reg)
    {
        const std::array<uint8_t, 1> write = {reg};
        mLedI2c(write, std::span(&registers[reg - 2], 1));
    }
    // Undoes the reversed layout of SetLedColor: register 4 comes back first, so the result is
    // {c0, c1, c2}.
    return {registers[2], registers[1], registers[0]};
}

// --- smart-cable vendor messages ----------------------------------------------------------

KezFirmware::CmdResponse KezDeviceInterface::TransferPdUvdm(const KezFirmware::PdUvdmTransfer& transfer, bool* noAnswer)
{
    if (noAnswer != nullptr)
        *noAnswer = false;
    KezFirmware::PdUvdmTransfer copy = transfer;
    std::array<uint8_t, kReplyBufferBytes> bytes;
    KezFirmware::ByteBuffer bb(KezFirmware::ByteBufferMode_Write, bytes.data(), kReplyBufferBytes);
    if (!KezFirmware::SerializePdUvdmTransfer(&bb, &copy))
        throw KezSerializationError(std::string(KezFirmware::kSerializePdUvdmTransferText));
    KezFirmware::CmdResponse reply = SendRequest(KezRequest::TransferPdUvdm, std::span(bytes.data(), bb.position));
    if (reply.isError != 0)
    {
        if (noAnswer != nullptr)
        {
            *noAnswer = true;
            return reply;
        }
        // SendRequest decoded this same payload successfully before returning it, so it is decoded
        // again here merely to fill the exception.
        KezFirmware::ErrorResponse error;
        KezFirmware::ByteBuffer errorBb(reply.data, reply.length);
        KezFirmware::SerializeErrorResponse(&errorBb, &error);
        throw FirmwareError(error);
    }
    return reply;
}

// Sends whole data objects, so callers pad the data first; an empty span is allowed and sends
// none. The noAnswer pointer is left out, so a "no answer yet" reply throws here.
KezFirmware::CmdResponse KezDeviceInterface::TransferPdUvdmSendMessage(uint8_t port, uint16_t registerWord,
                                                                       bool answerExpected, uint16_t word,
                                                                       std::span<const uint8_t> data)
{
    ZELKOR_ASSERT_AS(data.size_bytes() % KezFirmware::PDO_SIZE == 0, "data.size_bytes() % PDO_SIZE == 0");
    KezFirmware::PdUvdmTransfer transfer;
    transfer.type = KezFirmware::PdUvdmTransferType_SendMessage;
    transfer.pdPortId = port;
    transfer.vendorUse15Bits = registerWord;
    transfer.numPDOs = static_cast<uint8_t>(data.size_bytes() / KezFirmware::PDO_SIZE);
    // Checks the full count, not the narrowed numPDOs, so a large size cannot slip through by
    // wrapping in eight bits. It also has to stay ahead of the memcpy into pdos.
    ZELKOR_ASSERT_AS(data.size_bytes() / KezFirmware::PDO_SIZE <= KezFirmware::ZELKOR_PDUVDMTRANSFER_MAX_NUM_PDOS,
                     "transfer_tx.sendMessage.numPDOs <= ZELKOR_PDUVDMTRANSFER_MAX_NUM_PDOS");
    if (!data.empty())
        std::memcpy(transfer.pdos, data.data(), data.size_bytes());
    transfer.flag = answerExpected ? 1 : 0;
    transfer.word = word;
    return TransferPdUvdm(transfer);
}

// Polls for the answer to an earlier message. Only "no answer yet" is retried; a decoded answer
// with the wrong port, type, length or register throws at once. `out` may already be overwritten
// when that happens, so use it only after a normal return.
KezFirmware::CmdResponse KezDeviceInterface::TransferPdUvdmGetResponse(uint8_t port, uint16_t reg, uint8_t length,
                                                                       KezFirmware::PdUvdmTransfer& out)
{
    ZELKOR_ASSERT_AS(length % KezFirmware::PDO_SIZE == 0, "length % PDO_SIZE == 0");
    const auto fail = [](const std::string& text) {
        ZLOG_ERROR(Loggers::kez, "{}", text);
        throw DeviceError(text);
    };
    // Up to 25 polls with 2 ms after each unanswered one, so about 50 ms of waiting plus the
    // transfers before the timeout error.
    for (int attempt = 0; attempt < 25; ++attempt)
    {
        KezFirmware::PdUvdmTransfer request;
        request.type = KezFirmware::PdUvdmTransferType_GetResponse;
        request.pdPortId = port;
        bool noAnswer = false;
        KezFirmware::CmdResponse reply = TransferPdUvdm(request, &noAnswer);
        if (noAnswer)
        {
            mClock.Sleep(2ms);
            continue;
        }
        KezFirmware::ByteBuffer bb(reply.data, reply.length);
        if (!KezFirmware::SerializePdUvdmTransfer(&bb, &out))
            throw KezSerializationError(std::string(KezFirmware::kSerializePdUvdmTransferText));
        if (out.pdPortId != port)
            fail(fmt::format("PdUvdmGetResponse: Unexpected pdPortId: {} != {}", out.pdPortId, port));
        if (out.type != KezFirmware::PdUvdmTransferType_Response)
            fail(fmt::format("PdUvdmGetResponse: Unexpected type: {} != {}", out.type, 2));
        // length counts bytes and numPDOs counts four-byte objects: a request for 8 bytes must be
        // answered with 2.
        if (out.numPDOs != length / 4)
            fail(fmt::format("PdUvdmGetResponse: Unexpected length: {} != {}", out.numPDOs, length / 4));
        if (out.vendorUse15Bits != reg)
            fail(fmt::format("PdUvdmGetResponse: Unexpected vendorUse15Bits: {} != {}", out.vendorUse15Bits, reg));
        if (out.flag != 0)
            fail(fmt::format("PdUvdmGetResponse: Got unexpected response for type {}", 2));
        return reply;
    }
    fail(fmt::format("PdUvdm timed out waiting for response from port {}", port));
    // Not reached, since fail throws; the compiler cannot see that from the lambda.
    return {};
}

KezFirmware::CmdResponse KezDeviceInterface::TransferPdUvdmRead(uint8_t port, uint16_t reg, uint8_t length,
                                                                KezFirmware::PdUvdmTransfer& out)
{
    // The request carries as many (zero) data objects as the answer should hold: that is how
    // the cable learns how many registers to read.
    const std::array<uint8_t, 4 * KezFirmware::ZELKOR_PDUVDMTRANSFER_MAX_NUM_PDOS> zeros{};
    // The message must go out before polling begins, and the answer is matched against the same
    // port, register and length.
    TransferPdUvdmSendMessage(port, reg, true, 100,
                              std::span<const uint8_t>(zeros.data(), std::min<size_t>(length, zeros.size())));
    return TransferPdUvdmGetResponse(port, reg, length, out);
}

// Splits the read into messages of at most the maximum number of objects. An empty span causes no
// traffic. If a later message fails, the earlier part of `out` has already been filled.
void KezDeviceInterface::SmartCableReadPdUvdm(int port, SCRegister reg, std::span<uint8_t> out)
{
    ZELKOR_ASSERT_AS((reg & ~SC_PD_UVDM_REGISTER_MASK) == 0, "( register_number & ~SC_PD_UVDM_REGISTER_MASK ) == 0");
    size_t done = 0;
    while (done < out.size())
    {
        const size_t remaining = out.size() - done;
        // Rounds up to whole objects: for 10 remaining bytes it asks for 3 objects, or 12 bytes,
        // if the maximum allows that many. The copy below takes 10 and drops the padding.
        const size_t objects = std::min<size_t>((remaining + 3) / 4, KezFirmware::ZELKOR_PDUVDMTRANSFER_MAX_NUM_PDOS);
        KezFirmware::PdUvdmTransfer answer;
        TransferPdUvdmRead(static_cast<uint8_t>(port), reg, static_cast<uint8_t>(4 * objects), answer);
        const size_t count = std::min(remaining, 4 * objects);
        std::memcpy(out.data() + done, answer.pdos, count);
        done += count;
        // Steps once per object instead of adding the count, so the wrap and the register that
        // stays put are honoured at each step.
        for (size_t i = 0; i < objects; ++i)
            reg = AdvanceScRegister(reg);
    }
}

// Each word is one register. The bytes are copied as received, so the words have the host's byte
// order.
void KezDeviceInterface::SmartCableReadPdUvdm(int port, SCRegister reg, std::span<uint32_t> out)
{
    SmartCableReadPdUvdm(port, reg, std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()), out.size_bytes()));
}

// Full objects go first, split like the reads, and a remainder follows as its own message. With 10
// bytes the first 8 travel as 2 objects, if the maximum allows, and the last 2 in a third, padded
// one. No answer is requested, so success means that the firmware accepted the messages.
void KezDeviceInterface::SmartCableWritePdUvdm(int port, SCRegister reg, std::span<const uint8_t> data)
{
    ZELKOR_ASSERT_AS((reg & ~SC_PD_UVDM_REGISTER_MASK) == 0, "( register_number & ~SC_PD_UVDM_REGISTER_MASK ) == 0");
    size_t done = 0;
    while (data.size() - done >= 4)
    {
        const size_t objects =
            std::min<size_t>((data.size() - done) / 4, KezFirmware::ZELKOR_PDUVDMTRANSFER_MAX_NUM_PDOS);
        const auto piece = data.subspan(done, 4 * objects);
        ZLOG_DEBUG(Loggers::kez__sc, "    Writing port={} {} PDOs to register 0x{:#x}: {:02x}", port, objects, reg,
                   fmt::join(piece, " "));
        // Bit 0x4000 marks the message as a write; it lies outside the register mask, so register
        // 0x3000 is sent as 0x7000. The unmarked reg is kept for advancing.
        TransferPdUvdmSendMessage(static_cast<uint8_t>(port), static_cast<uint16_t>(reg | 0x4000), false, 100, piece);
        done += 4 * objects;
        for (size_t i = 0; i < objects; ++i)
            reg = AdvanceScRegister(reg);
    }
    if (done < data.size())
    {
        // Missing bytes are sent as zeros, so a length that is not a multiple of 4 also writes
        // zeros into the rest of the last register.
        std::array<uint8_t, 4> last{};
        std::copy(data.begin() + static_cast<std::ptrdiff_t>(done), data.end(), last.begin());
        TransferPdUvdmSendMessage(static_cast<uint8_t>(port), static_cast<uint16_t>(reg | 0x4000), false, 100, last);
    }
}

void KezDeviceInterface::SmartCableWritePdUvdm(int port, SCRegister reg, std::span<const uint32_t> data)
{
    SmartCableWritePdUvdm(port, reg,
                          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size_bytes()));
}

// --- second command channel ---------------------------------------------------------------

std::string KezDeviceInterface::RequestLastAssertFromCmd2()
{
    // The null test is needed besides HasCmd2, because a simulated instrument holds default
    // endpoints that count as present.
    if (!HasCmd2() || mUsb == nullptr)
    {
        ZLOG_INFO(Loggers::device, "Cmd2 endpoints not available, cannot retrieve latest assert");
        return {};
    }
    const auto command = KezFirmware::EncodeCmd2Command(KezFirmware::KezCmd2Command::SendLastAssert);
    mUsb->BulkWrite(*mCmd2Out, command.data(), command.size(), 1000);
    std::array<uint8_t, 12> header{};
    const uint32_t got = mUsb->BulkRead(*mCmd2In, header.data(), header.size(), 1000);
    if (got < header.size())
    {
        ZLOG_ERROR(Loggers::device, "Last assert message header is short: {} bytes", got);
        return {};
    }
    // Assembles a little-endian word byte by byte, independent of host order and alignment: bytes
    // 00 01 00 00 give 256. The header's first four bytes are not used.
    const auto word = [&](size_t i) {
        return static_cast<uint32_t>(header[i]) | (static_cast<uint32_t>(header[i + 1]) << 8) |
               (static_cast<uint32_t>(header[i + 2]) << 16) | (static_cast<uint32_t>(header[i + 3]) << 24);
    };
    const uint32_t lastLogMs = word(4);
    const uint32_t length = word(8);
    ZLOG_INFO(Loggers::device, "Last assert message: last_log_msg_ms={}, length_bytes={}", lastLogMs, length);
    // The length comes from the device and sizes the allocation below, so it is capped first;
    // exactly 1,048,576 bytes is still accepted.
    if (length > 1'048'576)
    {
        ZLOG_ERROR(Loggers::device, "Last assert message is too long: {} bytes", length);
        return {};
    }
    if (length == 0)
    {
        ZLOG_INFO(Loggers::device, "Assert message is empty");
        return {};
    }
    std::string text(length, '\0');
    uint32_t filled = 0;
    // A bulk read may return less than was asked for, so reading continues at the filled offset
    // until the announced length is reached.
    while (filled < length)
    {
        const uint32_t n =
            mUsb->BulkRead(*mCmd2In, reinterpret_cast<uint8_t*>(text.data()) + filled, length - filled, 1000);
        // A read that returns nothing would otherwise loop for ever.
        if (n == 0)
        {
            ZLOG_WARN(Loggers::device, "Last assert message ended early: {} of {} bytes", filled, length);
            // Cuts off the unfilled zero bytes, so the caller gets the part that arrived.
            text.resize(filled);
            break;
        }
        filled += n;
    }
    return text;
}

// Needs just the OUT endpoint, as no answer is read. Without it, or on a simulated instrument, the
// call does nothing and reports nothing.
void KezDeviceInterface::PutFirmwareIntoFaultState()
{
    if (!mCmd2Out || mUsb == nullptr)
        return;
    const auto command = KezFirmware::EncodeCmd2Command(KezFirmware::KezCmd2Command::EnterFaultState);
    mUsb->BulkWrite(*mCmd2Out, command.data(), command.size(), 1000);
}

}  // namespace Zelkor
