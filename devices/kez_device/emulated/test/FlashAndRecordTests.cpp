// The SPI flash with its layout and the board records, against golden bytes written here.
#include "kez_device/emulated/EmulatedRecords.h"
#include "kez_device/emulated/EmulatedSpiFlash.h"
#include "kez_device/emulated/testing/RecordCrc8.h"
#include "kez_device/testing/EmulatedKezFixture.h"

#include <gtest/gtest.h>

#include <cstring>

namespace Zelkor::Testing {

namespace {

// The default main board record, byte for byte.
const std::vector<uint8_t> kGoldenMainRecord = {
    '<',  'Z',  'E',  'L',  'K',  'O',  'R',  '_',  'K', 'E', 'Z', 'M', 'A', 'I', 'N', '>',  // token
    0x01, 0x00,                                                                              // version 1
    0x86,                                                                                    // CRC-8 of the body
    0x21, 0x00,                                                                              // body: 33 bytes
    0x42, 0xAC, 0xE9, 0x05, 0x00, 0x00, 0x00, 0x00,                                          // pod 99200066
    0xAB, 0x20, 0x71, 0x05, 0x00, 0x00, 0x00, 0x00,                                          // board 91300011
    0x02, '0',  'C',                                                                         // revision "0C"
    0x01, 0x00, 0x00, 0x00, 0x4B, 0x5A, 0x00, 0x00,                                          // board id
    0x05, 'Z',  'K',  '0',  '0',  '1',                                                       // serial
};

// Opcode 0x05 reads the status byte: bit 0 is busy, bit 1 is write enable. An empty reply throws
// at at(0) instead of passing as ready.
uint8_t Status(UsbDevice& usb)
{
    const uint8_t cmd[1] = {0x05};
    return RawFlash(usb, cmd, 1).data.at(0);
}

void Command(UsbDevice& usb, std::vector<uint8_t> out) { RawFlash(usb, out, 0); }

// Counts status reads including the one that finds the chip ready, so the result is at least 1; a
// count of 4 means three busy answers and then a ready one.
int PollsUntilReady(UsbDevice& usb)
{
    int polls = 1;
    while (Status(usb) & 1)
        ++polls;
    return polls;
}

}  // namespace

TEST(EmulatedKezRecords, TheMainBoardRecordMatchesItsGoldenBytes)
{
    EXPECT_EQ(WriteMainBoardRecord({}), kGoldenMainRecord);
    // The body starts at 21, after the token (16), version (2), CRC (1) and length (2). The CRC
    // covers the body alone.
    EXPECT_EQ(Crc8(kGoldenMainRecord.data() + 21, 33), 0x86);
}

TEST(EmulatedKezRecords, TheFrontEndRecordIsVersion2WithACompleteCalibration)
{
    const std::vector<uint8_t> r = WriteAfeRecord({});
    // 21 bytes of header, 25 of fields and 264 calibration entries of 24 bytes: 21 + 25 + 6336 =
    // 6382.
    ASSERT_EQ(r.size(), 6382u);
    const std::vector<uint8_t> head = {
        '<', 'Z', 'E', 'L', 'K', 'O', 'R', '_', 'K', 'E', 'Z', 'A', 'F', 'E', '_', '>', 0x02, 0x00,  // version 2
    };
    EXPECT_TRUE(std::equal(head.begin(), head.end(), r.begin()));
    EXPECT_EQ(r[19] | (r[20] << 8), 6361);
    EXPECT_EQ(r[18], Crc8(r.data() + 21, 6361));
    const std::vector<uint8_t> fields = {
        0xA8, 0x20, 0x71, 0x05, 0x00, 0x00, 0x00, 0x00,  // board 91300008
        0x02, '0',  'E',                                 // revision "0E"
        0x01, 0x0A, 0x00, 0x00, 0x4B, 0x5A, 0x00, 0x00,  // board id
        0x00, 0xA0,                                      // full-scale range 0xA000
        0x00, 0x00, 0x48, 0x42,                          // 50.0f
    };
    EXPECT_TRUE(std::equal(fields.begin(), fields.end(), r.begin() + 21));
    // Every one of the 264 entries is neither unity {1, 0, 1} nor zero.
    for (int i = 0; i < 264; ++i)
    {
        // An entry is three doubles; the first starts at 46, after the 21 header and 25 field
        // bytes, and the last ends at 6382, the end of the record.
        double e[3];
        std::memcpy(e, r.data() + 46 + 24 * i, 24);
        EXPECT_FALSE(e[0] == 1 && e[1] == 0 && e[2] == 1) << i;
        EXPECT_FALSE(e[0] == 0 && e[1] == 0 && e[2] == 0) << i;
    }
    double first[3];
    std::memcpy(first, r.data() + 46, 24);
    EXPECT_EQ(first[0], 0.001);
    EXPECT_EQ(first[1], -0.0015);
    EXPECT_EQ(first[2], 0.5);

    EmulatedAfeRecord v1;
    v1.version = 1;
    // Six bytes fewer than version 2, as many as the 2-byte full-scale range and the 4-byte float
    // take together.
    EXPECT_EQ(WriteAfeRecord(v1).size(), 6376u);
}

TEST(EmulatedKezRecords, TheCableRecordIs48Bytes)
{
    const std::vector<uint8_t> r = WriteCableRecord({});
    ASSERT_EQ(r.size(), 48u);
    EXPECT_EQ(std::string(r.begin(), r.begin() + 16), "<ZELKOR_KEZLASC>");
    // Low byte of the body length: 21 header bytes and 27 of body make the 48.
    EXPECT_EQ(r[19], 27);
    EXPECT_EQ(std::string(r.begin() + 38, r.begin() + 40), "0B");
}

TEST(EmulatedKezFlash, TheBoardHoldsItsRecordsWhereTheLayoutSays)
{
    EmulatedKezFixture bench;
    auto usb = bench.Boot();
    EXPECT_EQ(RawFlashRead(*usb, 0xFF000, static_cast<uint32_t>(kGoldenMainRecord.size())), kGoldenMainRecord);
    // After the four image bytes come the product id 0x0C0B, which the boot loader shows, and the
    // vendor id 0x5A4B, both low byte first.
    EXPECT_EQ(RawFlashRead(*usb, 0, 8), (std::vector<uint8_t>{'C', 'Y', 0x1C, 0xB2, 0x0B, 0x0C, 0x4B, 0x5A}));
    EXPECT_EQ(RawEepromRead(*usb, 6382), WriteAfeRecord({}));
    // The last eight bytes before the main board record at 0xFF000.
    const std::vector<uint8_t> words = RawFlashRead(*usb, 0xFEFF8, 8);
    EXPECT_EQ(words, std::vector<uint8_t>(8, 0));
    const uint8_t jedec[1] = {0x9F};
    // The answer to the JEDEC id command; by the usual convention the last byte is the size as a
    // power of two, and 0x14 gives 2^20 bytes, so 0xFF000 is the last 4 KiB sector.
    EXPECT_EQ(RawFlash(*usb, jedec, 3).data, (std::vector<uint8_t>{0x5A, 0x40, 0x14}));
}

TEST(EmulatedKezFlash, EraseAndProgramNeedWriteEnableAndStayBusyForAWhile)
{
    EmulatedKezFixture bench;
    auto usb = bench.Boot();
    // Without write enable nothing happens.
    Command(*usb, {0x20, 0x0F, 0xF0, 0x00});
    EXPECT_EQ(Status(*usb) & 1, 0);
    EXPECT_EQ(RawFlashRead(*usb, 0xFF000, 2), (std::vector<uint8_t>{'<', 'Z'}));

    struct Case
    {
        const char* what;
        std::vector<uint8_t> command;
        int polls;
    };
    // The order matters: the sector erase must come before the page program, because the checks
    // after the loop expect the new bytes on an erased sector.
    const Case cases[] = {
        {"sector erase", {0x20, 0x0F, 0xF0, 0x00}, 4},
        {"page program", {0x02, 0x0F, 0xF0, 0xFE, 0x11, 0x22, 0x33}, 3},
        {"block erase", {0x52, 0x01, 0x00, 0x00}, 5},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // Each operation uses up the write enable, as the last check in the loop shows, so it is
        // sent anew for every case.
        Command(*usb, {0x06});
        EXPECT_EQ(Status(*usb) & 2, 2);
        Command(*usb, c.command);
        EXPECT_EQ(PollsUntilReady(*usb), c.polls);
        EXPECT_EQ(Status(*usb) & 2, 0);
    }
    // The erase cleared the sector and the page program wrapped within its page.
    const std::vector<uint8_t> page = RawFlashRead(*usb, 0xFF000, 256);
    // Three bytes programmed from 0xFE land at 0xFE, 0xFF and 0x00 of the same page, and 0x01
    // stays erased.
    EXPECT_EQ(page[0xFE], 0x11);
    EXPECT_EQ(page[0xFF], 0x22);
    EXPECT_EQ(page[0x00], 0x33);
    EXPECT_EQ(page[0x01], 0xFF);
    // Programming only clears bits.
    Command(*usb, {0x06});
    Command(*usb, {0x02, 0x0F, 0xF0, 0xFE, 0xF0});
    PollsUntilReady(*usb);
    // The cell held 0x11, and 0x11 & 0xF0 leaves 0x10.
    EXPECT_EQ(RawFlashRead(*usb, 0xFF0FE, 1)[0], 0x10);
}

TEST(EmulatedKezFlash, ABusyChipIgnoresEverythingButTheStatus)
{
    EmulatedSpiFlash flash;
    const uint8_t we[1] = {0x06};
    const uint8_t erase[1] = {0xC7};
    const uint8_t read[4] = {0x03, 0, 0, 0};
    // A zero at address 0 makes the erase visible, since the byte must end as 0xFF.
    flash.Preload(0, std::vector<uint8_t>{0});
    flash.Transaction(we, 0);
    flash.Transaction(erase, 0);
    EXPECT_EQ(flash.Transaction(read, 1)[0], 0xFF);  // ignored while busy, clocks in 0xFF
    const uint8_t status[1] = {0x05};
    int polls = 0;
    while (flash.Transaction(status, 1)[0] & 1)
        ++polls;
    // Counts only the busy answers, unlike PollsUntilReady, which would give 9 here.
    EXPECT_EQ(polls, 8);
    EXPECT_EQ(flash.Memory()[0], 0xFF);
}

}  // namespace Zelkor::Testing
