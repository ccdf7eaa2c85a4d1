/*
 * Checks the table that pairs USB vendor and product ids with device types in both directions:
 * IdsOf lists the ids of a type, TypeOf finds the type of an id. BuiltIn supplies the starting
 * table, Parse lays text such as "Kez=1234:5678" over it, and FromEnvironment takes that text from
 * ZELKOR_USB_IDS. The closing tests cover the process-wide lookups and the type lists that give
 * the scan order and the legacy set.
 */
#include "devices_manager/UsbDeviceIds.h"

#include "devices_manager/testing/ManagerTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

namespace Zelkor::Testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(UsbIdTable, BuiltInGivesEveryUsbTypeItsOwnIdsAndTheInstrumentTwo)
{
    const UsbIdTable table = UsbIdTable::BuiltIn();
    // One set spans the loop over the types, so an id shared by two types fails just as one listed
    // twice under the same type does.
    std::set<uint32_t> seen;
    for (DeviceType type : UsbDeviceTypes())
    {
        ASSERT_FALSE(table.IdsOf(type).empty()) << type;
        for (const UsbId& id : table.IdsOf(type))
        {
            EXPECT_TRUE(seen.insert(id.Packed()).second) << "id listed twice: " << type;
            EXPECT_EQ(table.TypeOf(id.vendorId, id.productId), type);
        }
    }
    EXPECT_EQ(table.IdsOf(DeviceType::Kez).size(), 2u);  // its program and its controller's boot loader
    EXPECT_TRUE(table.IdsOf(DeviceType::Unknown).empty());
    EXPECT_EQ(table.TypeOf(0xFFFF, 0xFFFF), std::nullopt);
}

TEST(UsbIdTable, PackedFormHasTheProductIdHigh) { EXPECT_EQ((UsbId{0x1234, 0xABCD}.Packed()), 0xABCD1234u); }

// Both ids are copied out of temporary tables during static initialisation, before the tests run.
// The indexes rely on the order of the built-in list.
const UsbId kKezProgram = UsbIdTable::BuiltIn().IdsOf(DeviceType::Kez)[0];
const UsbId kKezBoot = UsbIdTable::BuiltIn().IdsOf(DeviceType::Kez)[1];

TEST(UsbIdTable, ParseSetsOrAddsTheTypesIds)
{
    struct Case
    {
        const char* text;
        DeviceType type;
        std::vector<UsbId> expected;
    };
    // "=" replaces a type's ids and "+=" appends to them. Numbers are hexadecimal with or without
    // a prefix, blanks around or inside a type name do not count, and a trailing comma or an empty
    // piece between semicolons is skipped. So ";Kez=1:2;;Kez+=3:4;" first sets 1:2, then appends
    // 3:4.
    const std::vector<Case> cases = {
        {"Kez=1234:5678", DeviceType::Kez, {{0x1234, 0x5678}}},
        {"Kez=0x1234:0X5678,ab:c", DeviceType::Kez, {{0x1234, 0x5678}, {0xab, 0xc}}},
        {"Kez=1:2,", DeviceType::Kez, {{1, 2}}},
        {"Kez+=1234:5678", DeviceType::Kez, {kKezProgram, kKezBoot, {0x1234, 0x5678}}},
        {" Pelto Qor 8 = abcd:1 ", DeviceType::PeltoQor8, {{0xabcd, 0x0001}}},
        {"PeltoQor8=abcd:1", DeviceType::PeltoQor8, {{0xabcd, 0x0001}}},
        {"Pelto=", DeviceType::Pelto, {}},
        {";Kez=1:2;;Kez+=3:4;", DeviceType::Kez, {{1, 2}, {3, 4}}},
        {"Pelto 4=1:1;Pelto 8=2:2", DeviceType::Pelto8, {{2, 2}}},
    };
    for (const Case& c : cases)
    {
        const UsbIdTable table = UsbIdTable::Parse(c.text);
        EXPECT_EQ(table.IdsOf(c.type), c.expected) << c.text;
        for (const UsbId& id : c.expected)
            EXPECT_EQ(table.TypeOf(id.vendorId, id.productId), c.type) << c.text;
    }
}

TEST(UsbIdTable, AnIdGivenToATypeLeavesTheTypeThatHadItBuiltIn)
{
    const UsbId pelto16 = UsbIdTable::BuiltIn().IdsOf(DeviceType::Pelto16)[0];
    // The ids are written with {:x} because Parse reads them as hexadecimal.
    const std::string text = fmt::format("Kez+={:x}:{:x}", pelto16.vendorId, pelto16.productId);
    const UsbIdTable table = UsbIdTable::Parse(text);
    EXPECT_EQ(table.TypeOf(pelto16.vendorId, pelto16.productId), DeviceType::Kez);
    EXPECT_TRUE(table.IdsOf(DeviceType::Pelto16).empty());
}

// Replacing must clear the reverse lookup too, or TypeOf would still find Kez under an id that
// IdsOf no longer lists.
TEST(UsbIdTable, ReplacingATypeForgetsItsBuiltInIds)
{
    const UsbIdTable table = UsbIdTable::Parse("Kez=1:2");
    EXPECT_EQ(table.TypeOf(kKezBoot.vendorId, kKezBoot.productId), std::nullopt);
    EXPECT_EQ(table.TypeOf(kKezProgram.vendorId, kKezProgram.productId), std::nullopt);
}

TEST(UsbIdTable, MalformedTextIsAConfigurationErrorNamingThePiece)
{
    // Each text is paired with the piece its message must quote. 12345 does not fit a 16-bit id,
    // and an empty entry between two commas is refused although a trailing comma is accepted.
    // Taking an id from a built-in entry is allowed, but giving it to two types within the text is
    // an error.
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"Kez", "'Kez' has no '='"},
        {"Nope=1:2", "'Nope' is not a USB device type"},
        {"Unknown=1:2", "'Unknown' is not a USB device type"},
        {"Kez=12345:1", "'12345:1'"},
        {"Kez=12:zz", "'12:zz'"},
        {"Kez=1234", "'1234'"},
        {"Kez=:12", "':12'"},
        {"Kez=0x:12", "'0x:12'"},
        {"Kez=1:2,,3:4", "''"},
        {"Kez=1:2;Pelto=1:2", "0001:0002 is given to both Kez and Pelto"},
    };
    for (const auto& [text, piece] : cases)
    {
        try
        {
            UsbIdTable::Parse(text);
            ADD_FAILURE() << "accepted: " << text;
        }
        catch (const UsbConfigurationError& e)
        {
            EXPECT_THAT(e.message(), HasSubstr(piece)) << text;
            EXPECT_THAT(e.message(), HasSubstr("ZELKOR_USB_IDS")) << text;
        }
    }
}

TEST(UsbIdTable, FromEnvironmentAppliesTheVariable)
{
    {
        EnvGuard ids("ZELKOR_USB_IDS", std::nullopt);
        EXPECT_EQ(UsbIdTable::FromEnvironment().IdsOf(DeviceType::Kez), UsbIdTable::BuiltIn().IdsOf(DeviceType::Kez));
    }
    {
        EnvGuard ids("ZELKOR_USB_IDS", "Kez=1:2");
        EXPECT_THAT(UsbIdTable::FromEnvironment().IdsOf(DeviceType::Kez), ElementsAre(UsbId{1, 2}));
    }
    {
        EnvGuard ids("ZELKOR_USB_IDS", "Kez=x");
        EXPECT_THROW(UsbIdTable::FromEnvironment(), UsbConfigurationError);
    }
}

TEST(UsbIdTable, ProcessWideLookups)
{
    EnvGuard ids("ZELKOR_USB_IDS", std::nullopt);
    const UsbId first = GetUsbIdTable().IdsOf(DeviceType::Kez)[0];
    // The packed form stands for the first id of the type, which makes the list order significant.
    // A type without ids has no packed form, hence the exception for Unknown below.
    EXPECT_EQ(GetUsbIdForDeviceType(DeviceType::Kez), first.Packed());
    EXPECT_EQ(DeviceTypeFromUsbIds(first.vendorId, first.productId), DeviceType::Kez);
    EXPECT_THROW(GetUsbIdForDeviceType(DeviceType::Unknown), std::out_of_range);
}

TEST(UsbDeviceTypes, ScanOrderAndLegacySet)
{
    EXPECT_THAT(UsbScanOrder(),
                ElementsAre(DeviceType::Pelto, DeviceType::Pelto16, DeviceType::PeltoQor8, DeviceType::Pelto4,
                            DeviceType::Pelto8, DeviceType::PeltoQor16, DeviceType::Kez));
    for (DeviceType type : UsbDeviceTypes())
        EXPECT_EQ(IsLegacyUsbDeviceType(type), type != DeviceType::Kez) << type;
    EXPECT_FALSE(IsLegacyUsbDeviceType(DeviceType::Unknown));
    // The loop shows that Kez alone is not legacy; the size comparison adds that the legacy list
    // has no extra or missing entries.
    EXPECT_EQ(LegacyUsbDeviceTypes().size(), UsbDeviceTypes().size() - 1);
}

}  // namespace
}  // namespace Zelkor::Testing
