#pragma once
// The numbers the firmware answers to, by what each asks of it.
//
// KezRequest is the bRequest of a vendor control transfer on the command channel. Every
// request but two is sent host to device with its payload and answered by the reply stage
// (FetchReply, device to host); HardReset has no reply and resets the controller, which
// leaves the bus. Payload and reply of each (FirmwareMessages.h):
//   GetScState                   none                  -> ScState
//   EnableScPdProcessing         ScPdProcessingEnable  -> not read
//   SetHeartbeatDetectionTimer   HeartbeatDetectionTimer (the watchdog that expects the host)
//   SetSystemMonitorState        SystemMonitorState    -> not read
//   GetTemperatureState          none                  -> TemperatureState
//   SetFanControlState           FanControlState       -> not read
//   ConfigureGpio                GpioConfigure         -> not read
//   TransferPdUvdm               PdUvdmTransfer        -> PdUvdmTransfer, or "no answer yet"
//   StartFpgaProgramming         none; the bitstream follows on bulk OUT 0x01
//   FinishFpgaProgramming        none; the last step, after FpgaBitstreamSent
//   FpgaBitstreamSent            none; the whole bitstream has been written
//   TransferI2c                  I2cTransfer           -> the bytes read
//   EnableGpifStreaming          none; the controller starts feeding bulk IN 0x82
//   TransferSpiFlash             SpiFlashTransfer      -> the bytes received
//   GetVersion                   none                  -> Version
//   EnableVSys                   VSysEnable            -> PredicateResponse
//   GetPdState                   none                  -> PdState (the wall supply)
//   EnableEvents                 EventEnable           -> PredicateResponse
//   GetWakeReason                none                  -> WakeReason
//   GetPmicShutdownSource        none                  -> PmicShutdownSource
//   EnableLpm                    LpmEnable             -> not read
//   PeekDebugWord                PeekDebugWord         -> DebugWordValue
//   PokeDebugWord                PokeDebugWord         -> not read
//   ResetAllDebugWords           none                  -> not read
//
// KezCmd2Command is the code of the second command channel (bulk OUT 0x03, replies on bulk
// IN 0x83): five bytes, the code as a little-endian u32, then one byte 0.

#include "zelkor_base/Enum.h"

#include <array>
#include <cstdint>

namespace Zelkor::KezFirmware {

ZELKOR_ENUM_TYPED(KezRequest, uint8_t, FetchReply = 1, GetScState = 2, EnableScPdProcessing = 3,
                  SetHeartbeatDetectionTimer = 5, SetSystemMonitorState = 16, GetTemperatureState = 17,
                  SetFanControlState = 32, ConfigureGpio = 193, TransferPdUvdm = 213, StartFpgaProgramming = 214,
                  FinishFpgaProgramming = 215, FpgaBitstreamSent = 216, TransferI2c = 217, EnableGpifStreaming = 218,
                  TransferSpiFlash = 221, GetVersion = 222, HardReset = 0xE0, EnableVSys = 226, GetPdState = 227,
                  EnableEvents = 228, GetWakeReason = 231, GetPmicShutdownSource = 232, EnableLpm = 233,
                  PeekDebugWord = 234, PokeDebugWord = 235, ResetAllDebugWords = 236)

// SendLastAssert answers with three u32 (unused, last_log_msg_ms, length) and the text.
ZELKOR_ENUM_TYPED(KezCmd2Command, uint32_t, SendLastAssert = 2, EnterFaultState = 7)

constexpr uint8_t RequestId(KezRequest request) { return static_cast<uint8_t>(request); }

constexpr std::array<uint8_t, 5> EncodeCmd2Command(KezCmd2Command command)
{
    const auto code = static_cast<uint32_t>(command);
    return {static_cast<uint8_t>(code), static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code >> 16),
            static_cast<uint8_t>(code >> 24), 0};
}

}  // namespace Zelkor::KezFirmware
