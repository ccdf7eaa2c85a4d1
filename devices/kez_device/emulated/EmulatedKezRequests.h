#pragma once
// The numbers the emulated firmware answers to, as the wire carries them: the bRequest of a
// vendor control transfer, and the command code (little-endian u32 and one byte 0) of the
// second command channel on bulk OUT 0x03. FetchReply (device to host) hands over the reply
// staged by the request before it; HardReset resets the controller and stages nothing.

#include "zelkor_base/Enum.h"

#include <cstdint>

namespace Zelkor {

ZELKOR_ENUM_TYPED(EmulatedKezRequest, uint8_t, FetchReply = 1, GetScState = 2, EnableScPdProcessing = 3,
                  SetHeartbeatDetectionTimer = 5, SetSystemMonitorState = 16, GetTemperatureState = 17,
                  SetFanControlState = 32, ConfigureGpio = 193, TransferPdUvdm = 213, StartFpgaProgramming = 214,
                  FinishFpgaProgramming = 215, FpgaBitstreamSent = 216, TransferI2c = 217, EnableGpifStreaming = 218,
                  TransferSpiFlash = 221, GetVersion = 222, HardReset = 0xE0, EnableVSys = 226, GetPdState = 227,
                  EnableEvents = 228, GetWakeReason = 231, GetPmicShutdownSource = 232, EnableLpm = 233,
                  PeekDebugWord = 234, PokeDebugWord = 235, ResetAllDebugWords = 236)

ZELKOR_ENUM_TYPED(EmulatedKezCmd2Command, uint32_t, SendLastAssert = 2, EnterFaultState = 7)

}  // namespace Zelkor
