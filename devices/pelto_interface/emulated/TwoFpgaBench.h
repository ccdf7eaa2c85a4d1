#pragma once
// An emulated two-FPGA legacy device with its board, opened on the emulated bus, for tests:
//
//     TwoFpgaBench bench(DeviceType::PeltoQor16, 4);   // board revision 4.0 in the EEPROM
//     PeltoQorvan16Device model(injector, bench.host, false);
//     bench.board->AdcWrites();

#include "pelto_interface/emulated/EmulatedTwoFpgaBoard.h"
#include "pelto_interface/emulated/LegacyBench.h"

#include "zelkor_base/testing/ScopedEnvironment.h"

#include <array>
#include <optional>

namespace Zelkor {

inline EmulatedLegacyOptions TwoFpgaOptions(DeviceType type, bool superSpeed, uint64_t deviceId,
                                            std::vector<EmulatedLegacyFault> faults)
{
    EmulatedLegacyOptions options = LegacyOptions(type, deviceId, std::move(faults));
    options.superSpeed = superSpeed;
    return options;
}

struct TwoFpgaBench
{
    // Placeholder images are only sent to emulated devices.
    Testing::ScopedEnvironment emulated{"ZELKOR_USB_BACKEND", "emulated"};
    Testing::ScopedEnvironment noFolder{"ZELKOR_FIRMWARE_DIR", std::nullopt};
    Testing::ScopedEnvironment noOverride{"ZELKOR_REVISION_OVERRIDE", std::nullopt};
    Testing::ScopedEnvironment noPrototype{"ZELKOR_ENABLE_PROTOTYPE", std::nullopt};
    LegacyBench bench;
    std::shared_ptr<EmulatedLegacyDevice> device;
    std::shared_ptr<LinuxUsbDevice> host;
    std::shared_ptr<EmulatedTwoFpgaBoard> board;

    // major < 0: a blank EEPROM (no "REV").
    explicit TwoFpgaBench(DeviceType type, int major = 0, uint8_t minor = 0, bool superSpeed = false,
                          uint64_t deviceId = 0x2F, std::vector<EmulatedLegacyFault> faults = {})
        : bench(TwoFpgaOptions(type, superSpeed, deviceId, std::move(faults))), device(bench.device), host(bench.host),
          board(EmulatedTwoFpgaBoard::Attach(*bench.device))
    {
        if (major >= 0)
            SetRevision(static_cast<uint8_t>(major), minor);
    }

    void SetRevision(uint8_t major, uint8_t minor)
    {
        const std::array<uint8_t, 6> bytes = {'R', 'E', 'V', major, '.', minor};
        device->SetEeprom(32, bytes);
    }
};

}  // namespace Zelkor
