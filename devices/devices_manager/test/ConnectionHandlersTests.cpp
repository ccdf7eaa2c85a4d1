#include "devices_manager/ConnectionHandlers.h"

#include "base_device/DeviceModels.h"
#include "pelto_interface/LogicAnalyzerDevice.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace Zelkor::Testing {
namespace {

// Every legacy row of the model table has its class here: a simulated device of the type
// whose settings are of that type (a row paired with another model's class shows there).
TEST(ConnectionHandlers, EveryLegacyModelHasItsClass)
{
    for (const DeviceModel& model : DeviceModels())
    {
        if (model.family != DeviceFamily::LegacyLogicAnalyzer)
            continue;
        SCOPED_TRACE(fmt::format("{}", model.type));
        const DeviceId id{7, model.type};
        const auto device = std::dynamic_pointer_cast<LogicAnalyzerDevice>(CreateSimulatedDevice({}, id));
        ASSERT_NE(device, nullptr);
        EXPECT_EQ(device->GetDeviceId(), id);
        EXPECT_EQ(device->GetDeviceSettings().GetDeviceType(), model.type);
    }
    // No KEZ factory registered, and a type without a row.
    EXPECT_THROW(CreateSimulatedDevice({}, {7, DeviceType::Kez}), std::runtime_error);
    EXPECT_THROW(CreateSimulatedDevice({}, {7, DeviceType::Unknown}), std::runtime_error);
}

}  // namespace
}  // namespace Zelkor::Testing
