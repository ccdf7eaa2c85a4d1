#pragma once
// Which DeviceType a USB device is, told by its vendor and product id. One table holds
// several ids per type: a controller running its boot loader shows another id than the same
// controller running its program, and both must be recognised.
//
// The built-in ids are placeholders (the emulated devices use them); real ids are set
// through ZELKOR_USB_IDS, read once per process:
//
//     ZELKOR_USB_IDS="Kez=04d2:0100,04d2:0101; Pelto 8+=abcd:0008"
//
// Entries are separated by ';'. "<type>=<ids>" replaces the type's ids (an empty list leaves
// the type unrecognised), "<type>+=<ids>" adds to them. A type is named by its enumerator
// name (PeltoQor8) or its display name (Pelto Qor 8). An id is "<vendor>:<product>", each 1
// to 4 hexadecimal digits with an optional 0x. Blanks around names and ids are ignored. An
// id given in the variable belongs to that type alone: it is taken from any other type's
// built-in list; giving one id to two types in the variable is an error.

#include "devices_manager/UsbConfigurationError.h"

#include "base_device/DeviceModels.h"

#include "zelkor_base/DeviceType.h"

#include <cstdint>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

namespace Zelkor {

// The USB device types, read from the model table (base_device/DeviceModels.h).
// Every type with a row, in the enumerator's scan order (the rows' usbScanOrder).
const std::vector<DeviceType>& UsbScanOrder();
// Every type with a row, in the order of the DeviceType values.
const std::vector<DeviceType>& UsbDeviceTypes();
// The legacy logic analyzers: the rows of the family LegacyLogicAnalyzer.
const std::set<DeviceType>& LegacyUsbDeviceTypes();
bool IsLegacyUsbDeviceType(DeviceType type);

class UsbIdTable
{
public:
    // The built-in placeholder ids of the rows, in scan order.
    static UsbIdTable BuiltIn();
    // `text` in the ZELKOR_USB_IDS syntax applied to `base`; UsbConfigurationError naming the
    // offending piece when it is malformed.
    static UsbIdTable Parse(std::string_view text, UsbIdTable base = BuiltIn());
    // The built-in ids with ZELKOR_USB_IDS applied when it is set.
    static UsbIdTable FromEnvironment();

    // The ids of a type, first the one the type's own program shows.
    const std::vector<UsbId>& IdsOf(DeviceType type) const;
    // The type that lists the id, if any.
    std::optional<DeviceType> TypeOf(uint16_t vendorId, uint16_t productId) const;

private:
    std::vector<std::pair<DeviceType, std::vector<UsbId>>> mEntries;  // in scan order
};

// The process-wide table (UsbIdTable::FromEnvironment, built at the first successful call).
const UsbIdTable& GetUsbIdTable();

// The packed first id of the type in the process-wide table; std::out_of_range for a type
// without ids.
uint32_t GetUsbIdForDeviceType(DeviceType type);
std::optional<DeviceType> DeviceTypeFromUsbIds(uint16_t vendorId, uint16_t productId);

}  // namespace Zelkor
