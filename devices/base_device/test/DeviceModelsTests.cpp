#include "base_device/DeviceModels.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>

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

}  // namespace
