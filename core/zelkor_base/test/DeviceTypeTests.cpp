/*
 * Checks DeviceType through one table that holds what is expected of each enumerator: number,
 * name, position, JSON text and display name. The first test walks the table and converts display
 * names in both directions. The others cover strings that must give no type and types that have no
 * display name, where the conversion ends the process.
 */
#include "zelkor_base/DeviceType.h"

#include "zelkor_base/JsonText.h"
#include "zelkor_base/Logging.h"
#include "zelkor_base/testing/DeathTestLog.h"

#include "zelkor_base/testing/SerializationTestSupport.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string_view>

namespace Zelkor::Testing {
namespace {

struct Row
{
    DeviceType type;
    int value;
    std::string_view enumeratorName;
    std::string_view displayName;  // empty: none
};

// Rows follow the order of the enumeration, since row i is compared with EnumValueAt(i). The
// numbers have gaps, so position and value differ: Kez is at index 6 but has value 12.
constexpr Row kRows[] = {
    {DeviceType::Pelto, 0, "Pelto", "Pelto"},
    {DeviceType::Pelto16, 1, "Pelto16", "Pelto16"},
    {DeviceType::Pelto4, 4, "Pelto4", "Pelto 4"},
    {DeviceType::Pelto8, 5, "Pelto8", "Pelto 8"},
    {DeviceType::PeltoQor8, 6, "PeltoQor8", "Pelto Qor 8"},
    {DeviceType::PeltoQor16, 7, "PeltoQor16", "Pelto Qor 16"},
    {DeviceType::Kez, 12, "Kez", "Pelto KEZ"},
    {DeviceType::Unknown, 100, "Unknown", ""},
};

TEST(DeviceType, FixedValuesNamesAndDisplayNames)
{
    ASSERT_EQ(EnumCount<DeviceType>(), std::size(kRows));
    for (std::size_t i = 0; i < std::size(kRows); ++i)
    {
        const Row& row = kRows[i];
        EXPECT_EQ(static_cast<int>(row.type), row.value) << row.enumeratorName;
        EXPECT_EQ(EnumValueAt<DeviceType>(i), row.type) << row.enumeratorName;
        EXPECT_EQ(fmt::format("{}", row.type), row.enumeratorName);
        // Doubled braces are literal ones in fmt, so the Kez row expects {"v":"Kez"}: JSON carries
        // the enumerator name, not the display name.
        EXPECT_EQ(WriteMember(row.type), fmt::format(R"({{"v":"{}"}})", row.enumeratorName));
        if (row.displayName.empty())
            continue;
        EXPECT_EQ(DeviceTypeToString(row.type), row.displayName);
        EXPECT_EQ(DeviceTypeFromString(row.displayName), row.type) << row.displayName;
    }
    // Unknown is the one row without a display name, so 8 rows leave 7 names.
    EXPECT_EQ(gDeviceTypeNames.size(), std::size(kRows) - 1);
}

TEST(DeviceType, FromStringNeedsTheExactDisplayName)
{
    for (std::string_view text : {"Pelto8", "PeltoQor8", "pelto qor 8", "Pelto Qor 8 ", " Pelto", "", "Unknown", "Kez"})
        EXPECT_EQ(DeviceTypeFromString(text), std::nullopt) << '"' << text << '"';
}

TEST(DeviceTypeDeathTest, TypeWithoutDisplayNameIsFatal)
{
    EXPECT_DEATH(
        {
            MirrorLogToStderr();
            (void)DeviceTypeToString(DeviceType::Unknown);
        },
        "Assert: Should not have a missing device type; missing type: Unknown : false");
    // A value the enumeration does not declare is reported by its number.
    EXPECT_DEATH(
        {
            MirrorLogToStderr();
            (void)DeviceTypeToString(static_cast<DeviceType>(50));
        },
        "missing type: 50 : false");
}

}  // namespace
}  // namespace Zelkor::Testing
