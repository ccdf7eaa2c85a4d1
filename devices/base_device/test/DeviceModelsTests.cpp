#include "base_device/DeviceModels.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <iterator>
#include <optional>
#include <set>
#include <vector>

using namespace Zelkor;

namespace {

// A type added to the enumeration without its row would be refused at every site that reads
// the rows (an unknown device), so the table must cover every type but Unknown, once each.
TEST(DeviceModels, OneRowPerTypeInTypeOrder)
{
    std::vector<DeviceType> expected;
    for (const DeviceType type : ZelkorEnumValues(DeviceType{}))
        if (type != DeviceType::Unknown)
            expected.push_back(type);
    std::vector<DeviceType> listed;
    for (const DeviceModel& model : DeviceModels())
    {
        listed.push_back(model.type);
        EXPECT_EQ(FindDeviceModel(model.type), &model);
    }
    EXPECT_EQ(listed, expected);
    EXPECT_EQ(FindDeviceModel(DeviceType::Unknown), nullptr);
    EXPECT_EQ(FindDeviceModel(static_cast<DeviceType>(3)), nullptr);
}

// Facts of one row that depend on each other, and the facts the rows must not share: a row
// that contradicts itself would send its program in the wrong format, or two rows would claim
// one USB id or one place in the scan.
TEST(DeviceModels, EachRowAgreesWithItselfAndNoTwoShareAnIdOrAPlace)
{
    std::set<uint32_t> places;
    std::set<uint32_t> ids;
    for (const DeviceModel& model : DeviceModels())
    {
        SCOPED_TRACE(fmt::format("{}", model.type));
        EXPECT_EQ(std::holds_alternative<BootImageLayout>(model.controllerProgram),
                  model.controller == ControllerFamily::Fx3);
        EXPECT_EQ(ControllerOf(model.type), model.controller);
        EXPECT_EQ(model.performanceInterface.has_value(), model.family == DeviceFamily::LegacyLogicAnalyzer);
        EXPECT_TRUE(model.gpifBitWidth == 8 || model.gpifBitWidth == 16 || model.gpifBitWidth == 32);
        EXPECT_FALSE(model.builtInUsbIds.empty());
        for (const UsbId& id : model.builtInUsbIds)
            EXPECT_TRUE(ids.insert(id.Packed()).second) << fmt::format("{:04x}:{:04x}", id.vendorId, id.productId);
        EXPECT_TRUE(places.insert(model.usbScanOrder).second);
    }
    ASSERT_FALSE(places.empty());
    EXPECT_EQ(*places.begin(), 1u);
    EXPECT_EQ(*places.rbegin(), DeviceModels().size());
    EXPECT_EQ(ControllerOf(DeviceType::Unknown), std::nullopt);
}

// The models' facts that the shared code reads from the rows, written out here as the models
// have them: a row that says otherwise would change what every site that reads it does.
TEST(DeviceModels, EveryRowHoldsItsModelsFacts)
{
    struct TwoFpga
    {
        double progressStart;
        Hmcad1100Defaults hmcad1100;
        uint32_t adcCount;
        std::vector<uint32_t> prototypeMajors;
    };
    const struct
    {
        DeviceType type;
        DeviceFamily family;
        bool analogLegacy;
        std::optional<TwoFpga> twoFpga;
    } expected[] = {
        {DeviceType::Pelto, DeviceFamily::LegacyLogicAnalyzer, false, std::nullopt},
        {DeviceType::Pelto16, DeviceFamily::LegacyLogicAnalyzer, false, std::nullopt},
        {DeviceType::Pelto4, DeviceFamily::LegacyLogicAnalyzer, true, std::nullopt},
        {DeviceType::Pelto8, DeviceFamily::LegacyLogicAnalyzer, true, TwoFpga{0.39, {5, 6, 2}, 1, {6}}},
        {DeviceType::PeltoQor8, DeviceFamily::LegacyLogicAnalyzer, true, TwoFpga{0.0, {4, 7, 0}, 1, {}}},
        {DeviceType::PeltoQor16, DeviceFamily::LegacyLogicAnalyzer, true, TwoFpga{0.0, {4, 7, 0}, 2, {}}},
        {DeviceType::Kez, DeviceFamily::Kez, false, std::nullopt},
    };
    ASSERT_EQ(DeviceModels().size(), std::size(expected));
    for (const auto& e : expected)
    {
        SCOPED_TRACE(fmt::format("{}", e.type));
        const DeviceModel* model = FindDeviceModel(e.type);
        ASSERT_NE(model, nullptr);
        EXPECT_EQ(model->family, e.family);
        EXPECT_EQ(FamilyOf(e.type), e.family);
        EXPECT_EQ(model->IsAnalogLegacyModel(), e.analogLegacy);
        ASSERT_EQ(model->twoFpgaBoard.has_value(), e.twoFpga.has_value());
        if (!e.twoFpga)
            continue;
        const TwoFpgaBoard& board = *model->twoFpgaBoard;
        EXPECT_EQ(board.configurationProgressStart, e.twoFpga->progressStart);
        EXPECT_EQ(board.hmcad1100.drive, e.twoFpga->hmcad1100.drive);
        EXPECT_EQ(board.hmcad1100.termination, e.twoFpga->hmcad1100.termination);
        EXPECT_EQ(board.hmcad1100.reg56, e.twoFpga->hmcad1100.reg56);
        EXPECT_EQ(board.adcCount, e.twoFpga->adcCount);
        std::vector<uint32_t> prototypes;
        for (const FpgaImageRow& image : board.imagesByRevision)
            if (image.prototype)
                prototypes.push_back(image.major);
        EXPECT_EQ(prototypes, e.twoFpga->prototypeMajors);
    }
    EXPECT_EQ(FamilyOf(DeviceType::Unknown), std::nullopt);
}

}  // namespace
