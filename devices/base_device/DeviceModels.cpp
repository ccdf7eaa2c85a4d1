#include "base_device/DeviceModels.h"

#include <algorithm>
#include <array>

namespace Zelkor {

namespace {

constexpr FpgaImageRow kPelto8Images[] = {{0, 0, 340884}, {1, 1, 340604},   {3, 3, 340604}, {4, 4, 217750},
                                          {5, 5, 284626}, {6, 5, 284626},   {7, 1, 340604}, {8, 3, 340604},
                                          {9, 9, 288055}, {11, 11, 216268}, {12, 9, 288055}};
constexpr FpgaImageRow kQor8Images[] = {{0, 0, 340604}, {1, 1, 340604},   {3, 3, 340604},
                                        {4, 4, 254770}, {5, 5, 327110},   {6, 5, 327110},
                                        {7, 1, 340604}, {11, 11, 259699}, {12, 12, 336955}};
constexpr FpgaImageRow kQor16Images[] = {{0, 0, 464196}, {1, 1, 464196}, {3, 3, 464196},  {4, 4, 358142},
                                         {5, 5, 449621}, {6, 5, 449621}, {10, 10, 387292}};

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
    constexpr auto kLegacy = DeviceFamily::LegacyLogicAnalyzer;
    static const std::array<DeviceModel, 7> rows = {{
        {DeviceType::Pelto, kLegacy, 8, DigitalOnly, HexImageLayout{438, 16, 5565, false}, {}},
        {DeviceType::Pelto16, kLegacy, 16, DigitalOnly, HexImageLayout{428, 16, 5217, false}, {}},
        {DeviceType::Pelto4, kLegacy, 16, AnalogBasic, HexImageLayout{602, 16, 8152, false}, {}},
        {DeviceType::Pelto8, kLegacy, 16, AnalogAdvanced, HexImageLayout{366, 32, 10794, true}, kPelto8Images},
        {DeviceType::PeltoQor8, kLegacy, 32, AnalogAdvanced, QorvanProgram(), kQor8Images},
        {DeviceType::PeltoQor16, kLegacy, 32, AnalogAdvanced, QorvanProgram(), kQor16Images},
        {DeviceType::Kez, DeviceFamily::Kez, 32, std::nullopt, KezProgram(), {}},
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

}  // namespace Zelkor
