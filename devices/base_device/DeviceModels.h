#pragma once
// What the host knows of each kind of instrument, one row per DeviceType (Unknown has none).
// The USB ids and the enumerator, the USB layer, the controller programs and their download,
// the legacy settings and device base, the two-FPGA models' shared code and the connection
// handlers read a model's facts here, so that they stand together: a new model is a row, its
// folder and its class in the connection handlers. (The emulated devices keep their own copy.)

#include "zelkor_base/DeviceType.h"
#include "zelkor_base/Enum.h"

#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

namespace Zelkor {

// How the device manager brings a connected device up: as one of the legacy logic-analyzer
// models, or through the registered KEZ device factory.
ZELKOR_ENUM(DeviceFamily, LegacyLogicAnalyzer = 0, Kez = 1)

// Which sample-rate options a legacy model's settings offer (DeviceSettings).
ZELKOR_ENUM(PerformanceInterfaceType, DigitalOnly = 0, AnalogBasic = 1, AnalogAdvanced = 2)

// The USB controller a model carries. It decides the program's format and download, the
// speed the model is built for, and on the legacy models the program's endpoints and the FPGA
// configuration commands.
// - Fx2: 8051-based, high speed; Intel-HEX records, loaded while its CPU is held in reset;
//   the legacy programs offer four endpoints, a stream-write OUT among them.
// - Fx3: super-speed capable; boot-image sections, then a jump to the entry address; the
//   legacy program offers three endpoints and acknowledges FPGA configuration packets.
ZELKOR_ENUM(ControllerFamily, Fx2 = 0, Fx3 = 1)

// A USB vendor and product id.
struct UsbId
{
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    // The packed form: product id in the high 16 bits, vendor id in the low 16 bits.
    constexpr uint32_t Packed() const { return (uint32_t{productId} << 16) | vendorId; }
    bool operator==(const UsbId&) const = default;
};

// The layouts of the maker's controller programs (see firmware/PlaceholderFirmware.h).
struct BootImageSectionLayout
{
    uint32_t address = 0;
    uint32_t size = 0;  // bytes, a multiple of 4
};

struct BootImageLayout
{
    std::vector<BootImageSectionLayout> sections;
    uint32_t entryAddress = 0;
};

// Data records at consecutive addresses from 0x0000, then the end record ":00000001FF";
// records hold dataBytes / dataRecords bytes, the first dataBytes % dataRecords one more.
struct HexImageLayout
{
    uint32_t dataRecords = 0;
    uint32_t maxRecordBytes = 0;
    uint32_t dataBytes = 0;
    bool finalLineFeed = false;  // whether the end record ends with a line feed
};

using ControllerImageLayout = std::variant<BootImageLayout, HexImageLayout>;

// The FPGA configuration image of a two-FPGA model for one major board revision.
struct FpgaImageRow
{
    uint32_t major;
    uint32_t fileMajor;  // the major whose image is shared
    uint64_t size;
    // A prototype board: served only while ZELKOR_ENABLE_PROTOTYPE is set.
    bool prototype = false;
};

// The HMCAD1100 converter's default output settings on a board.
struct Hmcad1100Defaults
{
    uint32_t drive;        // each nibble of converter register 0x11
    uint32_t termination;  // each nibble of converter register 0x12
    uint32_t reg56;        // converter register 0x56
};

// What the shared code of the two-FPGA models needs to know of a model's board.
struct TwoFpgaBoard
{
    // The images by major revision (a missing major has none).
    std::span<const FpgaImageRow> imagesByRevision;
    // The fraction at which the FPGA configuration's reported progress starts.
    double configurationProgressStart;
    Hmcad1100Defaults hmcad1100;
    // Converters behind the inputs; only a board with two has a second bitslip flag to heed.
    uint32_t adcCount;
};

struct DeviceModel
{
    DeviceType type;
    DeviceFamily family;
    ControllerFamily controller;
    // Bits per word on the controller's data bus (GPIF), the word of the data stream.
    uint32_t gpifBitWidth;
    // A legacy model's options; nothing for KEZ.
    std::optional<PerformanceInterfaceType> performanceInterface;
    // The maker's controller program: 8051 HEX records or FX3-style boot-image sections.
    ControllerImageLayout controllerProgram;
    // A two-FPGA model's board; nothing otherwise.
    std::optional<TwoFpgaBoard> twoFpgaBoard;
    // The built-in USB ids, placeholders that the emulated devices carry (ZELKOR_USB_IDS sets
    // the real ones): the program's id first, then a boot loader's that differs from it.
    std::span<const UsbId> builtInUsbIds;
    // The model's place in the enumerator's scan order, from 1.
    uint32_t usbScanOrder;

    // A legacy model with analog inputs.
    bool IsAnalogLegacyModel() const
    {
        return performanceInterface && *performanceInterface != PerformanceInterfaceType::DigitalOnly;
    }
};

// Every row, in the order of the DeviceType values.
std::span<const DeviceModel> DeviceModels();

// The row of the type; null for Unknown or a value outside the enumeration.
const DeviceModel* FindDeviceModel(DeviceType type);

// The row's controller; nothing for a type without a row.
std::optional<ControllerFamily> ControllerOf(DeviceType type);

// The row's family; nothing for a type without a row.
std::optional<DeviceFamily> FamilyOf(DeviceType type);

}  // namespace Zelkor
