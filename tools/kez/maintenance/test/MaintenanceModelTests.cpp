#include "kez/maintenance/MaintenanceModel.h"

#include "zelkor_base/JsonText.h"

#include <gtest/gtest.h>

namespace Zelkor::Testing {
namespace {

template <class T>
std::string ReadError(T& object, std::string_view text)
{
    try
    {
        ReadJsonText(object, text);
    }
    catch (const std::exception& error)
    {
        return error.what();
    }
    return "";
}

TEST(MaintenanceModel, RequiredMembersFailAtTheFirstMissingOneKeepingEarlierValues)
{
    Fx3ClearFlashArgs flash;
    ReadJsonText(flash, R"({"entireFlash": true})");
    EXPECT_TRUE(flash.entireFlash);
    EXPECT_NE(ReadError(flash, "{}").find("json value is not present"), std::string::npos);

    Fx3WallPdoArgs pdo;
    EXPECT_NE(ReadError(pdo, R"({"verify": true})").find("json value is not present"), std::string::npos);
    EXPECT_TRUE(pdo.verify);
}

TEST(MaintenanceModel, EnumerationsTravelAsExactNames)
{
    EXPECT_EQ(ToJsonText(Fx3GetUsbSpeed{UsbSpeed::USB_SUPER_SPEED}), R"({"speed":"USB_SUPER_SPEED"})");
    Fx3GetUsbSpeed speed;
    EXPECT_EQ(ReadError(speed, R"({"speed":"usb_super_speed"})"), "No such value");

    KezLaSmartCableMetadata metadata;
    metadata.boardId.value = 77;
    metadata.assemblyPartNumber = KezLaSmartCableAssemblyPartNumber::DiffDigitalProbe;
    EXPECT_EQ(ToJsonText(metadata), R"({"metadataVersion":"Initial","assemblyPartNumber":99200083,)"
                                    R"("boardPartNumber":91300003,"boardRevision":"Rev01","boardId":77})");
    KezLaSmartCableMetadata read;
    ReadJsonText(read, R"({"metadataVersion":"Current","assemblyPartNumber":5,"boardPartNumber":6,)"
                       R"("boardRevision":"Rev0B","boardId":9})");
    EXPECT_EQ(static_cast<uint64_t>(read.assemblyPartNumber), 5u);
    EXPECT_EQ(read.boardRevision, KezLaSmartCableBoardRevision::Rev0B);
    EXPECT_EQ(read.boardId.value, 9u);

    SmartCableStatus status;
    status.orientation = static_cast<SmartCableOrientation>(3);
    EXPECT_THROW(ToJsonText(status), std::runtime_error);
}

TEST(MaintenanceModel, NarrowMembersAreCutAndNegativeValuesRefused)
{
    SmartCableRegisterArgs args;
    ReadJsonText(args, R"({"smartCablePort": 1, "registerAddress": 70000})");
    EXPECT_EQ(args.registerAddress, 4464);
    EXPECT_NE(ReadError(args, R"({"smartCablePort": 1, "registerAddress": -1})"), "");
}

TEST(MaintenanceModel, StatusListIsAFixedArrayOfFiveWithNulls)
{
    SmartCableStatusList list;
    list.smartCables[2] = SmartCableStatus{};
    const std::string text = ToJsonText(list);
    EXPECT_EQ(text.rfind(R"({"smartCables":[null,null,{"connected":false,)", 0), 0u) << text;
    EXPECT_NE(text.find("},null,null]}"), std::string::npos) << text;
    EXPECT_EQ(text.find("metadata"), std::string::npos);

    SmartCableStatusList read;
    ReadJsonText(read, text);
    EXPECT_TRUE(read.smartCables[2].has_value());
    EXPECT_FALSE(read.smartCables[0].has_value());
    EXPECT_EQ(ReadError(read, R"({"smartCables":[null,null,null,null]})"),
              "error deserializing std::array, expected length 5, got 4");
}

TEST(MaintenanceModel, VariableArraysReplaceTheirContents)
{
    EnabledPortsArgs ports{{1, 2}};
    EXPECT_EQ(ToJsonText(EnabledPortsArgs{}), R"({"enabledPorts":[]})");
    ReadJsonText(ports, R"({"enabledPorts": []})");
    EXPECT_TRUE(ports.enabledPorts.empty());
}

}  // namespace
}  // namespace Zelkor::Testing
