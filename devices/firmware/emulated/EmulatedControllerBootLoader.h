#pragma once
// The boot loader of a device type's controller, for emulated devices that start without
// their program: the family's loader (EmulatedImageBootLoader for PeltoQor8, PeltoQor16
// and Kez, EmulatedHexBootLoader for the others) expecting the type's program as
// LoadControllerProgram gives it, the placeholder unless ZELKOR_FIRMWARE_DIR names a folder.

#include "firmware/emulated/EmulatedBootLoader.h"

#include "zelkor_base/DeviceType.h"

namespace Zelkor {

// The type must have a program (assertion "firmware not available for device"); a program
// file that cannot be read or parsed throws as LoadControllerProgram and its parser do.
std::shared_ptr<EmulatedBootLoader> PlugEmulatedBootLoader(std::shared_ptr<EmulatedUsbBus> bus, DeviceType type,
                                                           EmulatedBootLoaderConfig config);

}  // namespace Zelkor
