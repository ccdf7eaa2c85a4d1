#pragma once
// The JSON model of the board maintenance commands: the fx3 argument and result types, and
// the smart-cable maintenance types (ports, registers, firmware images, status).
//
//     {"entireFlash": true}                              Fx3ClearFlashArgs
//     {"verify": true, "timeout": 500}                   Fx3WallPdoArgs (milliseconds)
//     {"speed": "USB_SUPER_SPEED"}                       Fx3GetUsbSpeed
//     {"smartCables": [null, null, {...}, null, null]}   SmartCableStatusList (five ports)
//
// Every member is required unless it is an optional; uint8 and uint16 members travel as
// unsigned 32-bit numbers and are cut to their width on reading; enumerations travel as
// names. A failed read throws std::runtime_error at the first bad member.

#include "firmware/FirmwareImage.h"
#include "kez_device/protocol/KezMetadata.h"
#include "usb_device/UsbEndpoint.h"
#include "zelkor_base/Enum.h"
#include "zelkor_base/Serialization.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Zelkor {

ZELKOR_ENUM_TYPED(SmartCableOrientation, uint8_t, CC1 = 1, CC2 = 2, NoOrientation = 0)

// The smart-cable board record: "/metadataVersion" and "/boardRevision" by name, the two
// part numbers and "/boardId" as numbers (read back without a check against the tables).
void Serialize(KezLaSmartCableMetadata& self, SerializeData& data);

struct Fx3ClearFlashArgs
{
    bool entireFlash = false;
    static void Serialize(Fx3ClearFlashArgs& self, SerializeData& data);
};

struct Fx3LpmArgs
{
    bool enable = false;
    static void Serialize(Fx3LpmArgs& self, SerializeData& data);
};

struct Fx3VsysArgs
{
    std::string action;  // the word the user gave; the log line repeats it
    bool actionIsEnable = false;
    static void Serialize(Fx3VsysArgs& self, SerializeData& data);
};

struct Fx3WallPdoArgs
{
    bool verify = false;
    int32_t timeout = 0;  // milliseconds
    static void Serialize(Fx3WallPdoArgs& self, SerializeData& data);
};

struct Fx3GetUsbSpeed
{
    UsbSpeed speed = UsbSpeed::USB_FULL_SPEED;
    static void Serialize(Fx3GetUsbSpeed& self, SerializeData& data);
};

struct RgbColorArgs
{
    uint8_t red = 0;
    uint8_t green = 0;
    uint8_t blue = 0;
    static void Serialize(RgbColorArgs& self, SerializeData& data);
};

struct SmartCableFileArgs
{
    int32_t smartCablePort = 0;
    std::string filepath;
    static void Serialize(SmartCableFileArgs& self, SerializeData& data);
};

struct SmartCablePageArgs
{
    int32_t smartCablePort = 0;
    uint32_t page = 0;
    static void Serialize(SmartCablePageArgs& self, SerializeData& data);
};

struct FilepathArgs
{
    std::string filepath;
    static void Serialize(FilepathArgs& self, SerializeData& data);
};

struct SmartMcuImageInfo
{
    SmartMcuImageDescriptor descriptor;
    static void Serialize(SmartMcuImageInfo& self, SerializeData& data);
};

struct SmartCablePortArgs
{
    int32_t smartCablePort = 0;
    static void Serialize(SmartCablePortArgs& self, SerializeData& data);
};

struct SmartCableRegisterArgs
{
    int32_t smartCablePort = 0;
    uint16_t registerAddress = 0;
    static void Serialize(SmartCableRegisterArgs& self, SerializeData& data);
};

struct SmartCableRegisterWriteArgs
{
    int32_t smartCablePort = 0;
    uint16_t registerAddress = 0;
    uint32_t value = 0;
    static void Serialize(SmartCableRegisterWriteArgs& self, SerializeData& data);
};

struct FastArgs
{
    bool fast = false;
    static void Serialize(FastArgs& self, SerializeData& data);
};

struct SmartCableStatus
{
    bool connected = false;
    bool pdProcessingEnabled = false;
    SmartCableOrientation orientation = SmartCableOrientation::NoOrientation;
    int32_t plugCount = 0;
    uint16_t vid = 0;
    uint16_t pid = 0;
    uint16_t bcdDevice = 0;
    uint16_t hwVersion = 0;
    uint16_t fwVersion = 0;
    std::optional<std::string> smartCableType;
    std::optional<std::string> metadataError;
    std::optional<KezLaSmartCableMetadata> metadata;
    static void Serialize(SmartCableStatus& self, SerializeData& data);
};

struct SmartCableStatusList
{
    std::array<std::optional<SmartCableStatus>, 5> smartCables;
    static void Serialize(SmartCableStatusList& self, SerializeData& data);
};

struct EnabledPortsArgs
{
    std::vector<int32_t> enabledPorts;
    static void Serialize(EnabledPortsArgs& self, SerializeData& data);
};

struct SmartCableFirmwareArgs
{
    int32_t smartCablePort = 0;
    std::string filepath;
    bool doNotEnableFieldImage = false;
    static void Serialize(SmartCableFirmwareArgs& self, SerializeData& data);
};

struct SmartCableRegisterWriteWordsArgs
{
    int32_t smartCablePort = 0;
    uint16_t registerAddress = 0;
    std::vector<uint32_t> values;
    static void Serialize(SmartCableRegisterWriteWordsArgs& self, SerializeData& data);
};

}  // namespace Zelkor
