/*
 * Pins the results of the board helpers with small sets of inputs and expected values: how a
 * device firmware version is judged, how the assert log text is cut and searched, and how ports
 * and USB ids map to instruments and cable types.
 */
#include "kez_device/protocol/BoardHelpers.h"

#include <gtest/gtest.h>

#include <vector>

namespace Zelkor::Testing {
namespace {

TEST(BoardHelpers, FirmwareVersionRule)
{
    struct Case
    {
        KezFirmwareVersion device;
        bool allowNewerPatch;
        FirmwareVersionRequirement expected;
    };
    using R = FirmwareVersionRequirement;
    // The expected results hold while the required version is 1.0.54. The flag relaxes the patch
    // number alone: 1.0.55 passes with it, 1.1.0 does not, and 0.9.99 needs an update because its
    // lower major outweighs its larger patch.
    const Case cases[] = {
        {{1, 0, 54}, false, R::Supported},      {{1, 0, 55}, true, R::Supported},
        {{1, 0, 55}, false, R::Unsupported},    {{1, 0, 53}, true, R::UpdateRequired},
        {{0, 9, 99}, false, R::UpdateRequired}, {{1, 1, 0}, true, R::Unsupported},
        {{2, 0, 0}, false, R::Unsupported},     {{1, 0, 0}, false, R::UpdateRequired},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CompareFirmwareVersions(c.device, kKezRequiredFirmwareVersion, c.allowNewerPatch), c.expected)
            << fmt::format("{}", c.device);
    const std::vector<KezFirmwareVersion> list = {{1, 2, 3}, {1, 3, 0}};
    EXPECT_EQ(IsSupportedVersion({1, 2, 3}, list), R::Supported);
    EXPECT_EQ(IsSupportedVersion({1, 2, 4}, list), R::Unsupported);
    EXPECT_EQ(IsSupportedVersion({1, 2, 3}, {}), R::Unsupported);
}

TEST(BoardHelpers, AssertLogTextEndsAtTheFirstUnwrittenByte)
{
    using namespace std::string_view_literals;
    // The sv suffix keeps the embedded NULs; as a plain literal the text would already end at the
    // first one.
    EXPECT_EQ(AssertLogText("boot\nASSERT a.c:1\n\0\0\0"sv), "boot\nASSERT a.c:1\n");
    EXPECT_EQ(AssertLogText("x\xff\xffy"sv), "x");
    EXPECT_EQ(AssertLogText(std::string(8184, '\0')), "");
    EXPECT_EQ(AssertLogText("all text"), "all text");
}

TEST(BoardHelpers, FindAssertLine)
{
    EXPECT_EQ(FindAssertLine("boot ok\nASSERT x.c:12 len > 0\nreset\n"), "ASSERT x.c:12 len > 0");
    EXPECT_EQ(FindAssertLine("ASSERT at start, no line feed before it"), std::nullopt);
    // A match on the last line needs no closing line feed; the result then runs to the end of the
    // text.
    EXPECT_EQ(FindAssertLine("a\nASSERT"), "ASSERT");
    EXPECT_EQ(FindAssertLine("\nASSER"), std::nullopt);
    EXPECT_EQ(FindAssertLine("x\nASSERT tail"), "ASSERT tail");
}

TEST(BoardHelpers, PortsAndCableIds)
{
    EXPECT_EQ(InstrumentIndexToSmartCablePort(1), 0);
    EXPECT_EQ(SmartCablePortToInstrumentIndex(4), 5);
    // The vendor fills the low half and the product the high half: 0x1234 and 0x0C00 give
    // 0x0C001234.
    const auto ids = [](uint16_t vendor, uint16_t product) { return static_cast<uint32_t>(vendor | (product << 16)); };
    EXPECT_EQ(SmartCableTypeFromUsbIds(ids(kKezMakerVendorId, kDigitalProbeProductId)), SmartCableType::DigitalProbe);
    EXPECT_EQ(SmartCableTypeFromUsbIds(ids(kKezMakerVendorId, kDiffDigitalProbeProductId)),
              SmartCableType::DiffDigitalProbe);
    EXPECT_EQ(SmartCableTypeFromUsbIds(ids(0x1234, kDigitalProbeProductId)), std::nullopt);
    EXPECT_EQ(SmartCableTypeFromUsbIds(ids(kKezMakerVendorId, 0x0C00)), std::nullopt);
}

}  // namespace
}  // namespace Zelkor::Testing
