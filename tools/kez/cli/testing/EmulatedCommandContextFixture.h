#pragma once
// The emulated instruments behind the command context, as the commands' tests meet them. For
// its life the fixture chooses the emulated backend, plugs the instruments `devices` names on
// the process-wide emulated bus (ZELKOR_EMULATED_DEVICES syntax, "none" for an empty bus) and
// opens the command context in front of them:
//
//     EmulatedCommandContextFixture bench("kez:program-in-flash", CliContextOptions{2000, 2000});
//     KezDevice& kez = CliCommandContext::Get().GetKezDevice();
//
// Without context options it only plugs the instruments, for code under test that searches
// the bus itself. At the end it closes the context, then unplugs every instrument: only
// released, an instrument stays listed on the process-wide bus, and the next test's search
// would find a device that no longer answers.

#include "kez/cli/CliCommandContext.h"

#include "kez_device/emulated/EmulatedKezInstrument.h"
#include "kez_device/emulated/EmulatedKezScenarios.h"
#include "usb_device/EmulatedUsbBus.h"
#include "zelkor_base/testing/ScopedEnvironment.h"

#include <memory>
#include <optional>
#include <vector>

namespace Zelkor::Testing {

class EmulatedCommandContextFixture
{
public:
    EmulatedCommandContextFixture(const char* devices, std::optional<Cli::CliContextOptions> context)
        : mDevices("ZELKOR_EMULATED_DEVICES", devices),
          mInstruments(PlugEmulatedDevicesFromEnvironment(EmulatedUsbBus::Instance())), mHasContext(context.has_value())
    {
        if (!context)
            return;
        try
        {
            Cli::CliCommandContext::Init(*context);
        }
        catch (...)
        {
            Unplug();
            throw;
        }
    }
    ~EmulatedCommandContextFixture()
    {
        if (mHasContext)
            Cli::CliCommandContext::Destroy();
        Unplug();
    }
    EmulatedCommandContextFixture(const EmulatedCommandContextFixture&) = delete;
    EmulatedCommandContextFixture& operator=(const EmulatedCommandContextFixture&) = delete;

    const std::vector<std::shared_ptr<EmulatedKezInstrument>>& Instruments() const { return mInstruments; }

private:
    void Unplug()
    {
        for (const auto& instrument : mInstruments)
            instrument->Unplug();
    }

    ScopedEnvironment mBackend{"ZELKOR_USB_BACKEND", "emulated"};
    ScopedEnvironment mDevices;
    std::vector<std::shared_ptr<EmulatedKezInstrument>> mInstruments;
    bool mHasContext;
};

}  // namespace Zelkor::Testing
