/*
 * Drives the FPGA register access and bitstream download of both controller families against an
 * emulated device. The fixture picks the class for the family, the tests call it, and the recorded
 * packets, registers and configuration data show what reached the device. A download first resets
 * the FPGA, then sends the bitstream in sections and reports progress between them. The FX3 models
 * also confirm their commands, so a refusal by the device becomes an exception.
 */
#include "pelto_interface/FpgaFeatures.h"
#include "pelto_interface/LegacyProtocol.h"
#include "pelto_interface/testing/EmulatedLegacyFixture.h"

#include "base_device/DeviceErrors.h"
#include "zelkor_base/testing/DeathTestLog.h"

#include <gtest/gtest.h>

#include <numeric>

namespace Zelkor::Testing {
namespace {

using namespace LegacyProtocol;
using Bytes = std::vector<uint8_t>;

struct EmulatedFpgaFixture : EmulatedLegacyFixture
{
    // Speed() is static because it runs while the base class is still being initialized, before
    // this object's own members exist.
    explicit EmulatedFpgaFixture(DeviceType type, bool superSpeed = false, std::vector<EmulatedLegacyFault> faults = {})
        : EmulatedLegacyFixture(Speed(LegacyOptions(type, 0x1234, std::move(faults)), superSpeed))
    {
        const UsbEndpoint out(kCommandOut, 512, UsbEndpointType::Bulk);
        const UsbEndpoint in(kReplyIn, 512, UsbEndpointType::Bulk);
        if (device->IsFx3())
            fpga = std::make_unique<QorFpgaDeviceFeatures>(host, out, in);
        else
            fpga = std::make_unique<FpgaDeviceFeatures>(host, out, in);
    }
    static EmulatedLegacyOptions Speed(EmulatedLegacyOptions options, bool superSpeed)
    {
        options.superSpeed = superSpeed;
        return options;
    }
    // Points to a QorFpgaDeviceFeatures for the FX3 models, so the same test body covers both
    // families.
    std::unique_ptr<FpgaDeviceFeatures> fpga;
};

// Register i gets the value 0x80 + i, so a mix-up of register and value is visible in the device.
std::vector<std::pair<uint8_t, uint8_t>> Pairs(std::size_t n)
{
    std::vector<std::pair<uint8_t, uint8_t>> pairs;
    for (std::size_t i = 0; i < n; ++i)
        pairs.emplace_back(static_cast<uint8_t>(i), static_cast<uint8_t>(0x80 + i));
    return pairs;
}

Bytes CountFromZero(std::size_t n)
{
    Bytes b(n);
    std::iota(b.begin(), b.end(), uint8_t{0});
    return b;
}

TEST(FpgaFeatures, RegisterPackets)
{
    for (const DeviceType type : {DeviceType::Pelto16, DeviceType::PeltoQor8})
    {
        EmulatedFpgaFixture bench(type);
        // An empty list is no error and sends no packet.
        bench.fpga->WriteRegisters({});
        EXPECT_TRUE(bench.device->Commands().empty());
        // Two header bytes and 31 pairs fill the 64-byte packet, so 31 is the most that one
        // command can hold.
        bench.fpga->WriteRegisters(Pairs(31));
        ASSERT_EQ(bench.device->Commands().size(), 1u);
        EXPECT_EQ(bench.device->Commands()[0].size(), 64u);
        EXPECT_EQ(bench.device->RegisterWrites(), Pairs(31));

        // Reading sends only register numbers, so 62 of them fit in the same 64 bytes.
        Bytes registers(62);
        std::iota(registers.begin(), registers.end(), uint8_t{0});
        const Bytes values = bench.fpga->ReadRegisters(registers);
        EXPECT_EQ(bench.device->Commands().back().size(), 64u);
        EXPECT_EQ(values[30], 0x80 + 30);
        // Registers 0 to 30 were written above; register 31 was not and still reads 0.
        EXPECT_EQ(values[31], 0);

        // Set on the device behind the host's back. The bit write must read the current value
        // first: 0x10 with bit 3 set gives 0x18, while the 0x89 written earlier would give
        // something else.
        bench.device->SetRegister(9, 0x10);
        bench.fpga->WriteRegisterBit(9, 1, 3);
        EXPECT_EQ(bench.device->Register(9), 0x18);
        // Clearing bit 4 turns 0x18 into 0x08 and leaves bit 3 alone.
        bench.fpga->WriteRegisterBit(9, 0, 4);
        EXPECT_EQ(bench.device->Register(9), 0x08);
        EXPECT_EQ(bench.device->Commands().back(), (Bytes{0x80, 1, 9, 0x08}));
        EXPECT_TRUE(bench.device->Violations().empty());
    }
}

TEST(FpgaFeatures, ConfirmedRegisterWritesOfTheFx3Models)
{
    EmulatedFpgaFixture bench(DeviceType::PeltoQor16, false, {{.kind = LegacyFault::RegisterWriteRefused}});
    // On this family 32 pairs end the call quietly, whereas the FX2 class treats them as a
    // contract violation. As no packet goes out, the fault is still waiting for the next write.
    bench.fpga->WriteRegisters(Pairs(32));  // outside the command: nothing is sent
    EXPECT_TRUE(bench.device->Commands().empty());
    EXPECT_THROW(bench.fpga->WriteRegister(1, 2), RecoverableException);
}

struct ProgressCall
{
    bool done;
    double fraction;
};

TEST(FpgaFeatures, Fx2BitstreamSectionsAndProgress)
{
    struct Case
    {
        std::size_t size;
        std::vector<std::size_t> packets;  // data bytes per configuration packet
        // One fewer than the number of packets, since the last section is covered by the final
        // report; zero for an empty bitstream.
        std::size_t progressCalls;         // partial reports
    };
    // 130 splits into 62 + 62 + 6. The sizes 124 and 62 check that an exact multiple does not
    // produce an empty packet at the end.
    const Case cases[] = {{130, {62, 62, 6}, 2}, {124, {62, 62}, 1}, {0, {}, 0}, {62, {62}, 0}};
    for (const auto& c : cases)
    {
        EmulatedFpgaFixture bench(DeviceType::Pelto16);
        std::vector<ProgressCall> calls;
        const Bytes bitstream = CountFromZero(c.size);
        bench.fpga->DownloadBitstream(
            bitstream,
            [&](bool done, double f) {
                calls.push_back({done, f});
            },
            0.5);
        const auto commands = bench.device->Commands();
        ASSERT_EQ(commands.size(), 1 + c.packets.size()) << c.size;
        // The reset goes out even when there is no data to send.
        EXPECT_EQ(commands[0], Bytes{0x7E});
        for (std::size_t i = 0; i < c.packets.size(); ++i)
        {
            EXPECT_EQ(commands[1 + i][0], 0x7F);
            EXPECT_EQ(commands[1 + i][1], c.packets[i]);
            EXPECT_EQ(commands[1 + i].size(), 2 + c.packets[i]);
        }
        EXPECT_EQ(bench.device->ConfigurationData(), bitstream);
        // The final report comes in addition to the partial ones, so an empty bitstream still
        // reports once.
        ASSERT_EQ(calls.size(), c.progressCalls + 1) << c.size;
        if (c.size == 130)
        {
            // The download covers the range from the start fraction 0.5 up to 1, so after 62 of
            // 130 bytes it stands at about 0.738.
            EXPECT_DOUBLE_EQ(calls[0].fraction, 0.5 + 0.5 * 62.0 / 130.0);
        }
        EXPECT_TRUE(calls.back().done);
        EXPECT_EQ(calls.back().fraction, 1.0);
    }
}

TEST(FpgaFeatures, Fx3BitstreamPacketsFillTheEndpoint)
{
    for (const bool superSpeed : {false, true})
    {
        EmulatedFpgaFixture bench(DeviceType::PeltoQor8, superSpeed);
        const Bytes bitstream = CountFromZero(3000);
        // An empty progress function is allowed and must not be called.
        bench.fpga->DownloadBitstream(bitstream, {}, 0);
        const auto commands = bench.device->Commands();
        // With the 3 header bytes the packets are 511 and 1023 bytes long, one below the 512 and
        // 1024 bytes of a bulk packet at high and super speed.
        const std::size_t section = superSpeed ? 1020 : 508;
        EXPECT_EQ(commands[1].size(), 3 + section);
        // The length is sent low byte first: 1020 is 0x03FC, so FC comes before 03.
        EXPECT_EQ(commands[1][1] | (commands[1][2] << 8), static_cast<int>(section));
        EXPECT_EQ(bench.device->ConfigurationData(), bitstream);
    }
    EmulatedFpgaFixture refused(DeviceType::PeltoQor8, false,
                                {{.kind = LegacyFault::FpgaResetRefused}, {.kind = LegacyFault::ConfigurationRefused}});
    try
    {
        refused.fpga->ResetFpga();
        FAIL();
    }
    catch (const RecoverableException& e)
    {
        EXPECT_STREQ(e.message(), "Failed to reset fpga");
    }
    std::vector<ProgressCall> calls;
    const auto record = [&](bool d, double f) { calls.push_back({d, f}); };
    // 600 bytes need two sections of at most 508, so a successful first section would already have
    // left a partial report.
    EXPECT_THROW(refused.fpga->DownloadBitstream(CountFromZero(600), record, 0), RecoverableException);
    EXPECT_TRUE(calls.empty());  // no final report after a failed section
}

TEST(FpgaFeaturesDeathTest, CountsBitsAndValuesAreContracts)
{
    EmulatedFpgaFixture bench(DeviceType::Pelto16);
    ZELKOR_EXPECT_DEATH(bench.fpga->WriteRegisters(Pairs(32)), "too many registers for single write command");
    // A read must name between 1 and 62 registers; both ends are checked here.
    ZELKOR_EXPECT_DEATH(bench.fpga->ReadRegisters({}), "Invalid number of registers");
    ZELKOR_EXPECT_DEATH(bench.fpga->ReadRegisters(Bytes(63)), "Invalid number of registers");
    // Bit offsets run from 0 to 7, and the value must be 0 or 1.
    ZELKOR_EXPECT_DEATH(bench.fpga->WriteRegisterBit(1, 1, 8), "Invalid offset value");
    ZELKOR_EXPECT_DEATH(bench.fpga->WriteRegisterBit(1, 2, 1), "Trying to write an invalid bit value to register");
    // One byte more than the 62 that fit beside the two header bytes of an FX2 packet.
    const Bytes big(63);
    ZELKOR_EXPECT_DEATH(bench.fpga->WriteConfigurationData(big.data(), 63),
                        "WriteConfigurationData does not support lengths larger than 62/509");
}

}  // namespace
}  // namespace Zelkor::Testing
