#pragma once
// An emulated two-FPGA legacy device with its board, opened on the emulated bus, for tests.
// For its life it sets ZELKOR_USB_BACKEND=emulated (placeholder images go only to emulated
// devices) and clears the variables that would change the bring-up.
//
//     EmulatedTwoFpgaFixture f(DeviceType::PeltoQor16, 4);   // board revision 4.0 in the EEPROM
//     PeltoQorvan16Device model(injector, f.host, false);
//     f.board->AdcWrites();

#include "pelto_interface/emulated/EmulatedTwoFpgaBoard.h"
#include "pelto_interface/testing/EmulatedLegacyFixture.h"

#include "zelkor_base/testing/ScopedEnvironment.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace Zelkor::Testing {

inline EmulatedLegacyOptions TwoFpgaOptions(DeviceType type, bool superSpeed, uint64_t deviceId,
                                            std::vector<EmulatedLegacyFault> faults)
{
    EmulatedLegacyOptions options = LegacyOptions(type, deviceId, std::move(faults));
    options.superSpeed = superSpeed;
    return options;
}

struct EmulatedTwoFpgaFixture
{
    // Placeholder images are only sent to emulated devices.
    ScopedEnvironment emulated{"ZELKOR_USB_BACKEND", "emulated"};
    ScopedEnvironment noFolder{"ZELKOR_FIRMWARE_DIR", std::nullopt};
    ScopedEnvironment noOverride{"ZELKOR_REVISION_OVERRIDE", std::nullopt};
    ScopedEnvironment noPrototype{"ZELKOR_ENABLE_PROTOTYPE", std::nullopt};
    EmulatedLegacyFixture legacy;
    std::shared_ptr<EmulatedLegacyDevice> device;
    std::shared_ptr<LinuxUsbDevice> host;
    std::shared_ptr<EmulatedTwoFpgaBoard> board;

    // major < 0: a blank EEPROM (no "REV").
    explicit EmulatedTwoFpgaFixture(DeviceType type, int major = 0, uint8_t minor = 0, bool superSpeed = false,
                                    uint64_t deviceId = 0x2F, std::vector<EmulatedLegacyFault> faults = {})
        : legacy(TwoFpgaOptions(type, superSpeed, deviceId, std::move(faults))), device(legacy.device),
          host(legacy.host), board(EmulatedTwoFpgaBoard::Attach(*legacy.device))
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

}  // namespace Zelkor::Testing
