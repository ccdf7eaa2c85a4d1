#pragma once
// Messages of the device mailbox. Every change of the device after construction runs as one of
// them, one at a time, on the mailbox thread; the event streams, the periodic tasks, the
// instruments and the public entry points only post them.

#include "kez_device/KezDeviceStatus.h"
#include "kez_device/protocol/KezMetadata.h"

#include "usb_device/UsbDevice.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

namespace Zelkor {

// One firmware event of the interrupt endpoint (any kind but -1, the log lines): the parsed
// header and the payload, sharing the read's buffer.
struct FirmwareInterruptMessage
{
    uint8_t type = 0;
    uint8_t thread = 0;
    int16_t kind = 0;
    uint32_t parameter = 0;
    UsbDevice::Buffer buffer;
    std::span<const uint8_t> payload;
};
struct InitializeMessage
{
};
struct PollForInstrumentsMessage
{
};
struct HeartbeatMessage
{
};
struct PollWallPowerMessage
{
};
struct InstrumentErrorEventMessage
{
    uint8_t id = 0;
    int code = 0;
    std::string message;
};
// The handler's outcome, handed back as a value: an exception travelling through the
// future's shared state would be released by the mailbox thread while the caller reads it.
struct FakeInstrumentResult
{
    uint8_t id = 0;
    std::optional<std::string> error;
};
struct AddFakeInstrumentMessage
{
    uint8_t index = 0;
    KezInstrumentType type = KezInstrumentType::DigitalProbe;
    std::shared_ptr<FakeInstrumentResult> result;
};
struct RemoveFakeInstrumentMessage
{
    uint8_t id = 0;
    std::shared_ptr<FakeInstrumentResult> result;
};
// An error found on another thread; its handler enters the error state with its text, which
// is what the device's users (the recorder's result) get to read of it.
struct StateMessage
{
    KezErrorState::KezStateError error;
    std::string message;
};
struct StartFirmwareUpdateMessage
{
};
using KezMailMessage =
    std::variant<FirmwareInterruptMessage, InitializeMessage, PollForInstrumentsMessage, HeartbeatMessage,
                 PollWallPowerMessage, InstrumentErrorEventMessage, AddFakeInstrumentMessage,
                 RemoveFakeInstrumentMessage, StateMessage, StartFirmwareUpdateMessage>;

}  // namespace Zelkor
