/*
 * Checks the boot stub, the FPGA bitstreams and the spare programs that the library hands out. The
 * bitstream tests pin down a generated placeholder byte by byte and show that a damaged one is no
 * longer recognised. The loading tests then steer the source through kFirmwareDirVariable: unset,
 * they expect a placeholder that is made once; set to a folder, the file's own bytes, or an error
 * if the file is missing.
 */
#include "firmware/ControllerPrograms.h"
#include "firmware/FirmwareErrors.h"
#include "firmware/KezImages.h"
#include "firmware/PlaceholderFirmware.h"

#include "zelkor_base/Checksum.h"
#include "zelkor_base/testing/ScopedEnvironment.h"
#include "zelkor_base/testing/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <cstring>

namespace Zelkor::Testing {
namespace {

TEST(KezImages, BootStub)
{
    const auto stub = GetKezBootStub();
    EXPECT_EQ(std::vector<uint8_t>(stub.begin(), stub.end()),
              (std::vector<uint8_t>{'C', 'Y', 0x1C, 0xB2, 0x0B, 0x0C, 0x4B, 0x5A}));
}

// Checked against the layout written in KezImages.h, field by field.
TEST(KezImages, PlaceholderBitstreamLayout)
{
    for (uint32_t type : {0u, 1u})
    {
        const std::vector<uint8_t> bytes = MakePlaceholderFpgaBitstream(type);
        const std::size_t size = type == 0 ? 4'661'304 : 4'672'084;
        ASSERT_EQ(bytes.size(), size);
        EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 18), "ZELKOR-PLACEHOLDER");
        EXPECT_EQ(std::string(bytes.begin() + 18, bytes.begin() + 26), "KEZ-FPGA");
        EXPECT_EQ(bytes[26], type);
        EXPECT_EQ(bytes[27], 1);
        // The total size, CRC included, is stored little-endian: 4,661,304 is 0x00472038, so bytes
        // 28 to 31 are 38 20 47 00.
        EXPECT_EQ(bytes[28] | (bytes[29] << 8) | (bytes[30] << 16) | (bytes[31] << 24), static_cast<int>(size));
        // Index 32 is the first filler byte after the header and size - 5 the last before the CRC.
        // For k = 1000 and type 1 the pattern gives 131017 % 256 = 201.
        for (std::size_t k : {std::size_t{32}, std::size_t{33}, std::size_t{1000}, size - 5})
            EXPECT_EQ(bytes[k], static_cast<uint8_t>((k * 131 + 17 * type) % 256)) << k;
        // The CRC covers everything before its own four bytes and is stored low byte first.
        const uint32_t crc = ComputeCrc32(0, std::span<const uint8_t>(bytes.data(), size - 4));
        EXPECT_EQ(bytes[size - 4], static_cast<uint8_t>(crc));
        EXPECT_EQ(bytes[size - 1], static_cast<uint8_t>(crc >> 24));
        EXPECT_TRUE(IsPlaceholderFpgaBitstream(bytes));
    }
}

TEST(KezImages, DamagedPlaceholdersAreNotRecognised)
{
    std::vector<uint8_t> bytes = MakePlaceholderFpgaBitstream(0);
    bytes[2000] ^= 1;
    EXPECT_FALSE(IsPlaceholderFpgaBitstream(bytes));
    // Undoes the flipped bit, so the next check fails because of the missing last byte alone.
    bytes[2000] ^= 1;
    bytes.pop_back();
    EXPECT_FALSE(IsPlaceholderFpgaBitstream(bytes));
    EXPECT_FALSE(IsPlaceholderFpgaBitstream(std::vector<uint8_t>(40, 0)));
}

TEST(KezImages, BitstreamsFromTheFirmwareFolderOrPlaceholders)
{
    {
        ScopedEnvironment unset(kFirmwareDirVariable, std::nullopt);
        const KezFpgaBitstream first = LoadKezFpgaBitstream(1);
        EXPECT_TRUE(first.placeholder);
        EXPECT_EQ(first.bytes->size(), 4'672'084u);
        // Compares the pointers, not the contents, so a second copy with equal bytes would fail
        // here.
        EXPECT_EQ(LoadKezFpgaBitstream(1).bytes, first.bytes);  // made once
    }
    TemporaryFolder folder;
    folder.Write("KezFpga0.bit", {1, 2, 3});
    ScopedEnvironment dir(kFirmwareDirVariable, folder.Path().string());
    const KezFpgaBitstream real = LoadKezFpgaBitstream(0);
    EXPECT_FALSE(real.placeholder);
    EXPECT_EQ(*real.bytes, (std::vector<uint8_t>{1, 2, 3}));
    // With a folder set, a missing file is an error; the placeholder made above is not used
    // instead.
    EXPECT_THROW(LoadKezFpgaBitstream(1), FirmwareImageError);
}

// The spare programs: a placeholder of the layout (recognised as one) unless the folder
// holds the file.
TEST(KezImages, SpareProgramsFromTheFirmwareFolderOrPlaceholders)
{
    EXPECT_EQ(ImageSize(GetKezSpareProgramLayout()), kKezSpareProgramBytes);
    {
        ScopedEnvironment unset(kFirmwareDirVariable, std::nullopt);
        for (uint8_t major : {0, 99})
        {
            const ControllerProgram program = LoadKezSpareProgram(major);
            EXPECT_TRUE(program.placeholder);
            ASSERT_EQ(program.bytes->size(), kKezSpareProgramBytes);
            EXPECT_TRUE(IsPlaceholderImage(ParseFirmwareImage(*program.bytes)));
            EXPECT_EQ(LoadKezSpareProgram(major).bytes, program.bytes);  // made once
        }
    }
    TemporaryFolder folder;
    folder.Write("Kez-v99.0.0.img", {4, 5});
    ScopedEnvironment dir(kFirmwareDirVariable, folder.Path().string());
    const ControllerProgram real = LoadKezSpareProgram(99);
    EXPECT_FALSE(real.placeholder);
    // Two bytes are no valid image, so this also shows that loading returns the file unparsed.
    EXPECT_EQ(*real.bytes, (std::vector<uint8_t>{4, 5}));
    EXPECT_THROW(LoadKezSpareProgram(0), FirmwareImageError);
}

}  // namespace
}  // namespace Zelkor::Testing
