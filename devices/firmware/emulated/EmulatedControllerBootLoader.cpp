/*
 * Builds the boot loader that fits a device type: loads the type's program, parses it in the
 * format of its controller family, and hands the parsed image to that family's loader as the one
 * to expect.
 */
#include "firmware/emulated/EmulatedControllerBootLoader.h"

#include "firmware/ControllerFamily.h"
#include "firmware/ControllerPrograms.h"
#include "firmware/emulated/EmulatedHexBootLoader.h"
#include "firmware/emulated/EmulatedImageBootLoader.h"

#include <string_view>

namespace Zelkor {

std::shared_ptr<EmulatedBootLoader> PlugEmulatedBootLoader(std::shared_ptr<EmulatedUsbBus> bus, DeviceType type,
                                                           EmulatedBootLoaderConfig config)
{
    const ControllerProgram program = LoadControllerProgram(type);
    const std::vector<uint8_t>& bytes = *program.bytes;
    // The loaders copy what they expect, so the program's bytes need not outlive this call.
    if (ControllerOf(type) == ControllerFamily::Fx3)
        return EmulatedImageBootLoader::Plug(std::move(bus), std::move(config), ParseFirmwareImage(bytes));
    // HEX is text, so the bytes are viewed as characters in place; program keeps them alive until
    // the loader is built.
    return EmulatedHexBootLoader::Plug(
        std::move(bus), std::move(config),
        ParseIHexFirmwareImage(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
}

}  // namespace Zelkor
