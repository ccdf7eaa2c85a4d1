#pragma once
// The pure pieces of the firmware events and the firmware update, apart from the device:
//
// - the event kinds the interrupt endpoint carries and the wall-power conditions of the
//   wall-power event (parameter bits 11..8; bits 7..0 count the firmware's events);
// - the progress of a firmware update as the device status carries it (a double in the
//   pending status's 8-byte payload) and the filter that passes a progress value on only when
//   it moved by more than 0.01, so that a flash write of thousands of pages does not flood
//   the device state with transitions.

#include "zelkor_base/Enum.h"

#include <array>
#include <cstdint>
#include <optional>

namespace Zelkor {

namespace KezFirmwareEventKind {
constexpr int16_t kLogLine = -1;  // never reaches the mailbox
constexpr int16_t kWallPower = 1;
constexpr int16_t kSmartCablePlugged = 3;
constexpr int16_t kSmartCableUnplugged = 4;
}  // namespace KezFirmwareEventKind

ZELKOR_ENUM_TYPED(KezWallPowerCondition, uint32_t, Unplugged = 0x400, PluggedBeforeContract = 0x500,
                  PluggedInsufficient = 0x600, ContractEstablished = 0x700, VoltageDetected = 0x800)

// The condition of a wall-power event; empty for a value the firmware does not define.
std::optional<KezWallPowerCondition> WallPowerConditionOf(uint32_t parameter);
// The firmware's event count of a wall-power event.
constexpr uint32_t WallPowerEventCount(uint32_t parameter) { return parameter & 0xFF; }
// The port of a smart-cable plug event (checked against the port count by the caller).
constexpr uint32_t SmartCableEventPort(uint32_t parameter) { return parameter & 0xFF; }

// The payload of the pending status KezUpdatingFirmware: the progress, a double in [0, 1].
std::array<uint8_t, 8> FirmwareUpdateProgressPayload(double progress);
double FirmwareUpdateProgressOf(const std::array<uint8_t, 8>& payload);

// Passes a progress value when it exceeds the last one passed by more than 0.01.
class KezFirmwareUpdateProgress
{
public:
    bool Pass(double progress)
    {
        if (progress - mLast <= 0.01)
            return false;
        mLast = progress;
        return true;
    }
    void Reset() { mLast = 0; }
    double Last() const { return mLast; }

private:
    double mLast = 0;
};

}  // namespace Zelkor
