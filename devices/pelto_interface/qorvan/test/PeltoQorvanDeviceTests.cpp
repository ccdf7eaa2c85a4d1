/*
 * Tests the 8- and 16-channel models on an emulated two-FPGA board, and their simulated editions
 * without one. The board tests look at the bench's record of register writes, starts and stops,
 * and at the data and error callbacks, to see that a capture powers the banks, starts, stops and
 * powers down, and that a refused start is reported. The simulated tests check that data flows and
 * that the bus width follows the model. Callbacks can arrive while a test is waiting, so the
 * counters it polls are atomic.
 */
#include "pelto_interface/qorvan/PeltoQorvanDevice.h"

#include "pelto_interface/testing/EmulatedTwoFpgaFixture.h"
#include "pelto_interface/two_fpga/testing/SimulatedBusWidth.h"

#include "base_device/DeviceErrors.h"
#include "zelkor_base/testing/WaitUntil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace Zelkor::Testing {
namespace {

using Bytes = std::vector<uint8_t>;
using RegisterWrites = std::vector<std::pair<uint8_t, uint8_t>>;
using namespace std::chrono_literals;

// Filters the log down to one register, keeping the order of the writes. A caller that passes a
// count taken earlier as `from` leaves out what was written before it, such as by Initialize; a
// `from` at or past the end gives an empty result.
std::vector<uint8_t> WrittenValues(const RegisterWrites& writes, uint8_t reg, std::size_t from = 0)
{
    std::vector<uint8_t> values;
    for (std::size_t i = from; i < writes.size(); ++i)
        if (writes[i].first == reg)
            values.push_back(writes[i].second);
    return values;
}

DeviceSettings OneDigitalChannel(PeltoQorvanDevice& model, uint32_t rate = 1000000)
{
    DeviceSettings settings = model.GetDeviceSettings();
    for (uint32_t i = 0; i < settings.NumChannels(); ++i)
    {
        // Selectability is tested first because channels 8..15 of the 16-channel model are
        // Unavailable below super speed without the option. Channel 0 ends up as the sole digital
        // channel, with the analog sides off.
        if (settings.ChannelConfigByIndex(i).IsDigitalSelectable())
            settings.ChannelConfigByIndex(i).EnableDigital(i == 0);
        if (settings.ChannelConfigByIndex(i).IsAnalogSelectable())
            settings.ChannelConfigByIndex(i).EnableAnalog(false);
    }
    settings.SetAnalogAdvancedPerformanceOption(SampleRateOption(rate));
    return settings;
}

TEST(PeltoQorvanDevice, ConstructionReadsTheBuildDateAndTheId)
{
    EmulatedTwoFpgaFixture bench(DeviceType::PeltoQor8, 4, 0, false, 0x1234);
    // Set before the model exists, because its constructor already queries the date. The explicit
    // call further down repeats the query and must get the same text.
    bench.board->SetBuildDate("Mar  3 2021");
    PeltoQorvan8Device model(DependencyInjector{}, bench.host);
    EXPECT_EQ(model.GetDeviceId(), (DeviceId{0x1234, DeviceType::PeltoQor8}));
    EXPECT_EQ(model.ReadFirmwareBuildDate(), "Mar  3 2021");
}

TEST(PeltoQorvanDevice, UpperBankOfferedBySpeedOrOption)
{
    struct Case
    {
        bool superSpeed;
        bool option;
        bool upperSelectable;
    };
    // Either super speed or the option is enough to open the upper bank; with neither, it stays
    // closed.
    for (const Case& c : {Case{false, false, false}, Case{false, true, true}, Case{true, false, true}})
    {
        EmulatedTwoFpgaFixture bench(DeviceType::PeltoQor16, 4, 0, c.superSpeed);
        PeltoQorvan16Device model(DependencyInjector{}, bench.host, c.option);
        const DeviceSettings settings = model.GetDeviceSettings();
        ASSERT_EQ(settings.NumChannels(), 16u);
        // Channels 7 and 8 sit on either side of the bank boundary, so this pair shows exactly
        // where the restriction begins.
        EXPECT_TRUE(settings.ChannelConfigByIndex(7).IsDigitalSelectable());
        EXPECT_EQ(settings.ChannelConfigByIndex(8).IsDigitalSelectable(), c.upperSelectable);
        EXPECT_EQ(settings.GetVoltageOption(), "3.3+ Volts");
    }
    PeltoQorvan16Device simulated(DependencyInjector{}, DeviceId{1, DeviceType::PeltoQor16});
    EXPECT_EQ(simulated.GetUsbSpeed(), UsbSpeed::USB_SUPER_SPEED);
    EXPECT_TRUE(simulated.GetDeviceSettings().ChannelConfigByIndex(15).IsDigitalSelectable());
}

TEST(PeltoQorvanDevice, CapturePowersTheBanksStartsAndPowersThemDownAtTheEnd)
{
    EmulatedTwoFpgaFixture bench(DeviceType::PeltoQor16, 4);
    PeltoQorvan16Device model(DependencyInjector{}, bench.host, false);
    model.Initialize();
    EXPECT_EQ(bench.device->Register(0x12), 0x04);
    // Taken after Initialize, so the lists below hold the capture's own writes.
    const std::size_t from = bench.device->RegisterWrites().size();
    std::atomic<uint64_t> received{0};
    std::vector<PeltoError> errors;
    auto data = model.RegisterDataCallback([&](DeviceId, LogicAnalyzerDevice::Buffer b) { received += b.size; });
    auto error = model.RegisterErrorCallback([&](DeviceId, const PeltoError& e) { errors.push_back(e); });
    DeviceSettings settings = OneDigitalChannel(model);
    model.StartSampling(settings);
    WaitUntil([&] { return received.load() > 0u; });
    EXPECT_GT(received.load(), 0u);
    model.Stop();
    const RegisterWrites writes = bench.device->RegisterWrites();
    // Register 0x15 powers the banks and register 0x00 is the FPGA control; each goes to 0x01 for
    // the capture and back to 0x00. The lists are separate, so they show the order within a
    // register, not between the two.
    EXPECT_EQ(WrittenValues(writes, 0x15, from), (std::vector<uint8_t>{0x01, 0x00}));  // bank 0 only at high speed
    EXPECT_EQ(WrittenValues(writes, 0x00, from), (std::vector<uint8_t>{0x01, 0x00}));
    EXPECT_EQ(bench.device->StartCount(), 1u);
    EXPECT_EQ(bench.device->StopCount(), 1u);
    EXPECT_TRUE(errors.empty());
    EXPECT_TRUE(bench.device->Violations().empty());
}

TEST(PeltoQorvanDevice, StartReplies)
{
    {
        EmulatedTwoFpgaFixture bench(DeviceType::PeltoQor8, 4);
        PeltoQorvan8Device model(DependencyInjector{}, bench.host);
        model.Initialize();
        // The reply is changed after Initialize, so the refusal hits the capture's start command.
        bench.board->SetStartReply(0x05, 0x00);
        std::vector<PeltoError> errors;
        auto error = model.RegisterErrorCallback([&](DeviceId, const PeltoError& e) { errors.push_back(e); });
        DeviceSettings settings = OneDigitalChannel(model);
        model.StartSampling(settings);
        // The error list is read straight after StartSampling, with no wait and no Stop: the
        // failure has to be reported through the callback by the time the call returns. The
        // assertion also guards errors[0].
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].code, PeltoErrorCode::DeviceSetupFailureException);
        EXPECT_EQ(WrittenValues(bench.device->RegisterWrites(), 0x00).back(), 0x00);  // no FPGA start
    }
    {
        EmulatedTwoFpgaFixture bench(DeviceType::PeltoQor8, 4);
        PeltoQorvan8Device model(DependencyInjector{}, bench.host);
        model.Initialize();
        bench.board->SetStartReply(0x07, 0x01);  // logged, but the capture starts
        std::atomic<uint64_t> received{0};
        auto data = model.RegisterDataCallback([&](DeviceId, LogicAnalyzerDevice::Buffer b) { received += b.size; });
        DeviceSettings settings = OneDigitalChannel(model);
        model.StartSampling(settings);
        // Data arriving proves that the second reply byte does not block the start, since the
        // first one is still 0x07.
        WaitUntil([&] { return received.load() > 0u; });
        model.Stop();
        EXPECT_GT(received.load(), 0u);
    }
}

TEST(PeltoQorvanDevice, VoltageLevelAndLed)
{
    EmulatedTwoFpgaFixture bench(DeviceType::PeltoQor8, 4);
    PeltoQorvan8Device model(DependencyInjector{}, bench.host);
    // Initialize is not called in this test, so the 0x04 comes from SetVoltageLevel: 1 << 2.
    model.SetVoltageLevel(2);
    EXPECT_EQ(bench.device->Register(0x12), 0x04);
    model.SetLedColor(1, 2, 3);
    const RegisterWrites writes = bench.device->RegisterWrites();
    // The last three writes are compared in order, so red, green and blue must go to 0x0F, 0x10
    // and 0x11 in that sequence.
    EXPECT_EQ(RegisterWrites(writes.end() - 3, writes.end()), (RegisterWrites{{0x0F, 1}, {0x10, 2}, {0x11, 3}}));
    // This model is built on a USB device, so the value is the board's reply and not the constant
    // for simulated devices; a failed query would have given 0.0.
    EXPECT_EQ(model.ReadStatusValue(), 37.0);

    bench.device->Unplug();
    try
    {
        model.SetLedColor(1, 2, 3);
        FAIL();
    }
    catch (const RecoverableException& e)
    {
        // rfind with position 0 matches at the very start or not at all, so this checks that the
        // message begins with the prefix SetLedColor passes on.
        EXPECT_EQ(std::string(e.message()).rfind("Device unresponsive: ", 0), 0u) << e.message();
    }
}

TEST(PeltoQorvanDevice, SimulatedEditionsStreamThirtyTwoBitWords)
{
    for (const DeviceType type : {DeviceType::PeltoQor8, DeviceType::PeltoQor16})
    {
        std::unique_ptr<PeltoQorvanDevice> model;
        if (type == DeviceType::PeltoQor8)
            model = std::make_unique<PeltoQorvan8Device>(DependencyInjector{}, DeviceId{8, type});
        else
            model = std::make_unique<PeltoQorvan16Device>(DependencyInjector{}, DeviceId{16, type});
        model->Initialize();
        std::atomic<int> buffers{0};
        auto data = model->RegisterDataCallback([&](DeviceId, LogicAnalyzerDevice::Buffer) { ++buffers; });
        DeviceSettings settings = OneDigitalChannel(*model, 100000000);
        model->StartSampling(settings);
        // Two buffers show that the stream continues past its first delivery. The width of the
        // words is checked in the next test.
        WaitUntil([&] { return buffers.load() >= 2; });
        // `buffers` is declared after the model and so is destroyed before it. Stopping here ends
        // the stream while the counter still exists.
        model->Stop();
        EXPECT_GE(buffers.load(), 2);
    }
}

// The data bus is the edition's model's (32 bits), whatever id the simulated device was given.
TEST(PeltoQorvanDevice, SimulatedEditionsStreamOnTheirModelsBusWhateverTheirId)
{
    // Neither type belongs to these two models, so a bus width or settings type taken from the id
    // would show up as a mismatch.
    for (const DeviceType idType : {DeviceType::Unknown, DeviceType::Pelto8})
    {
        SCOPED_TRACE(fmt::format("{}", idType));
        PeltoQorvan8Device eight(DependencyInjector{}, DeviceId{8, idType});
        PeltoQorvan16Device sixteen(DependencyInjector{}, DeviceId{16, idType});
        // The casts give both pointers the same type, which the braced list needs for its element
        // type to be deduced.
        for (PeltoQorvanDevice* model :
             {static_cast<PeltoQorvanDevice*>(&eight), static_cast<PeltoQorvanDevice*>(&sixteen)})
        {
            model->Initialize();
            EXPECT_EQ(model->GetDeviceSettings().GetDeviceType(), model->GetModel().type);
            EXPECT_EQ(SimulatedBusWidth(*model, 100000000), 32u);
        }
        // Repeated per model, because the loop compares the settings with GetModel() and would
        // also pass if both carried the same wrong type.
        EXPECT_EQ(eight.GetModel().type, DeviceType::PeltoQor8);
        EXPECT_EQ(sixteen.GetModel().type, DeviceType::PeltoQor16);
    }
}

}  // namespace
}  // namespace Zelkor::Testing
