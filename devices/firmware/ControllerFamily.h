#pragma once
// Which kind of USB controller a device type carries, and so which program format and
// download it takes: Intel-HEX records into the 8051-based controller, held in reset
// meanwhile; or boot-image sections in pieces, followed by a jump to the entry address.

#include "zelkor_base/DeviceType.h"

#include <string_view>

namespace Zelkor {

// PeltoQor8, PeltoQor16 and Kez take boot images; every other type is served as an
// 8051-based controller.
constexpr bool IsFx3DeviceType(DeviceType type)
{
    return type == DeviceType::PeltoQor8 || type == DeviceType::PeltoQor16 || type == DeviceType::Kez;
}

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
