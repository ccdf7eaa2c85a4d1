/*
 * Tests the model against an emulated device for its commands and error reports, and as a
 * simulated device for data layout, pacing and overlays. Received collects what the callbacks
 * deliver, and a test waits on it for buffers or errors before judging them. Choose picks a rate
 * by its place in the option table, so a change to that table's order changes what these tests
 * run.
 */
#include "pelto_interface/dovik/PeltoDovikDevice.h"

#include "pelto_interface/LegacyProtocol.h"
#include "pelto_interface/testing/EmulatedLegacyFixture.h"
#include "pelto_interface/testing/ModelOutput.h"

#include "Analyzer/SimulationChannelDescriptor.h"
#include "base_device/DeviceErrors.h"
#include "zelkor_base/testing/DeathTestLog.h"
#include "zelkor_base/testing/LogCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <mutex>

namespace Zelkor::Testing {
namespace {

using namespace LegacyProtocol;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// The model's settings with option `index` (0-based, table order) chosen.
DeviceSettings Choose(PeltoDovikDevice& model, std::size_t index)
{
    DeviceSettings settings = model.GetDeviceSettings();
    std::vector<SampleRateOption> options;
    settings.GetAnalogBasicPerformanceOptions(options);
    // Options 0 to 5 have analog and 6 to 9 are digital only; at() throws for an index past the
    // end.
    settings.SetAnalogBasicPerformanceOption(options.at(index));
    return settings;
}

TEST(PeltoDovikDevice, OptionsAndStartCodes)
{
    EmulatedLegacyFixture bench(LegacyOptions(DeviceType::Pelto4, 0x44));
    PeltoDovikDevice model(bench.host);
    EXPECT_EQ(model.GetDeviceId(), (DeviceId{0x44, DeviceType::Pelto4}));
    EXPECT_EQ(model.GetGeneration(), 2u);
    DeviceSettings settings = model.GetDeviceSettings();
    std::vector<SampleRateOption> options;
    settings.GetAnalogBasicPerformanceOptions(options);
    ASSERT_EQ(options.size(), 10u);
    // Option 0 delivers the full 6 MHz of analog, while option 1 delivers 125 kHz and so counts as
    // downsampled.
    EXPECT_FALSE(options[0].IsDownsampled());
    EXPECT_TRUE(options[1].IsDownsampled());

    struct Case
    {
        std::size_t option;
        uint8_t code;
        bool analog;
    };
    // Digital-only codes are 48 MHz over the rate: 12, 6, 3 and 1 MHz give 4, 8, 16 and 48. Both
    // analog options must give 0 although their delivered rates differ.
    for (const Case c : {Case{6, 4, false}, Case{7, 8, false}, Case{8, 16, false}, Case{9, 48, false}, Case{0, 0, true},
                         Case{1, 0, true}})
    {
        DeviceSettings chosen = Choose(model, c.option);
        model.StartSampling(chosen);
        EXPECT_EQ(model.IsAnalogEnabled(), c.analog);
        EXPECT_EQ(bench.device->Commands().back(), (Bytes{kStart, c.code})) << c.option;
        model.Stop();
        // Looking at the last command again shows that Stop sent its own after the start command.
        EXPECT_EQ(bench.device->Commands().back(), Bytes{kStop});
    }

    // 8 MHz is not offered, yet divides 24 MHz: code 6.
    DeviceSettings eight(DeviceType::Pelto4, model.GetDeviceId(), false);
    eight.AddChannel(ChannelKind::DigitalAndAnalog, ChannelMode::AlwaysEnabled, ChannelMode::Selectable, 0, 5);
    eight.SetAnalogBasicOptions({SampleRateOption(8000000)}, 8);
    eight.SetAnalogBasicPerformanceOption(SampleRateOption(8000000));
    model.StartSampling(eight);
    EXPECT_EQ(bench.device->Commands().back(), (Bytes{kStart, 6}));
    ExpectStopsPromptly(model);
}

TEST(PeltoDovikDevice, StreamsAndReportsErrors)
{
    // The second capture's stream fails.
    EmulatedLegacyFixture bench(LegacyOptions(
        DeviceType::Pelto4, 0x1234, {{.kind = LegacyFault::StreamError, .fromPacket = 2, .command = kStart}}));
    PeltoDovikDevice model(bench.host);
    Received received(model);
    DeviceSettings settings = Choose(model, 6);
    model.StartSampling(settings);
    // Three buffers show that the stream keeps running, so the empty error list below is that of a
    // working capture ended on request.
    ASSERT_TRUE(received.WaitForBuffers(3));
    ExpectStopsPromptly(model);
    EXPECT_TRUE(received.codes.empty());

    // The same model and settings are used again, so this also covers a restart after a stop.
    model.StartSampling(settings);
    ASSERT_TRUE(received.WaitForErrors(1));
    model.Stop();
    std::lock_guard lock(received.mutex);
    // Any real error code will do here; the test does not fix which one a stream error becomes.
    EXPECT_NE(received.codes[0], PeltoErrorCode::NoException);
}

TEST(PeltoDovikDevice, UnpluggedDeviceFailsSetUpAndLed)
{
    EmulatedLegacyFixture bench(LegacyOptions(DeviceType::Pelto4));
    PeltoDovikDevice model(bench.host);
    model.SetLedColor(0, 15, 0);
    // Shows the command working while the device is present, so the failure further down comes
    // from the unplugging.
    EXPECT_EQ(bench.device->Commands().back(), (Bytes{kLedColor, 0, 15, 0}));
    Received received(model);
    bench.device->Unplug();
    DeviceSettings settings = Choose(model, 6);
    // The failed setup arrives through the error callback; an exception out of this call would
    // fail the test.
    model.StartSampling(settings);
    ASSERT_TRUE(received.WaitForErrors(1));
    EXPECT_EQ(received.codes[0], PeltoErrorCode::DeviceSetupFailureException);
    try
    {
        model.SetLedColor(0, 15, 0);
        // Reached only if the call above did not throw.
        FAIL();
    }
    catch (const RecoverableException& e)
    {
        // Searching backwards from position 0 can match only at the start, so this checks the
        // prefix and leaves the rest of the message open.
        EXPECT_EQ(std::string(e.message()).rfind("Device unresponsive. Error: ", 0), 0u);
    }
    // Stopping after a setup that failed must also work.
    model.Stop();
}

// A capture that dies with its device ends with a report, not in silence, although the stop
// command cannot reach the device either.
TEST(PeltoDovikDevice, UnpluggedMidCaptureIsReported)
{
    EmulatedLegacyFixture bench(LegacyOptions(DeviceType::Pelto4));
    PeltoDovikDevice model(bench.host);
    Received received(model);
    // Created before the capture starts so that it sees the message logged when the stop command
    // fails.
    LogCapture log;
    DeviceSettings settings = Choose(model, 6);
    model.StartSampling(settings);
    // Waiting for data first makes the unplugging hit a running capture; a device gone before the
    // start gives DeviceSetupFailureException, as the test above shows.
    ASSERT_TRUE(received.WaitForBuffers(1));
    bench.device->Unplug();
    ASSERT_TRUE(received.WaitForErrors(1));
    {
        std::lock_guard lock(received.mutex);
        // Comparing the whole list also proves that the loss is reported once, without a second
        // code for the failed stop command.
        EXPECT_EQ(received.codes, std::vector<PeltoErrorCode>{PeltoErrorCode::OtherUsbException});
    }
    EXPECT_TRUE(log.WaitFor("Failed to send stop command to device."));
    ExpectStopsPromptly(model);
}

TEST(PeltoDovikDevice, SimulatedDigitalAndAnalogLayout)
{
    PeltoDovikDevice model(DeviceId{0x99, DeviceType::Pelto4});
    Received received(model);
    DeviceSettings analog = Choose(model, 1);  // 12 MHz digital, 125 kHz delivered analog
    model.StartSampling(analog);
    ASSERT_TRUE(received.WaitForBuffers(2));
    ExpectStopsPromptly(model);
    {
        std::lock_guard lock(received.mutex);
        const Bytes& first = received.buffers[0];
        ASSERT_EQ(first.size(), model.GetTransferSize());
        // The generator's period for this option, 15625 samples. It is worked out here separately,
        // so a change to the formula in FakeSineSample needs the same change here.
        const uint32_t period = 125000 / 8;
        for (std::size_t k = 0; k < 200; ++k)
        {
            const double expected = (std::sin(k * 6.283185307179586 / period) * 0.5 + 0.5) * 255;
            // Digital bytes are at even offsets and analog at odd ones, so analog sample k is byte
            // 2k + 1. The cast truncates as the generator does: the first value, 127.5, is stored
            // as 127.
            ASSERT_EQ(first[2 * k + 1], static_cast<uint8_t>(expected)) << k;
            ASSERT_EQ(first[2 * k] & 0x0F, first[2 * k] >> 4);  // the two samples of a still signal
        }
        const std::size_t analogPerBuffer = first.size() / 2;
        const double next = (std::sin(analogPerBuffer * 6.283185307179586 / period) * 0.5 + 0.5) * 255;
        EXPECT_EQ(received.buffers[1][1], static_cast<uint8_t>(next));  // the sine goes on across buffers
        // Emptied so that the wait below is met by a buffer of the digital capture and not by one
        // left from this run.
        received.buffers.clear();
    }

    DeviceSettings digital = Choose(model, 6);
    EXPECT_FALSE(digital.ChannelConfigByIndex(0).IsAnalogEnabled());
    model.StartSampling(digital);
    ASSERT_TRUE(received.WaitForBuffers(1));
    model.Stop();
    EXPECT_FALSE(model.IsAnalogEnabled());
}

TEST(PeltoDovikDevice, SimulatedDataKeepsToRealTime)
{
    PeltoDovikDevice model(DeviceId{0x98, DeviceType::Pelto4});
    Received received(model);
    DeviceSettings settings = Choose(model, 9);  // 1 MHz digital only: 2 x 20480 samples, 41 ms a buffer
    const auto start = std::chrono::steady_clock::now();
    model.StartSampling(settings);
    ASSERT_TRUE(received.WaitForBuffers(3));
    model.Stop();
    // Taken after Stop, so the time covers every buffer that was delivered.
    const auto elapsed = std::chrono::steady_clock::now() - start;
    std::lock_guard lock(received.mutex);
    // Never ahead of the clock: one buffer at the start, then one per 40.96 ms at most. The
    // pace is kept in whole milliseconds, so a buffer may come up to 1 ms early.
    const auto allowed = 1 + (std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count() + 1000) / 40960;
    // The third buffer is due after 81 ms: (81000 + 1000) / 40960 is 2, which allows 3. Without
    // the added 1000 it would be 1, and a buffer on schedule would fail.
    EXPECT_LE(static_cast<int64_t>(received.buffers.size()), allowed);
    EXPECT_EQ(received.buffers[0].size(), 20480u);
}

TEST(PeltoDovikDevice, ModifyFakeDataOverlaysTransitions)
{
    PeltoDovikDevice model(DeviceId{1, DeviceType::Pelto4});
    SimulationChannelDescriptorData record;
    // Two toggles one sample apart make channel 1 high for sample 3 alone.
    record.mTransitions = {3, 4};
    Bytes buffer(4, 0);
    model.ModifyFakeData(1, buffer.data(), 8, 0, 1, 1, false, record);
    EXPECT_EQ(buffer[1], 0x20);  // sample 3 high (odd: bit 5)
    // The mask 0x22 covers both of channel 1's bits, here for samples 4 and 5.
    EXPECT_EQ(buffer[2] & 0x22, 0);
    // The next buffer starts after the last transition: the level stays (two toggles: low).
    Bytes next(4, 0xFF);
    // Passing the same record continues from its stored position, 2. The buffer starts as all
    // ones, so the check shows that a low level clears bits and does not merely leave them unset.
    model.ModifyFakeData(1, next.data(), 8, 8, 1, 1, false, record);
    for (const uint8_t b : next)
        EXPECT_EQ(b & 0x22, 0);

    SimulationChannelDescriptorData one;
    one.mTransitions = {2};
    Bytes strided(8, 0);
    // Sample 4 is in the third digital byte, which stride 2 puts at offset 4; from there both of
    // channel 0's bits are set, giving 0x11.
    model.ModifyFakeData(2, strided.data(), 8, 0, 2, 0, false, one);  // multiplier 2: toggles at sample 4
    EXPECT_EQ(strided[0], 0);
    EXPECT_EQ(strided[2], 0);
    EXPECT_EQ(strided[4], 0x11);
    EXPECT_EQ(strided[6], 0x11);
}

TEST(PeltoDovikDevice, SimulationSourcesDrawTheirChannels)
{
    PeltoDovikDevice model(DeviceId{0x99, DeviceType::Pelto4});
    auto group = std::make_shared<SimulationChannelDescriptorGroup>();
    Channel mine(0x99, 2);
    // Belongs to another device id, so the model has to pass over it.
    Channel other(0x12, 3);
    group->Add(mine, 1000000, BitState::High);  // a 1 MHz source on a 1 MHz capture
    group->Add(other, 1000000, BitState::High);
    // The lambda shares ownership of the group, which keeps the descriptors alive and at one
    // address for as long as the model may call it.
    model.AddSimulationSource([group](uint64_t upTo, uint32_t, SimulationChannelDescriptor** out) {
        auto* d = group->GetArray();
        // Adds a toggle every 100 samples to the first descriptor, at 100, 200 and so on, stopping
        // short of the requested sample. The second descriptor gets none.
        while (d->GetCurrentSampleNumber() + 100 < upTo)
        {
            d->Advance(100);
            d->Transition();
        }
        *out = group->GetArray();
        return group->GetCount();
    });
    Received received(model);
    DeviceSettings settings = Choose(model, 9);  // 1 MHz digital only
    model.StartSampling(settings);
    ASSERT_TRUE(received.WaitForBuffers(1));
    model.Stop();
    std::lock_guard lock(received.mutex);
    const Bytes& b = received.buffers[0];
    // Channel 2 is high for samples 0..99 and low from 100: bytes 0..49 and 50..99.
    EXPECT_EQ(b[0] & 0x44, 0x44);
    EXPECT_EQ(b[49] & 0x44, 0x44);
    EXPECT_EQ(b[50] & 0x44, 0);
    // Byte 100 starts at sample 200, where the second toggle makes the channel high again.
    EXPECT_EQ(b[100] & 0x44, 0x44);
}

TEST(PeltoDovikDeviceDeathTest, ContractViolations)
{
    PeltoDovikDevice model(DeviceId{1, DeviceType::Pelto4});
    SimulationChannelDescriptorData behind;
    // The last transition, at sample 2, lies before the buffer's first sample, 100, so the source
    // has nothing for this buffer and the overlay's requirement fails.
    behind.mTransitions = {1, 2};
    Bytes buffer(8);
    ZELKOR_EXPECT_DEATH(model.ModifyFakeData(1, buffer.data(), 8, 100, 1, 0, false, behind),
                        "A protocol analyzer has failed at producing enough fake data.");
    EmulatedLegacyFixture bench(LegacyOptions(DeviceType::Pelto4));
    // 24 MHz divided by 5 MHz leaves 4 MHz over, so ConfigureCapture refuses the rate. The model
    // is built inside the statement, so it belongs to the process that is expected to die.
    ZELKOR_EXPECT_DEATH(
        {
            PeltoDovikDevice real(bench.host);
            DeviceSettings five(DeviceType::Pelto4, real.GetDeviceId(), false);
            five.AddChannel(ChannelKind::Digital, ChannelMode::AlwaysEnabled, ChannelMode::NotPresent, 0, 0);
            five.SetAnalogBasicOptions({SampleRateOption(5000000)}, 8);
            five.SetAnalogBasicPerformanceOption(SampleRateOption(5000000));
            real.StartSampling(five);
        },
        "invalid sample rate");
}

}  // namespace
}  // namespace Zelkor::Testing
