// The instrument's identity, boot and command channel, through raw control transfers.
#include "kez_device/testing/EmulatedKezFixture.h"

#include "firmware/FirmwareDownload.h"
#include "firmware/PlaceholderFirmware.h"

#include <gtest/gtest.h>

#include <cstring>

namespace Zelkor::Testing {

namespace {

// Takes ints so that character literals and hex values can stand in one list without a narrowing
// error; each value keeps its low 8 bits.
std::vector<uint8_t> Bytes(std::initializer_list<int> values)
{
    std::vector<uint8_t> v;
    for (int x : values)
        v.push_back(static_cast<uint8_t>(x));
    return v;
}

// Compares the whole address, direction bit 0x80 included, so 0x03 (to the device) and 0x83 (from
// it) count as two endpoints.
bool HasEndpoint(const UsbDevice& usb, uint8_t address)
{
    for (const UsbEndpoint& e : usb.GetEndpoints())
        if (e.GetAddress() == address)
            return true;
    return false;
}

}  // namespace

TEST(EmulatedKezBoot, AFreshInstrumentShowsItsBootLoaderAndRunsOnlyThePlaceholderProgram)
{
    EmulatedKezFixture bench;
    ASSERT_EQ(bench.Kez()->Stage(), EmulatedKezStage::BootLoader);
    auto boot = bench.Open();
    EXPECT_TRUE(boot->GetEndpoints().empty());
    EXPECT_EQ(bench.Kez()->Device()->Config().productId, 0x0C0B);

    // One changed byte in a section (checksum kept consistent): the boot loader keeps
    // waiting, refused.
    auto bytes = std::make_shared<std::vector<uint8_t>>(MakePlaceholderProgram(DeviceType::Kez));
    FirmwareImageDescriptor image = ParseFirmwareImage(*bytes);
    uint8_t& changed = const_cast<uint8_t*>(image.sections[1].data)[100];
    // Swapping the old value for the new one keeps the sum right: a byte 0x12 becomes 0xED and the
    // checksum grows by 0xDB. This also holds for a sum over little-endian 32-bit words, because
    // offset 100 is a multiple of 4 and the byte is the lowest of its word. Unsigned wrap-around
    // does no harm.
    image.checksum -= uint32_t{changed};
    changed ^= 0xFF;
    image.checksum += uint32_t{changed};
    DownloadFirmware(*boot, image);
    EXPECT_NE(bench.Kez()->Stage(), EmulatedKezStage::Running);
    EXPECT_FALSE(bench.Kez()->BootRejection().empty());
}

TEST(EmulatedKezBoot, TheDownloadReEnumeratesWithTheRunningEndpointsAtSuperSpeed)
{
    EmulatedKezFixture bench;
    auto usb = bench.Boot();
    ASSERT_EQ(bench.Kez()->Stage(), EmulatedKezStage::Running);
    for (uint8_t ep : {0x01, 0x81, 0x82, 0x03, 0x83, 0x84})
        EXPECT_TRUE(HasEndpoint(*usb, ep)) << int(ep);
    EXPECT_EQ(usb->GetUsbConnectionSpeed(), UsbSpeed::USB_SUPER_SPEED);
    EXPECT_EQ(bench.Kez()->Device()->Config().productId, 0x0C00);

    const RawReply version = SendRawRequest(*usb, 222);
    ASSERT_FALSE(version.error);
    // Three version bytes are followed by NUL-terminated text, which is read as a C string below.
    ASSERT_GE(version.data.size(), 5u);
    EXPECT_EQ(version.data[0], 1);
    EXPECT_EQ(version.data[1], 0);
    EXPECT_EQ(version.data[2], 54);
    EXPECT_STREQ(reinterpret_cast<const char*>(version.data.data() + 3), "emulated");
}

TEST(EmulatedKezBoot, AFreshFirmwareAnswersTheConnectionCheckWithNoAndABroughtUpOneWithYes)
{
    EmulatedKezFixture bench;
    auto usb = bench.Boot();
    // Value 1 asks and value 2 sets, for request 228 as for 226. The two asking calls must come
    // first, because a set flag stays set and later asks answer 1.
    EXPECT_EQ(SendRawRequest(*usb, 228, Bytes({1})).data, Bytes({0}));
    EXPECT_EQ(SendRawRequest(*usb, 226, Bytes({1})).data, Bytes({0}));
    EXPECT_EQ(SendRawRequest(*usb, 226, Bytes({2})).data, Bytes({1}));
    EXPECT_EQ(SendRawRequest(*usb, 228, Bytes({2})).data, Bytes({1}));
    EXPECT_EQ(SendRawRequest(*usb, 228, Bytes({1})).data, Bytes({1}));
    EXPECT_EQ(SendRawRequest(*usb, 226, Bytes({1})).data, Bytes({1}));
}

TEST(EmulatedKezBoot, HardResetDropsTheDeviceAndBringsItBackFreshFromItsFlash)
{
    EmulatedKezFixture bench;
    auto usb = bench.Boot();
    // Sets the flag that the last check expects to find cleared; without this, a 0 after the reset
    // would prove nothing.
    SendRawRequest(*usb, 228, Bytes({2}));
    // Held from before the reset, so that the check looks at the device that was dropped and not
    // at the one that replaces it.
    const auto running = bench.Kez()->Device();
    usb->SendControlTransfer({0x00, 0x40, 0x00, 0xE0, 0, 0}, nullptr, 0, 2000);
    EXPECT_FALSE(running->IsPlugged());
    // The flash holds the boot stub: back in the boot loader, then fresh once loaded again.
    EXPECT_EQ(bench.Kez()->Stage(), EmulatedKezStage::BootLoader);
    auto again = bench.Boot();
    EXPECT_EQ(SendRawRequest(*again, 228, Bytes({1})).data, Bytes({0}));
}

TEST(EmulatedKezBoot, AProgramInTheFlashBootsStraightIntoIt)
{
    EmulatedKezOptions options;
    options.flash = EmulatedFlashBoot::Program;
    EmulatedKezFixture bench(options);
    EXPECT_EQ(bench.Kez()->Stage(), EmulatedKezStage::Running);
    // Open is enough here: the stage is already Running, so no program has to be downloaded first.
    auto usb = bench.Open();
    EXPECT_EQ(usb->GetEndpoints().size(), 6u);
    const std::vector<uint8_t> start = RawFlashRead(*usb, 0, 4);
    // The fourth byte is 0xB0 for a program; the boot stub in the default flash has 0xB2 there.
    EXPECT_EQ(start, Bytes({'C', 'Y', 0x1C, 0xB0}));
}

TEST(EmulatedKezCommands, UnknownRequestsAndAddressesGetErrorReplies)
{
    EmulatedKezOptions options;
    options.failRequest = 231;
    EmulatedKezFixture bench(options);
    auto usb = bench.Boot();

    struct Case
    {
        const char* what;
        RawReply reply;
        uint8_t code;
    };
    const uint8_t reg[1] = {0};
    std::vector<uint8_t> pdToPort3(33, 0);
    pdToPort3[1] = 3;
    // The requests run in list order while the array is built, all on one device, and the replies
    // are checked only afterwards. A new case must therefore not change the state that a later one
    // relies on.
    const Case cases[] = {
        {"unknown request", SendRawRequest(*usb, 99), EmulatedKezError::kUnknownRequest},
        {"unknown I2C address", RawI2c(*usb, 0x11, 1, reg, 1), EmulatedKezError::kI2cNack},
        {"FPGA before its bitstream", RawI2c(*usb, 0x55, 1, Bytes({0, 0}), 4), EmulatedKezError::kI2cNack},
        {"expander B while A's pin 13 is low", RawI2c(*usb, 0x27, 2, reg, 1), EmulatedKezError::kI2cNack},
        {"injected failure", SendRawRequest(*usb, 231), EmulatedKezError::kInjected},
        {"short payload", SendRawRequest(*usb, 235, Bytes({1, 2})), EmulatedKezError::kBadPayload},
        {"PD message to an empty port", SendRawRequest(*usb, 213, pdToPort3), EmulatedKezError::kNoCable},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(c.reply.error);
        EXPECT_EQ(c.reply.ErrorCode(), c.code);
        EXPECT_FALSE(c.reply.ErrorText().empty());
    }
    // The staged reply stays until the next request.
    const RawReply pd = SendRawRequest(*usb, 227);
    ASSERT_EQ(pd.data.size(), 4u);
    // Little-endian 0x0006412C: the low ten bits are 300 (3 A in 10 mA steps) and the next ten are
    // 400 (20 V in 50 mV steps).
    EXPECT_EQ(pd.data, Bytes({0x2C, 0x41, 0x06, 0x00}));
}

TEST(EmulatedKezCommands, ShortI2cRepliesScenarioReturnsOneByteFewer)
{
    EmulatedKezOptions options;
    options.shortI2cReplies = true;
    EmulatedKezFixture bench(options);
    auto usb = bench.Boot();
    const uint8_t reg[1] = {0x00};
    const RawReply r = RawI2c(*usb, 0x5E, 3, reg, 2);
    EXPECT_FALSE(r.error);
    // Two bytes were asked for and one came without an error flag, so only the size tells the
    // caller that the reply is short.
    EXPECT_EQ(r.data.size(), 1u);
}

TEST(EmulatedKezCommands, DebugWordsTemperaturesAndPortsAreKept)
{
    EmulatedKezFixture bench;
    auto usb = bench.Boot();
    // The payload of request 235 is the word 0x12345678, low byte first, then the name and its
    // NUL.
    std::vector<uint8_t> poke{0x78, 0x56, 0x34, 0x12};
    for (char c : std::string("fan_boost"))
        poke.push_back(static_cast<uint8_t>(c));
    poke.push_back(0);
    EXPECT_FALSE(SendRawRequest(*usb, 235, poke).error);
    EXPECT_EQ(bench.Kez()->DebugWord("fan_boost"), 0x12345678u);
    // Request 234 takes the name and NUL alone, so the four value bytes are left off.
    std::vector<uint8_t> peek(poke.begin() + 4, poke.end());
    EXPECT_EQ(SendRawRequest(*usb, 234, peek).data, Bytes({0x78, 0x56, 0x34, 0x12}));
    SendRawRequest(*usb, 236);
    // Request 236 has cleared the word; the name still gets a normal four-byte answer of zeros.
    EXPECT_EQ(SendRawRequest(*usb, 234, peek).data, Bytes({0, 0, 0, 0}));

    const RawReply t = SendRawRequest(*usb, 17);
    ASSERT_EQ(t.data.size(), 44u);
    float afe, critical;
    // The reply is a byte buffer, so the floats are copied out rather than read through a cast
    // pointer, which would break the aliasing rules.
    std::memcpy(&afe, t.data.data() + 4, 4);
    std::memcpy(&critical, t.data.data() + 24, 4);
    EXPECT_LT(afe, critical);

    // After the first byte, 2, comes a little-endian word: 0x00004E20 is 20000 ms.
    SendRawRequest(*usb, 5, Bytes({2, 0x20, 0x4E, 0, 0}));
    EXPECT_EQ(bench.Kez()->HeartbeatTimeoutMs(), 20000u);
}

TEST(EmulatedKezCommands, OverheatingScenarioReportsTheFrontEndAboveCritical)
{
    EmulatedKezOptions options;
    options.overheating = true;
    EmulatedKezFixture bench(options);
    auto usb = bench.Boot();
    const RawReply t = SendRawRequest(*usb, 17);
    float afe, critical;
    // Same offsets as in the normal case above, where the order of the two values is the reverse.
    std::memcpy(&afe, t.data.data() + 4, 4);
    std::memcpy(&critical, t.data.data() + 24, 4);
    EXPECT_GT(afe, critical);
}

}  // namespace Zelkor::Testing
