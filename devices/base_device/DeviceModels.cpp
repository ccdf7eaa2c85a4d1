#include "base_device/DeviceModels.h"

#include <algorithm>
#include <array>

namespace Zelkor {

namespace {

constexpr FpgaImageRow kPelto8Images[] = {{0, 0, 340884}, {1, 1, 340604},       {3, 3, 340604}, {4, 4, 217750},
                                          {5, 5, 284626}, {6, 5, 284626, true}, {7, 1, 340604}, {8, 3, 340604},
                                          {9, 9, 288055}, {11, 11, 216268},     {12, 9, 288055}};
constexpr FpgaImageRow kQor8Images[] = {{0, 0, 340604}, {1, 1, 340604},   {3, 3, 340604},
                                        {4, 4, 254770}, {5, 5, 327110},   {6, 5, 327110},
                                        {7, 1, 340604}, {11, 11, 259699}, {12, 12, 336955}};
constexpr FpgaImageRow kQor16Images[] = {{0, 0, 464196}, {1, 1, 464196}, {3, 3, 464196},  {4, 4, 358142},
                                         {5, 5, 449621}, {6, 5, 449621}, {10, 10, 387292}};

// The two-FPGA boards: images, configuration progress start, HMCAD1100 drive, termination and
// register 0x56, converters.
constexpr TwoFpgaBoard kPelto8Board{kPelto8Images, 0.39, {5, 6, 2}, 1};
constexpr TwoFpgaBoard kQor8Board{kQor8Images, 0.0, {4, 7, 0}, 1};
constexpr TwoFpgaBoard kQor16Board{kQor16Images, 0.0, {4, 7, 0}, 2};

// Placeholders, not any maker's registered ids: the first-generation model has a vendor id
// of its own, every later model shares the maker's.
constexpr uint16_t kFirstGenerationVendorId = 0x5A4A;
constexpr uint16_t kMakerVendorId = 0x5A4B;
constexpr UsbId kPeltoIds[] = {{kFirstGenerationVendorId, 0x0001}};
constexpr UsbId kPelto16Ids[] = {{kMakerVendorId, 0x0010}};
constexpr UsbId kPelto4Ids[] = {{kMakerVendorId, 0x0004}};
constexpr UsbId kPelto8Ids[] = {{kMakerVendorId, 0x0008}};
constexpr UsbId kQor8Ids[] = {{kMakerVendorId, 0x0018}};
constexpr UsbId kQor16Ids[] = {{kMakerVendorId, 0x0116}};
// The instrument's program, then its controller's boot loader.
constexpr UsbId kKezIds[] = {{kMakerVendorId, 0x0C00}, {kMakerVendorId, 0x0C0B}};

// The two Qorvan editions run one controller program.
BootImageLayout QorvanProgram()
{
    return {{{0x00000100, 9088}, {0x40003000, 65536}, {0x40013000, 37484}, {0x40030000, 7668}}, 0x4000E020};
}

BootImageLayout KezProgram()
{
    return {{{0x00000100, 9808},
             {0x40003000, 65536},
             {0x40013000, 65536},
             {0x40023000, 65536},
             {0x40033000, 65536},
             {0x40043000, 65536},
             {0x40053000, 14304},
             {0x40058600, 35904},
             {0x40061700, 8}},
            0x4002EB48};
}

// Built on first use, so a lookup from another file's start-up code finds it filled.
const std::array<DeviceModel, 7>& Rows()
{
    // The enumeration's own name: clang refuses `using enum` through the alias ZELKOR_ENUM makes.
    using enum PerformanceInterfaceType_impl::PerformanceInterfaceType;
    using enum ControllerFamily_impl::ControllerFamily;
    constexpr auto kLegacy = DeviceFamily::LegacyLogicAnalyzer;
    // type, family, controller, GPIF width, settings, program, two-FPGA board, USB ids, scan order
    static const std::array<DeviceModel, 7> rows = {{
        {DeviceType::Pelto, kLegacy, Fx2, 8, DigitalOnly, HexImageLayout{438, 16, 5565, false}, {}, kPeltoIds, 1},
        {DeviceType::Pelto16, kLegacy, Fx2, 16, DigitalOnly, HexImageLayout{428, 16, 5217, false}, {}, kPelto16Ids, 2},
        {DeviceType::Pelto4, kLegacy, Fx2, 16, AnalogBasic, HexImageLayout{602, 16, 8152, false}, {}, kPelto4Ids, 4},
        {DeviceType::Pelto8, kLegacy, Fx2, 16, AnalogAdvanced, HexImageLayout{366, 32, 10794, true}, kPelto8Board,
         kPelto8Ids, 5},
        {DeviceType::PeltoQor8, kLegacy, Fx3, 32, AnalogAdvanced, QorvanProgram(), kQor8Board, kQor8Ids, 3},
        {DeviceType::PeltoQor16, kLegacy, Fx3, 32, AnalogAdvanced, QorvanProgram(), kQor16Board, kQor16Ids, 6},
        {DeviceType::Kez, DeviceFamily::Kez, Fx3, 32, std::nullopt, KezProgram(), {}, kKezIds, 7},
    }};
    return rows;
}

}  // namespace

std::span<const DeviceModel> DeviceModels() { return Rows(); }

const DeviceModel* FindDeviceModel(DeviceType type)
{
    const auto& rows = Rows();
    const auto found = std::find_if(rows.begin(), rows.end(), [type](const DeviceModel& m) { return m.type == type; });
    return found == rows.end() ? nullptr : &*found;
}

std::optional<ControllerFamily> ControllerOf(DeviceType type)
{
    if (const DeviceModel* model = FindDeviceModel(type))
        return model->controller;
    return std::nullopt;
}

std::optional<DeviceFamily> FamilyOf(DeviceType type)
{
    if (const DeviceModel* model = FindDeviceModel(type))
        return model->family;
    return std::nullopt;
}

}  // namespace Zelkor
