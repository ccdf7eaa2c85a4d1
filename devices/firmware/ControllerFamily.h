#pragma once
// The two kinds of USB controller (ControllerFamily, the model's row in
// base_device/DeviceModels.h) take their programs differently: Intel-HEX records into the
// 8051-based controller (Fx2), held in reset meanwhile; or boot-image sections in pieces,
// followed by a jump to the entry address (Fx3).

#include "base_device/DeviceModels.h"

#include <cstdint>

namespace Zelkor {

// Requests of the controllers' ROM boot loaders (vendor, device, host to device unless said).
namespace BootLoaderProtocol {
constexpr uint8_t kFirmwareLoadRequest = 0xA0;  // value: address bits 0..15, index: bits 16..31
constexpr uint32_t kMaxPieceBytes = 4096;       // largest data stage of one boot-image piece
constexpr uint32_t kTimeoutMs = 200;            // every transfer of a download
// The 8051-based controller's registers written around a download.
constexpr uint16_t kCpuControlRegister = 0xE600;  // 1 holds the CPU in reset, 0 releases it
constexpr uint16_t kUsbControlRegister = 0xE680;  // 0 written before the release
}  // namespace BootLoaderProtocol

}  // namespace Zelkor
