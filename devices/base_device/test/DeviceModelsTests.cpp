#include "base_device/DeviceModels.h"

#include <gtest/gtest.h>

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

}  // namespace
