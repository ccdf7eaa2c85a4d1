/*
 * Runs KezSpiFlash against FakeFlash, an in-memory NOR chip that executes the opcodes it is sent
 * and logs each transaction. Tests check both the resulting memory and the exact command sequence,
 * since a wrong order can still end in the right bytes. The flash map they rely on puts the
 * firmware at 0, the assert log at 0xFD000 and the metadata sector at 0xFF000. The function
 * returned by Make points back to its FakeFlash, so settings changed later take effect at once and
 * the fake has to outlive the driver.
 */
#include "kez_device/component/KezSpiFlash.h"

#include "kez_device/component/testing/FakeChips.h"

#include "kez_device/protocol/KezErrors.h"
#include "kez_device/protocol/KezMetadataSerialization.h"

#include "base_device/DeviceErrors.h"
#include "firmware/FirmwareImage.h"
#include "firmware/KezImages.h"

#include "zelkor_base/testing/DeathTestLog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

namespace Zelkor::Testing {
namespace {

using namespace std::chrono_literals;

// A NOR flash behind the transaction function: erased bytes are 0xFF, programming ANDs, the
// status reports busy for `busyPolls` polls after each program or erase.
struct FakeFlash
{
    // MaxAddress is an exclusive end of 0x100000: the tests below accept a read ending there and
    // refuse one ending a byte later.
    Bytes memory = Bytes(FlashConstants::MaxAddress, 0xFF);
    std::vector<Bytes> transactions;
    int busyPolls = 0;
    int busyLeft = 0;
    bool neverReady = false;
    std::function<uint16_t(uint16_t asked)> replyLength;  // shortens read replies
    VirtualClock clock;

    KezSpiFlash Make()
    {
        // This function does not advance the clock, so the time a test measures comes only from
        // the driver's own waiting.
        return KezSpiFlash(
            [this](uint8_t writeProtect, std::span<const uint8_t> tx, uint16_t rx) {
                EXPECT_EQ(writeProtect, 0);
                transactions.emplace_back(tx.begin(), tx.end());
                KezFirmware::CmdResponse reply;
                // Addresses are 24 bits, high byte first. Commands too short to carry one get 0,
                // which they do not use.
                const uint32_t address = tx.size() >= 4 ? (tx[1] << 16) | (tx[2] << 8) | tx[3] : 0;
                switch (tx[0])
                {
                case 0x02:
                    // Programming can only clear bits. Writing over a range that was not erased
                    // leaves a mix of old and new data, which the memory comparisons then show.
                    for (std::size_t i = 4; i < tx.size(); ++i)
                        memory[address + i - 4] &= tx[i];
                    busyLeft = busyPolls;
                    break;
                case 0x20:
                    std::fill_n(memory.begin() + address, 0x1000, 0xFF);
                    busyLeft = busyPolls;
                    break;
                case 0x52:
                    std::fill_n(memory.begin() + address, 0x8000, 0xFF);
                    busyLeft = busyPolls;
                    break;
                case 0xC7:
                    std::fill(memory.begin(), memory.end(), 0xFF);
                    busyLeft = busyPolls;
                    break;
                case 0x05:
                    reply.length = 1;
                    // Bit 0 is the busy flag. With busyPolls at 3, three polls report busy and the
                    // fourth reports ready; counting on below zero has no effect.
                    reply.data[0] = (neverReady || busyLeft-- > 0) ? 0x01 : 0x00;
                    break;
                case 0x03:
                    reply.length = replyLength ? replyLength(rx) : rx;
                    // The reported length may exceed the request on purpose, but the copy is
                    // capped at rx so the fake itself stays within the requested size.
                    std::copy_n(memory.begin() + address, std::min<uint32_t>(reply.length, rx), reply.data);
                    break;
                case 0x9F:
                    reply.length = 3;
                    reply.data[0] = 0xEF;
                    reply.data[1] = 0x40;
                    reply.data[2] = 0x14;
                    break;
                default: break;
                }
                return reply;
            },
            clock.GetChipClock());
    }

    // Leaves out status polls (0x05) and write enables (0x06), whose number depends on timing and
    // not on the operation under test.
    std::vector<uint8_t> Opcodes() const
    {
        std::vector<uint8_t> ops;
        for (const auto& t : transactions)
            if (t[0] != 0x05 && t[0] != 0x06)
                ops.push_back(t[0]);
        return ops;
    }
};

TEST(SpiFlash, MultiReadSplitsAt255)
{
    FakeFlash chip;
    for (uint32_t i = 0; i < 256; ++i)
        chip.memory[0xFFF00 + i] = static_cast<uint8_t>(i);
    KezSpiFlash flash = chip.Make();
    // One transaction carries at most 255 bytes, so 256 bytes become 255 from 0xFFF00 and a single
    // byte from 0xFFFFF.
    const Bytes bytes = flash.MultiRead(0xFFF00, 256);
    ASSERT_EQ(bytes.size(), 256u);
    EXPECT_EQ(bytes[255], 255);
    EXPECT_EQ(chip.transactions, (std::vector<Bytes>{{0x03, 0x0F, 0xFF, 0x00}, {0x03, 0x0F, 0xFF, 0xFF}}));
}

TEST(SpiFlash, ShortRepliesContinueAndEmptyRepliesFail)
{
    FakeFlash chip;
    // The driver asks for 255, 200 and 100 bytes and gets 100 each time, so 300 bytes take three
    // transactions.
    chip.replyLength = [](uint16_t asked) -> uint16_t { return asked > 100 ? 100 : asked; };
    KezSpiFlash flash = chip.Make();
    EXPECT_EQ(flash.MultiRead(0, 300).size(), 300u);
    EXPECT_EQ(chip.transactions.size(), 3u);

    // An empty reply makes no progress and would keep the read loop going forever, so it has to
    // raise an error. A reply longer than the request is refused too.
    chip.replyLength = [](uint16_t) -> uint16_t { return 0; };
    EXPECT_THROW(flash.MultiRead(0, 8), DeviceError);
    chip.replyLength = [](uint16_t asked) -> uint16_t { return static_cast<uint16_t>(asked + 1); };
    EXPECT_THROW(flash.MultiRead(0, 8), DeviceError);
    EXPECT_THROW(flash.ReadCypressImageType(), DeviceError);
}

TEST(SpiFlashDeathTest, AddressPreconditions)
{
    FakeFlash chip;
    KezSpiFlash flash = chip.Make();
    ZELKOR_EXPECT_DEATH(flash.MultiRead(0xFFF01, 256), "address \\+ data_length <= FlashConstants::MaxAddress");
    ZELKOR_EXPECT_DEATH(flash.Read(0, 256), "data_length <= FlashConstants::MaxTranserSize");
    ZELKOR_EXPECT_DEATH(flash.SectorErase(0x1001), "Address must be at the beginning of a sector");
    // 0x1000 is a valid sector start but not a multiple of 0x8000, so the 32 KB erase must refuse
    // it.
    ZELKOR_EXPECT_DEATH(flash.BlockErase32K(0x1000), "Address must be at the beginning of a 32KB block");
    const uint8_t byte = 0;
    ZELKOR_EXPECT_DEATH(flash.ProgramPage(0, &byte, 0), "data_length > 0");
}

TEST(SpiFlash, MultiWriteStopsAtPageBoundaries)
{
    FakeFlash chip;
    KezSpiFlash flash = chip.Make();
    Bytes data(32, 0xA5);
    // 16 bytes fit before the page ends at 0x10FF, and the other 16 start at 0x1100. A real NOR
    // chip wraps within the page when a program runs past its end. The fake does not, so the
    // program addresses are compared as well.
    flash.MultiWrite(0x10F0, data);
    std::vector<Bytes> programs;
    for (const auto& t : chip.transactions)
        if (t[0] == 0x02)
            programs.push_back(Bytes(t.begin(), t.begin() + 4));
    EXPECT_EQ(programs, (std::vector<Bytes>{{0x02, 0x00, 0x10, 0xF0}, {0x02, 0x00, 0x11, 0x00}}));
    // Each program needs its own write enable first, which puts the first program at index 1.
    EXPECT_EQ(chip.transactions[0], (Bytes{0x06}));
    EXPECT_EQ(chip.transactions[1].size(), 4u + 16u);
    EXPECT_EQ(chip.memory[0x10F0], 0xA5);
    EXPECT_EQ(chip.memory[0x110F], 0xA5);
    EXPECT_EQ(chip.memory[0x1110], 0xFF);
}

TEST(SpiFlash, WaitReadyHonoursTheTimeOut)
{
    FakeFlash chip;
    chip.neverReady = true;
    KezSpiFlash flash = chip.Make();
    const auto start = chip.clock.Now();
    // A timeout is reported as false, not as an exception. The upper bound allows the wait to
    // overshoot 35 s by no more than 500 us.
    EXPECT_FALSE(flash.ChipErase());
    EXPECT_GT(chip.clock.Now() - start, 35000ms);
    EXPECT_LE(chip.clock.Now() - start, 35000ms + 500us);
    chip.neverReady = false;
    chip.busyPolls = 3;
    EXPECT_TRUE(flash.SectorErase(0x2000));
}

TEST(SpiFlash, ImageTypeAndJedecId)
{
    struct Case
    {
        Bytes head;
        CypressImageType type;
    };
    // The fourth byte tells the two known types apart, 0xB2 and 0xB0, once 'C', 'Y' and 0x1C
    // match. The last four bytes do not affect the result in these cases.
    const Case cases[] = {{{'C', 'Y', 0x1C, 0xB2, 0, 0, 0, 0}, CypressImageType::UsbBootloader},
                          {{'C', 'Y', 0x1C, 0xB0, 1, 2, 3, 4}, CypressImageType::FullImage},
                          {Bytes(8, 0xFF), CypressImageType::Unrecognized},
                          {{'C', 'Y', 0x1D, 0xB0, 0, 0, 0, 0}, CypressImageType::Unrecognized},
                          {{'C', 'Y', 0x1C, 0xB1, 0, 0, 0, 0}, CypressImageType::Unrecognized}};
    for (const Case& c : cases)
    {
        FakeFlash chip;
        std::copy(c.head.begin(), c.head.end(), chip.memory.begin());
        EXPECT_EQ(chip.Make().ReadCypressImageType(), c.type);
    }
    FakeFlash chip;
    // The second and third reply bytes form the device number, high byte first: 0x40, 0x14 gives
    // 0x4014.
    EXPECT_EQ(chip.Make().ReadJedecId(), (JedecId{0xEF, 0x4014}));
}

// Fills an image with a pattern that repeats every 256 bytes, so all full pages look alike. Which
// page went where therefore has to be checked through the command addresses.
Bytes ImageOf(std::size_t size)
{
    Bytes image(size);
    for (std::size_t i = 0; i < size; ++i)
        image[i] = static_cast<uint8_t>(i * 7 + 3);
    return image;
}

// The first sector gets the boot stub before anything else and the real image start at the very
// end. A write that breaks off in between leaves the stub at address 0, not the header of an
// incomplete image.
TEST(SpiFlash, WriteFirmwareOrder)
{
    FakeFlash chip;
    KezSpiFlash flash = chip.Make();
    const Bytes image = ImageOf(100'000);
    std::vector<double> progress;
    flash.WriteFirmware({"test", std::nullopt, image, nullptr}, [&](double p) { progress.push_back(p); });

    std::vector<Bytes> steps;  // erases and the first four bytes of each program
    for (const auto& t : chip.transactions)
        if (t[0] == 0x20 || t[0] == 0x52 || t[0] == 0x02)
            steps.push_back(Bytes(t.begin(), t.begin() + 4));
    std::vector<Bytes> expected = {{0x20, 0, 0, 0}, {0x02, 0, 0, 0}};
    // Sectors 1 to 7 reach up to 0x8000, where 32 KB blocks take over. 100,000 is 0x186A0, so the
    // block at 0x18000 is the last one needed.
    for (uint32_t s = 1; s <= 7; ++s)
        expected.push_back({0x20, 0x00, static_cast<uint8_t>(s * 0x10), 0x00});
    for (uint32_t b : {0x008000u, 0x010000u, 0x018000u})
        expected.push_back({0x52, static_cast<uint8_t>(b >> 16), static_cast<uint8_t>(b >> 8), 0x00});
    // 100,000 bytes fill 390 pages and part of another, so the pages run from 0 to 390. The first
    // 16 belong to sector 0 and wait until the end.
    for (uint32_t page = 16; page <= 390; ++page)
        expected.push_back({0x02, static_cast<uint8_t>(page >> 8), static_cast<uint8_t>(page), 0x00});
    expected.push_back({0x20, 0, 0, 0});
    for (uint32_t page = 0; page < 16; ++page)
        expected.push_back({0x02, 0x00, static_cast<uint8_t>(page), 0x00});
    EXPECT_EQ(steps, expected);
    // The stub went out alone, 8 bytes.
    const auto stubProgram =
        std::find_if(chip.transactions.begin(), chip.transactions.end(), [](const Bytes& t) { return t[0] == 0x02; });
    EXPECT_EQ(Bytes(stubProgram->begin() + 4, stubProgram->end()),
              Bytes(GetKezBootStub().begin(), GetKezBootStub().end()));
    // This also proves the second erase of sector 0. Byte 3 of the image is 0x18, and programming
    // it over the stub's 0xB2 would leave 0x10.
    EXPECT_TRUE(std::equal(image.begin(), image.end(), chip.memory.begin()));

    // Three reports come from the preparation, one from each of pages 16 to 390, and one from
    // completion. The rewrite of sector 0 gets no reports of its own.
    ASSERT_EQ(progress.size(), 3u + 375u + 1u);
    EXPECT_EQ(progress[0], 0.01);
    EXPECT_EQ(progress[1], 0.05);
    EXPECT_EQ(progress[2], 0.1);
    // The fraction uses the page index within the whole image, so the first page report already
    // stands at 16 of 391.
    EXPECT_DOUBLE_EQ(progress[3], 0.1 + 0.85 * 16 / 391);
    EXPECT_LT(progress[progress.size() - 2], 0.95);
    EXPECT_EQ(progress.back(), 1.0);
}

TEST(SpiFlash, WriteFirmwareRefusesImagesThatDoNotFit)
{
    FakeFlash chip;
    KezSpiFlash flash = chip.Make();
    // One byte past 0xF8000 would need the 32 KB block that also contains the assert log and the
    // metadata sector. The refusal comes after the stub is written, so the stub stays in flash.
    const Bytes big = ImageOf(0xF8001);
    EXPECT_THROW(flash.WriteFirmware({"big", std::nullopt, big, nullptr}, {}), DeviceError);
    EXPECT_EQ(chip.Opcodes(), (std::vector<uint8_t>{0x20, 0x02}));  // refused after the stub
    EXPECT_EQ(chip.memory[3], 0xB2);

    FakeFlash other;
    KezSpiFlash second = other.Make();
    // These sizes are refused before the first transaction: one would reach the metadata sector,
    // the other is a byte short of a full sector.
    EXPECT_THROW(second.WriteFirmware({"huge", std::nullopt, ImageOf(0xFF000), nullptr}, {}), DeviceError);
    EXPECT_THROW(second.WriteFirmware({"short", std::nullopt, ImageOf(4095), nullptr}, {}), DeviceError);
    EXPECT_TRUE(other.transactions.empty());
}

TEST(SpiFlash, EmbeddedImages)
{
    const KezFirmwareImage image = GetKezFirmwareImage();
    EXPECT_EQ(image.name, "1.0.54");
    EXPECT_EQ(image.version, (KezFirmwareVersion{1, 0, 54}));
    // The exact sizes tie this test to the embedded data, so replacing an image means updating
    // them.
    EXPECT_EQ(image.mData.size(), 387'792u);
    EXPECT_EQ(image.mData[3], 0xB0);
    const KezFirmwareImage boot = GetKezBootFirmwareImage();
    EXPECT_EQ(boot.name, "boot");
    EXPECT_FALSE(boot.version.has_value());
    EXPECT_EQ(boot.mData.size(), 8u);

    // The two spare programs: boot images of their own size, each with a valid checksum.
    struct Spare
    {
        KezFirmwareImage image;
        const char* name;
        KezFirmwareVersion version;
    };
    for (const Spare& spare :
         {Spare{GetKezFirmwareImageV0(), "v0.0.0", {0, 0, 0}}, Spare{GetKezFirmwareImageV99(), "v99.0.0", {99, 0, 0}}})
    {
        SCOPED_TRACE(spare.name);
        EXPECT_EQ(spare.image.name, spare.name);
        EXPECT_EQ(spare.image.version, spare.version);
        EXPECT_EQ(spare.image.mData.size(), 266'320u);
        EXPECT_EQ(spare.image.mData[3], 0xB0);
        EXPECT_NO_THROW(VerifyBootImageChecksum(ParseFirmwareImage(spare.image.mData)));
    }
    EXPECT_FALSE(std::ranges::equal(GetKezFirmwareImageV0().mData, GetKezFirmwareImageV99().mData));
}

TEST(SpiFlash, AssertLogRing)
{
    struct Case
    {
        uint32_t start;
        bool present;
    };
    // The ring holds 8184 bytes and the text is returned from `start` onwards. 100 begins at 'w',
    // as 100 % 26 = 22; 8184 wraps to offset 0; 8185 lies beyond the ring and yields no log.
    for (const Case& c : {Case{0, true}, Case{8184, true}, Case{100, true}, Case{8185, false}})
    {
        FakeFlash chip;
        for (uint32_t i = 0; i < 8184; ++i)
            chip.memory[0xFD000 + i] = static_cast<uint8_t>('a' + i % 26);
        for (int i = 0; i < 4; ++i)
        {
            // Both trailing fields are little-endian and fill the last eight bytes of the two log
            // sectors: 0xFD000 + 8184 = 0xFEFF8.
            chip.memory[0xFEFF8 + i] = static_cast<uint8_t>(1234 >> (8 * i));
            chip.memory[0xFEFFC + i] = static_cast<uint8_t>(c.start >> (8 * i));
        }
        const std::optional<std::string> log = chip.Make().RequestLastAssertLog();
        ASSERT_EQ(log.has_value(), c.present) << c.start;
        if (!log)
            continue;
        ASSERT_EQ(log->size(), 8184u);
        const uint32_t first = c.start % 8184;
        EXPECT_EQ((*log)[0], static_cast<char>('a' + first % 26));
    }
    FakeFlash chip;
    chip.Make().ClearAssertLog();
    EXPECT_EQ(chip.Opcodes(), (std::vector<uint8_t>{0x20, 0x20}));
    // Index 0 is the write enable, so the first erase is at index 1.
    EXPECT_EQ(chip.transactions[1], (Bytes{0x20, 0x0F, 0xD0, 0x00}));
}

TEST(SpiFlash, MetadataSector)
{
    FakeFlash chip;
    KezSpiFlash flash = chip.Make();
    KezDeviceMetadataNullable md;
    md.mPodPartNumber = KezPodPartNumber::KezPod_2ch_100Mhz_9b_1000Ms;
    md.serial.value = "SER01";
    md.boardId.value = 42;
    flash.WriteMetadata(md);
    EXPECT_EQ(std::string(chip.memory.begin() + 0xFF000, chip.memory.begin() + 0xFF010), "<ZELKOR_KEZMAIN>");
    EXPECT_EQ(flash.ReadMetadata(), md);
    EXPECT_EQ(flash.ReadMetadataBytes().size(), 4096u);

    // The change lies behind the 16-byte marker, so the sector is still recognised and the
    // checksum has to catch it.
    chip.memory[0xFF030] ^= 0xFF;  // a body byte
    try
    {
        flash.ReadMetadata();
        FAIL();
    }
    catch (const MetadataError& e)
    {
        EXPECT_EQ(e.Result(), MetadataResult::InvalidCrc);
    }
    EXPECT_THROW(KezSpiFlash::ParseMetadata(Bytes(4096, 0xFF)), MetadataError);
    KezDeviceMetadataNullable unnamed = md;
    // A revision without a name cannot be serialized. The error must come before the erase, or the
    // metadata already stored would be lost.
    unnamed.boardRevision = static_cast<KezMainBoardRevision>(7);
    chip.transactions.clear();
    EXPECT_THROW(flash.WriteMetadata(unnamed), MetadataError);
    EXPECT_TRUE(chip.transactions.empty());
}

TEST(SpiFlash, RandomFlashContentNeverEndsTheProcess)
{
    // The fixed seed makes a failure repeatable.
    std::mt19937 random(7);
    FakeFlash chip;
    KezSpiFlash flash = chip.Make();
    for (int i = 0; i < 3000; ++i)
    {
        Bytes bytes(random() % 300);
        for (auto& b : bytes)
            b = static_cast<uint8_t>(random());
        // Random bytes would practically never begin with the marker. Planting it in even rounds
        // lets the parser get past that check to the fields behind it.
        if (i % 2 == 0 && bytes.size() >= 16)
            std::memcpy(bytes.data(), "<ZELKOR_KEZMAIN>", 16);
        try
        {
            // MetadataError is the only exception accepted here; another type would escape the
            // loop and fail the test.
            KezSpiFlash::ParseMetadata(bytes);
        }
        catch (const MetadataError&)
        {
        }
        // Inputs shorter than eight bytes leave the tail of an earlier round in place.
        std::copy(bytes.begin(), bytes.begin() + std::min<std::size_t>(8, bytes.size()), chip.memory.begin());
        flash.ReadCypressImageType();
    }
}

}  // namespace
}  // namespace Zelkor::Testing
