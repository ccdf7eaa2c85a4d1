/*
 * Runs the host's EEPROM, I2C and USB identity features against an emulated controller of either
 * family, FX2 or FX3. A test prepares the device's memory or faults, calls a feature through the
 * fixture, and then compares the command packets the device recorded, the data that came back and
 * the resulting device state. The two families differ in header size, packet size and limits,
 * although both are reached through the same base pointer. Failures reported by the device surface
 * as RecoverableException, while wrong arguments from the caller end the process.
 */
#include "pelto_interface/ControllerFeatures.h"
#include "pelto_interface/LegacyProtocol.h"
#include "pelto_interface/testing/EmulatedLegacyFixture.h"

#include "base_device/DeviceErrors.h"
#include "zelkor_base/testing/DeathTestLog.h"

#include <gtest/gtest.h>

#include <functional>
#include <numeric>

namespace Zelkor::Testing {
namespace {

using namespace LegacyProtocol;
using Bytes = std::vector<uint8_t>;

// Takes the options by value and returns the changed copy, so that the fixture can finish them
// inside its base class initializer.
EmulatedLegacyOptions WithChip(EmulatedLegacyOptions options, uint32_t chipSize)
{
    options.eepromChipSize = chipSize;
    return options;
}

// An emulated controller of the given family and the host's features on it.
struct EmulatedControllerFixture : EmulatedLegacyFixture
{
    // The base class is built first, so device and host already exist when the body picks the
    // features for the family. Building sends no commands, which is why the tests can count
    // packets from zero.
    explicit EmulatedControllerFixture(DeviceType type, uint32_t chipSize = 0,
                                       std::vector<EmulatedLegacyFault> faults = {})
        : EmulatedLegacyFixture(WithChip(LegacyOptions(type, 0x1122334455667788ULL, std::move(faults)), chipSize))
    {
        const UsbEndpoint out(kCommandOut, 512, UsbEndpointType::Bulk);
        const UsbEndpoint in(kReplyIn, 512, UsbEndpointType::Bulk);
        if (device->IsFx3())
            features = std::make_unique<Fx3DeviceFeatures>(host, out, in);
        else
            features = std::make_unique<Fx2DeviceFeatures>(host, out, in);
    }
    // Holds an Fx3DeviceFeatures for the FX3 models, so calls through it follow that family's
    // packet layout and limits.
    std::unique_ptr<Fx2DeviceFeatures> features;
};

// Fills n bytes with rising values that wrap after 255, so a long block repeats every 256 bytes.
Bytes Sequence(std::size_t n, uint8_t first = 1)
{
    Bytes b(n);
    std::iota(b.begin(), b.end(), first);
    return b;
}

TEST(ControllerFeatures, EepromPacketsOfBothFamilies)
{
    EmulatedControllerFixture fx2(DeviceType::Pelto16);
    const Bytes data = Sequence(64);
    // 192 + 64 = 256, so this read ends exactly at the end of the FX2 EEPROM.
    fx2.device->SetEeprom(192, data);
    Bytes read(64);
    fx2.features->ReadEeprom(192, read.data(), 64);
    EXPECT_EQ(read, data);
    // Five header bytes and 59 data bytes fill the 64-byte packet completely.
    fx2.features->WriteEeprom(10, Sequence(59, 100));
    const auto fx2Commands = fx2.device->Commands();
    ASSERT_EQ(fx2Commands.size(), 2u);
    EXPECT_EQ(fx2Commands[0], (Bytes{0x07, kEepromReadGuard1, kEepromReadGuard2, 192, 64}));
    EXPECT_EQ(fx2Commands[1].size(), 64u);
    EXPECT_EQ(Bytes(fx2Commands[1].begin(), fx2Commands[1].begin() + 5),
              (Bytes{0x06, kEepromWriteGuard1, kEepromWriteGuard2, 10, 59}));
    EXPECT_EQ(fx2.device->Eeprom()[10], 100);

    EmulatedControllerFixture fx3(DeviceType::PeltoQor8);
    // The FX3 header takes 7 bytes because address and length have two bytes each, so 505 data
    // bytes fill 512.
    fx3.features->WriteEeprom(0, Sequence(505));
    fx3.device->SetEeprom(3000, Sequence(512));
    Bytes page(512);
    fx3.features->ReadEeprom(3000, page.data(), 512);
    EXPECT_EQ(page, Sequence(512));
    const auto fx3Commands = fx3.device->Commands();
    ASSERT_EQ(fx3Commands.size(), 2u);
    EXPECT_EQ(fx3Commands[0].size(), 512u);
    // The length goes out low byte first: 505 is 0x01F9, sent as F9 01. In the read command below,
    // address 3000 is 0x0BB8 and becomes B8 0B.
    EXPECT_EQ(Bytes(fx3Commands[0].begin(), fx3Commands[0].begin() + 7),
              (Bytes{0x06, kEepromWriteGuard1, kEepromWriteGuard2, 0, 0, 0xF9, 0x01}));
    EXPECT_EQ(fx3Commands[1], (Bytes{0x07, kEepromReadGuard1, kEepromReadGuard2, 0xB8, 0x0B, 0x00, 0x02}));
    EXPECT_TRUE(fx2.device->Violations().empty());
    EXPECT_TRUE(fx3.device->Violations().empty());
}

TEST(ControllerFeatures, Fx3EepromWriteAnsweredZeroIsAnError)
{
    // The emulated device refuses the write in its answer, and the host must turn that answer into
    // an exception instead of ignoring it.
    EmulatedControllerFixture fx3(DeviceType::PeltoQor16, 0, {{.kind = LegacyFault::EepromWriteRefused}});
    EXPECT_THROW(fx3.features->WriteEeprom(8, Bytes(8, 1)), RecoverableException);
}

TEST(ControllerFeatures, EepromReadRetriesOnlyTheRead)
{
    // The first request's first two reads time out, the second request's every read.
    EmulatedControllerFixture fx2(DeviceType::Pelto, 0,
                                  {{.kind = LegacyFault::ReplyTimeout, .times = 2},
                                   {.kind = LegacyFault::ReplyTimeout, .times = 3, .fromPacket = 2}});
    // Two timeouts are within the limit of three tries, so the third read still delivers the id.
    EXPECT_EQ(fx2.features->ReadDeviceId(), 0x1122334455667788ULL);
    EXPECT_EQ(fx2.device->Commands().size(), 1u);  // one request, three reads

    try
    {
        fx2.features->ReadDeviceId();
        // FAIL() returns from the test and throws nothing, so the handler below cannot swallow it.
        FAIL() << "no exception";
    }
    catch (const RecoverableException& e)
    {
        EXPECT_STREQ(e.message(), "LogicAnalyzerDevice::ReadEeprom failed after 3 tries.");
    }
}

TEST(ControllerFeatures, Fx2I2cChunksWithFirstAndLastFlags)
{
    EmulatedControllerFixture fx2(DeviceType::Pelto4);
    fx2.device->SetI2cDevice(0x50, Sequence(100));
    // The 0xEE filling makes a byte that the read leaves out show up in the comparison.
    Bytes read(100, 0xEE);
    EXPECT_EQ(fx2.features->ReadI2c(0x50, read.data(), 100), kI2cSuccess);
    EXPECT_EQ(read, Sequence(100));
    const Bytes data = Sequence(100, 7);
    EXPECT_EQ(fx2.features->WriteI2C(0x51, data.data(), 100), kI2cSuccess);
    const auto commands = fx2.device->Commands();
    ASSERT_EQ(commands.size(), 6u);
    // 100 bytes travel as 49 + 49 + 2. The last byte of the command is a flag field: 1 marks the
    // first chunk, 2 the last and 0 one in between.
    EXPECT_EQ(commands[0], (Bytes{0x88, 0x50, 49, 1}));
    EXPECT_EQ(commands[1], (Bytes{0x88, 0x50, 49, 0}));
    EXPECT_EQ(commands[2], (Bytes{0x88, 0x50, 2, 2}));
    // Four header bytes plus 49 data bytes.
    EXPECT_EQ(commands[3].size(), 53u);
    EXPECT_EQ(Bytes(commands[3].begin(), commands[3].begin() + 4), (Bytes{0x87, 0x51, 49, 1}));
    EXPECT_EQ(Bytes(commands[5].begin(), commands[5].begin() + 4), (Bytes{0x87, 0x51, 2, 2}));
    // The device joins the three chunks into one transfer, so the flags must bracket the data
    // correctly.
    EXPECT_EQ(fx2.device->I2cTransfers().back().bytes, data);

    // One chunk carries both flags; a first chunk of zeros ends the read with 1.
    Bytes small(49);
    // A device without content answers with zeros, and the host reads a first chunk of nothing but
    // zeros as a failed transfer.
    fx2.device->SetI2cDevice(0x52, {});
    EXPECT_EQ(fx2.features->ReadI2c(0x52, small.data(), 49), 1);
    EXPECT_EQ(fx2.device->Commands().back(), (Bytes{0x88, 0x52, 49, 3}));
    // data() of an empty vector may be null, and a write of length 0 must still succeed.
    Bytes none;
    EXPECT_EQ(fx2.features->WriteI2C(0x52, none.data(), 0), kI2cSuccess);
}

TEST(ControllerFeatures, Fx3I2cStatusPassesOnOrIsRefused)
{
    // The second transfer's status is 1, the third's 7.
    EmulatedControllerFixture fx3(DeviceType::PeltoQor8, 0,
                                  {{.kind = LegacyFault::I2cStatus, .parameter = 1, .fromPacket = 2},
                                   {.kind = LegacyFault::I2cStatus, .parameter = 7, .fromPacket = 3}});
    fx3.device->SetI2cDevice(0x20, {9, 8, 7});
    Bytes read(3, 0xEE);
    EXPECT_EQ(fx3.features->ReadI2c(0x20, read.data(), 3), kI2cSuccess);
    EXPECT_EQ(read, (Bytes{9, 8, 7}));
    // The three bytes also fit one command here, but it does not end in the 3 that FX2 uses for a
    // single chunk.
    EXPECT_EQ(fx3.device->Commands().back(), (Bytes{0x88, 0x20, 3, 0}));
    Bytes untouched(3, 0xEE);
    // Status 1 is handed to the caller as a result and the buffer stays as it was. Status 7, given
    // to the write below, is thrown instead.
    EXPECT_EQ(fx3.features->ReadI2c(0x20, untouched.data(), 3), 1);
    EXPECT_EQ(untouched, Bytes(3, 0xEE));
    EXPECT_THROW(fx3.features->WriteI2C(0x20, read.data(), 3), RecoverableException);
}

TEST(ControllerFeatures, UsbIdentityRoundTripsOnBothFamilies)
{
    for (const DeviceType type : {DeviceType::Pelto, DeviceType::PeltoQor16})
    {
        EmulatedControllerFixture bench(type);
        bench.features->SetVidPid(0x5A4B, 0x0116);
        EXPECT_EQ(bench.features->GetVidPid(), std::make_pair(uint16_t{0x5A4B}, uint16_t{0x0116}));
        const auto eeprom = bench.device->Eeprom();
        // The first EEPROM byte after setting the identity depends on the family, so the two
        // layouts cannot be exchanged.
        EXPECT_EQ(eeprom[0], type == DeviceType::Pelto ? 0xC0 : 0x43);
        SetIdToDevice(*bench.features, 0xABCDEF);
        EXPECT_EQ(bench.features->ReadDeviceId(), 0xABCDEFu);
    }
}

TEST(ControllerFeatures, Fx3ReEnumerates)
{
    EmulatedControllerFixture fx3(DeviceType::PeltoQor8);
    // Taken before the reset, because afterwards UsbDevice() returns a different device and the
    // old one could no longer be checked.
    const auto before = fx3.device->UsbDevice();
    fx3.features->ResetAndReEnumerate();
    EXPECT_EQ(fx3.device->ReEnumerations(), 1u);
    EXPECT_NE(fx3.device->UsbDevice(), before);
    EXPECT_FALSE(before->IsPlugged());
}

// Each contract logs its message and its condition as written.
TEST(ControllerFeaturesDeathTest, SizesAndAddressesAreContracts)
{
    EmulatedControllerFixture fx2(DeviceType::Pelto16);
    EmulatedControllerFixture fx3(DeviceType::PeltoQor8);
    Bytes buffer(600);
    const struct
    {
        // The lambdas refer to the fixtures and the buffer above and are called only within this
        // test, while those still exist.
        std::function<void()> call;
        // Matched as a regular expression, so the brackets and plus signs of the logged condition
        // are escaped.
        const char* text;
    } cases[] = {
        {[&] { fx2.features->ReadEeprom(200, buffer.data(), 64); },
         "Assert: eeprom is only 256 bytes : \\( starting_address \\+ num_bytes \\) <= EepromSizeMax\\(\\)"},
        {[&] { fx2.features->ReadEeprom(256, buffer.data(), 1); },
         "Assert: eeprom is only 256 bytes : starting_address < EepromSizeMax\\(\\)"},
        {[&] { fx2.features->ReadEeprom(0, buffer.data(), 65); },
         "Assert: ReadEeprom cannot read this much data 65 : num_bytes <= EepromPageSize\\(\\)"},
        {[&] { fx2.features->WriteEeprom(0, Bytes(60)); },
         "Assert: WriteEeprom cannot write this much data 65 : buffer.size\\(\\) <= EepromPageSize\\(\\)"},
        {[&] { fx2.features->ResetAndReEnumerate(); }, "Assert: ResetAndReEnumerate not supported : false"},
        {[&] { fx3.features->WriteEeprom(4096, Bytes(1)); },
         "Assert: eeprom is only 4096 bytes : destination_address < EepromSizeMax\\(\\)"},
        {[&] { fx3.features->WriteEeprom(500, Bytes(13)); },
         "Assert: eeprom is only 512 bytes : \\( destination_address \\+ data.size\\(\\) \\) <= EepromPageSize\\(\\)"},
        {[&] { fx3.features->ReadEeprom(0, buffer.data(), 513); },
         "Assert: ReadEeprom cannot read this much data \\(ep limit\\) 513 : num_bytes <= EepromPageSize\\(\\)"},
    };
    // A death test runs its statement in a child process, so one violated contract does not stop
    // the remaining cases.
    for (const auto& t : cases)
        ZELKOR_EXPECT_DEATH(t.call(), t.text);
}

}  // namespace
}  // namespace Zelkor::Testing
