/*
 * Runs the eight-channel model both against an emulated USB device and as a simulated device. The
 * emulated bench records the commands it gets and streams bytes that count up by one, so a kept
 * byte reveals its place in the stream. Captures start from settings holding a single rate, and a
 * Received collector gathers buffers and errors from the data and error callbacks until the test
 * has seen enough and stops the model. Other tests call the fake-data and output helpers directly,
 * some after a brief capture whose only use is to set the host divider.
 */
#include "pelto_interface/pelto/PeltoDevice.h"

#include "pelto_interface/LegacyProtocol.h"
#include "pelto_interface/RateUtilities.h"
#include "pelto_interface/testing/EmulatedLegacyFixture.h"
#include "pelto_interface/testing/ModelOutput.h"

#include "Analyzer/Channel.h"
#include "Analyzer/SimulationChannelDescriptor.h"
#include "base_device/DeviceErrors.h"
#include "zelkor_base/testing/DeathTestLog.h"

#include <gtest/gtest.h>

#include <mutex>

namespace Zelkor::Testing {
namespace {

using namespace LegacyProtocol;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// The model's settings with one rate offered and chosen (also rates the model does not offer).
DeviceSettings SettingsFor(PeltoDevice& model, uint32_t rate)
{
    // Built by hand instead of taken from GetDeviceSettings, so that the rate list can hold a rate
    // the model rejects; the death tests depend on that.
    DeviceSettings settings(DeviceType::Pelto, model.GetDeviceId(), model.IsSimulated());
    for (int i = 0; i < 8; ++i)
        settings.AddChannel(ChannelKind::Digital, ChannelMode::AlwaysEnabled, ChannelMode::NotPresent, 0, 0);
    settings.SetUsbSpeed(UsbSpeed::USB_HIGH_SPEED);
    settings.SetDigitalOnlyOptions({rate});
    settings.SetDigitalOnlyPerformanceOption(SampleRateOption(rate));
    return settings;
}

TEST(PeltoDevice, ReadsItsIdAndChecksItsEndpoints)
{
    EmulatedLegacyFixture bench(LegacyOptions(DeviceType::Pelto, 0xC0FFEE));
    PeltoDevice model(bench.host);
    EXPECT_EQ(model.GetDeviceId(), (DeviceId{0xC0FFEE, DeviceType::Pelto}));
    EXPECT_EQ(model.GetGeneration(), 0u);
    const DeviceSettings settings = model.GetDeviceSettings();
    EXPECT_EQ(settings.NumChannels(), 8u);
    EXPECT_EQ(settings.GetPerformanceInterfaceType(), PerformanceInterfaceType::DigitalOnly);

    EmulatedLegacyOptions wrong = LegacyOptions(DeviceType::Pelto);
    // 0x86 takes the place of 0x06: the same endpoint number with the direction bit set. Four
    // endpoints are listed but three match the expected addresses, hence the 3 in the message.
    wrong.endpoints = {{0x01, UsbTransferType::Bulk, 512},
                       {0x81, UsbTransferType::Bulk, 512},
                       {0x82, UsbTransferType::Bulk, 512},
                       {0x86, UsbTransferType::Bulk, 512}};
    EmulatedLegacyFixture wrongBench(wrong);
    try
    {
        PeltoDevice bad(wrongBench.host);
        // Reached only if the constructor did not throw; FAIL then leaves the test.
        FAIL();
    }
    catch (const RecoverableException& e)
    {
        EXPECT_STREQ(e.message(), "Incorrect endpoint count 3");
    }
}

TEST(PeltoDevice, RateTable)
{
    struct Case
    {
        uint32_t rate;
        // 48 MHz divided by the sampled rate, minus one: 6 MHz gives 8 - 1 = 7. Rates below 200
        // kHz are sampled at 200 kHz and so share 240 - 1 = 239.
        uint8_t code;
        // How many sampled bytes the host takes in for each one it keeps: 200 kHz / 25 kHz = 8.
        uint32_t divider;
        // A multiple of 4096 that grows with the byte rate, one step per 192,000 bytes/s rounded
        // down, at least one: 16 MHz gives 83 steps, 339968 bytes.
        uint32_t transfer;
    };
    const Case cases[] = {
        {24000000, 1, 1, 512000}, {16000000, 2, 1, 339968}, {12000000, 3, 1, 253952}, {8000000, 5, 1, 167936},
        {4000000, 11, 1, 81920},  {2000000, 23, 1, 40960},  {1000000, 47, 1, 20480},  {500000, 95, 1, 8192},
        {250000, 191, 1, 4096},   {200000, 239, 1, 4096},   {100000, 239, 2, 4096},   {50000, 239, 4, 4096},
        {25000, 239, 8, 4096},    {6000000, 7, 1, 126976},
    };
    EmulatedLegacyFixture bench(LegacyOptions(DeviceType::Pelto));
    PeltoDevice model(bench.host);
    for (const auto& c : cases)
    {
        DeviceSettings settings = SettingsFor(model, c.rate);
        model.StartSampling(settings);
        EXPECT_EQ(model.GetSampleRateCode(), c.code) << c.rate;
        EXPECT_EQ(model.GetLowSpeedDivider(), c.divider) << c.rate;
        EXPECT_EQ(model.GetTransferSize(), c.transfer) << c.rate;
        // Read without waiting, so the start command must have been sent by the time StartSampling
        // returns, and likewise the stop byte below once Stop returns.
        EXPECT_EQ(bench.device->Commands().back(), (Bytes{kStart, c.code}));
        model.Stop();
        EXPECT_EQ(bench.device->Commands().back(), Bytes{kStop});
    }
}

TEST(PeltoDevice, LowRatesAreDecimatedOnTheHost)
{
    EmulatedLegacyFixture bench(LegacyOptions(DeviceType::Pelto));
    PeltoDevice model(bench.host);
    // Must exist before the capture starts, because the checks below take buffers[0] to be the
    // first transfer of the stream.
    Received received(model);
    DeviceSettings settings = SettingsFor(model, 25000);
    model.StartSampling(settings);
    ASSERT_TRUE(received.WaitForBuffers(2));
    model.Stop();
    // The buffers are filled from the data callbacks, so they are read under the collector's
    // mutex.
    std::lock_guard lock(received.mutex);
    for (std::size_t b = 0; b < 2; ++b)
    {
        const Bytes& buffer = received.buffers[b];
        // A 4096-byte transfer at divider 8 keeps 512 bytes.
        ASSERT_EQ(buffer.size(), 512u);
        // Byte k of buffer b was byte b * 4096 + 8 * k of the stream, cut to eight bits: b = 1 and
        // k = 3 give 4120, which is 24.
        for (std::size_t k = 0; k < buffer.size(); ++k)
            ASSERT_EQ(buffer[k], static_cast<uint8_t>(b * 4096 + 8 * k)) << b << " " << k;
    }
    EXPECT_TRUE(received.codes.empty());  // a normal stop reports nothing
}

TEST(PeltoDevice, ShortTransfersAreDecimatedOnlyAsFarAsTheyReach)
{
    EmulatedLegacyFixture bench(
        LegacyOptions(DeviceType::Pelto, 0x1234, {{.kind = LegacyFault::ShortStreamRead, .parameter = 100}}));
    PeltoDevice model(bench.host);
    Received received(model);
    // 50 kHz means a divider of 4.
    DeviceSettings settings = SettingsFor(model, 50000);
    model.StartSampling(settings);
    ASSERT_TRUE(received.WaitForBuffers(2));
    model.Stop();
    std::lock_guard lock(received.mutex);
    ASSERT_EQ(received.buffers[0].size(), 25u);  // 100 bytes / 4
    for (std::size_t k = 0; k < 25; ++k)
        EXPECT_EQ(received.buffers[0][k], static_cast<uint8_t>(4 * k));
    // The second transfer is full again: 4096 / 4 = 1024 bytes.
    EXPECT_EQ(received.buffers[1].size(), 1024u);
    EXPECT_EQ(received.buffers[1][0], 100);  // the stream went on after the short read
}

TEST(PeltoDevice, StreamErrorsAndFailedStopsAreReported)
{
    // The first capture's stream fails; the second capture's stop command cannot be written.
    EmulatedLegacyFixture bench(
        LegacyOptions(DeviceType::Pelto, 0x1234,
                      {{.kind = LegacyFault::StreamError},
                       {.kind = LegacyFault::CommandWriteFails, .fromPacket = 2, .command = kStop}}));
    PeltoDevice model(bench.host);
    Received received(model);
    DeviceSettings settings = SettingsFor(model, 1000000);
    model.StartSampling(settings);
    ASSERT_TRUE(received.WaitForErrors(1));
    // The stream's end sends the stop byte by itself, even after a failure and before anyone calls
    // Stop; the error is reported only after that.
    EXPECT_EQ(bench.device->Commands().back(), Bytes{kStop});
    model.Stop();

    // A normal stop whose stop byte cannot be sent is reported as Unknown.
    model.StartSampling(settings);
    model.Stop();
    ASSERT_TRUE(received.WaitForErrors(2));
    std::lock_guard lock(received.mutex);
    // codes[0] belongs to the failed stream of the first capture, codes[1] to the stop command of
    // the second.
    EXPECT_EQ(received.codes[1], PeltoErrorCode::OtherUsbException);
}

TEST(PeltoDevice, StopsPromptlyWhileStreaming)
{
    EmulatedLegacyFixture bench(LegacyOptions(DeviceType::Pelto));
    PeltoDevice model(bench.host);
    Received received(model);
    DeviceSettings settings = SettingsFor(model, 24000000);
    model.StartSampling(settings);
    ASSERT_TRUE(received.WaitForBuffers(3));
    ExpectStopsPromptly(model);

    PeltoDevice simulated(DeviceId{5, DeviceType::Pelto});
    Received simulatedData(simulated);
    DeviceSettings simulatedSettings = SettingsFor(simulated, 200000);
    simulated.StartSampling(simulatedSettings);
    ASSERT_TRUE(simulatedData.WaitForBuffers(1));
    ExpectStopsPromptly(simulated);  // the thread sleeps until its next buffer is due
}

TEST(PeltoDevice, OutputPathExpandsWhatTheCallerFills)
{
    PeltoDevice model(DeviceId{5, DeviceType::Pelto});
    DeviceSettings settings = SettingsFor(model, 50000);
    // This capture serves only to set the divider to 4, which stays in force after Stop and is
    // what the output path expands by.
    model.StartSampling(settings);
    model.Stop();
    model.SetOnWriteData([](DeviceId, uint8_t* buffer, uint32_t length) {
        for (uint32_t i = 0; i < length; ++i)
            buffer[i] = static_cast<uint8_t>(i);
    });
    Bytes transfer(4096);
    model.OnWrite(transfer.data(), 4096, PeltoError{});
    // Each byte the caller filled in takes four neighbouring places: transfer[8] to transfer[11]
    // all hold 2. The full 4096 bytes use up the caller's first 1024.
    for (std::size_t j = 0; j < transfer.size(); ++j)
        ASSERT_EQ(transfer[j], static_cast<uint8_t>(j / 4));
    // A simulated model has no device to ask and answers 1.
    EXPECT_EQ(model.SendQueryCommand(), 1);
}

TEST(PeltoDevice, RandomTransitionsToggleEveryChannel)
{
    // A fixed seed makes the run repeatable.
    SeedLegacyRandom(99);
    Bytes buffer(100000);
    PeltoDevice::GenerateRandomTransitions(buffer.data(), static_cast<uint32_t>(buffer.size()), 500);
    // Gathers the bits that differ between neighbouring samples; 0xFF means each of the eight
    // channels toggled at least once. With a mean gap of 500, about 200 toggles per channel are
    // expected.
    uint8_t seen = 0;
    for (std::size_t i = 1; i < buffer.size(); ++i)
        seen |= buffer[i] ^ buffer[i - 1];
    EXPECT_EQ(seen, 0xFF);
}

TEST(PeltoDevice, CachedRandomTransitionsAreGeneratedOncePerLength)
{
    const uint32_t length = 100000;
    auto generated = [](uint32_t seed, uint32_t n) {
        SeedLegacyRandom(seed);
        Bytes bytes(n);
        PeltoDevice::GenerateRandomTransitions(bytes.data(), n, 5000);
        return bytes;
    };
    auto cached = [](uint32_t seed, uint32_t n) {
        SeedLegacyRandom(seed);
        Bytes bytes(n);
        PeltoDevice::GenerateRandomTransitionsCached(bytes.data(), n);
        return bytes;
    };
    cached(1, 1);  // whatever an earlier test left cached goes
    // On a new length the cache must draw from the generator just as a direct call with a mean gap
    // of 5000 does, so equal seeds give equal bytes.
    EXPECT_EQ(cached(7, length), generated(7, length));
    // The same length again: the kept bytes, whatever the generator would give now.
    EXPECT_EQ(cached(8, length), generated(7, length));
    // Shows that seeds 7 and 8 really differ; otherwise the check above would pass without any
    // cache.
    EXPECT_NE(generated(8, length), generated(7, length));
    // Another length: generated anew.
    EXPECT_EQ(cached(8, length - 1), generated(8, length - 1));
}

// One channel's transitions, at the source's rate.
SimulationChannelDescriptorData Record(std::vector<uint64_t> transitions)
{
    SimulationChannelDescriptorData record;
    record.mTransitions = std::move(transitions);
    return record;
}

// Which samples of a buffer have the bit set, as a string of 0 and 1.
std::string Levels(const Bytes& bytes, uint32_t bit)
{
    // The first sample is the leftmost character.
    std::string levels;
    for (const uint8_t b : bytes)
        levels += (b >> bit) & 1 ? '1' : '0';
    return levels;
}

TEST(PeltoDevice, ModifyFakeDataOverlaysOneChannel)
{
    struct Case
    {
        const char* mName;
        std::vector<uint64_t> mTransitions;
        uint64_t mFirstSample;
        uint32_t mMultiplier;
        BitState mInitial;
        const char* mLevels;
    };
    // A sample at a transition already has the new level. With multiplier 2, transitions 1 and 3
    // fall on samples 2 and 6. For a buffer starting at sample 100, transitions 10 and 20 cancel
    // out and 103 toggles at index 3, while 10 alone leaves the channel high from the start.
    const Case cases[] = {
        {"toggles at each transition", {3, 5}, 0, 1, BitState::Low, "00011000"},
        {"starts high", {3, 5}, 0, 1, BitState::High, "11100111"},
        {"no transitions keeps the level", {}, 0, 1, BitState::High, "11111111"},
        {"multiplier spreads the transitions", {1, 3}, 0, 2, BitState::Low, "00111100"},
        {"a buffer after the first transitions skips them", {10, 200}, 100, 1, BitState::Low, "11111111"},
        {"the skip keeps the parity", {10, 20, 103}, 100, 1, BitState::Low, "00011111"},
    };
    for (const auto& c : cases)
    {
        // A model of its own: read positions are kept by the record's address.
        PeltoDevice model(DeviceId{5, DeviceType::Pelto});
        const auto record = Record(c.mTransitions);
        // 0x5A mixes set and clear bits, so an overlay that touched a channel other than bit 5
        // would show up either way.
        Bytes buffer(8, 0x5A);
        model.ModifyFakeData(buffer.data(), 8, c.mFirstSample, c.mMultiplier, 5, c.mInitial, record);
        EXPECT_EQ(Levels(buffer, 5), c.mLevels) << c.mName;
        for (const uint8_t b : buffer)
            EXPECT_EQ(b & ~0x20, 0x5A & ~0x20) << c.mName;  // the other channels stay
    }
}

TEST(PeltoDevice, ModifyFakeDataContinuesAcrossBuffersAndFollowsTheDivider)
{
    PeltoDevice model(DeviceId{5, DeviceType::Pelto});
    // High from sample 6, low from 9, high from 12. The first buffer ends at sample 7 while the
    // channel is high, so the second has to carry on both the level and the position in the
    // record.
    const auto record = Record({6, 9, 12});
    Bytes first(8, 0);
    Bytes second(8, 0);
    model.ModifyFakeData(first.data(), 8, 0, 1, 0, BitState::Low, record);
    model.ModifyFakeData(second.data(), 8, 8, 1, 0, BitState::Low, record);
    EXPECT_EQ(Levels(first, 0) + Levels(second, 0), "0000001110001111");

    // At 25 kHz the host keeps every eighth sample: transitions land eight times further on.
    DeviceSettings slow = SettingsFor(model, 25000);
    model.StartSampling(slow);
    ExpectStopsPromptly(model);
    ASSERT_EQ(model.GetLowSpeedDivider(), 8u);
    // A fresh record, since the read position is kept per record. Its transition at 1 lands on
    // sample 1 * 8 = 8.
    const auto spread = Record({1});
    Bytes bytes(12, 0);
    model.ModifyFakeData(bytes.data(), 12, 0, 1, 7, BitState::Low, spread);
    EXPECT_EQ(Levels(bytes, 7), "000000001111");
}

TEST(PeltoDeviceDeathTest, ContractViolations)
{
    PeltoDevice model(DeviceId{5, DeviceType::Pelto});
    // 7 MHz does not divide 48 MHz evenly.
    ZELKOR_EXPECT_DEATH(
        {
            DeviceSettings s = SettingsFor(model, 7000000);
            model.StartSampling(s);
        },
        "invalid sample rate");
    // 150 kHz lies below 200 kHz and is not one of the decimated rates 100, 50 and 25 kHz.
    ZELKOR_EXPECT_DEATH(
        {
            DeviceSettings s = SettingsFor(model, 150000);
            model.StartSampling(s);
        },
        "invalid sample rate");
    // The argument counts bits, so this is 30,000,000 bytes/s, whose multiplier 156 exceeds the
    // limit of 125.
    ZELKOR_EXPECT_DEATH(model.ComputeTransferSize(8ULL * 30000000), "Invalid multiplier: 156");
    Bytes transfer(4096);
    ZELKOR_EXPECT_DEATH(model.OnWrite(transfer.data(), 4096, PeltoError{}), "mOnWriteData is required.");
    // The last transition is at 2 while the buffer starts at sample 100, so the source has not
    // reached it.
    const auto behind = Record({1, 2});
    ZELKOR_EXPECT_DEATH(model.ModifyFakeData(transfer.data(), 8, 100, 1, 0, BitState::Low, behind),
                        "A protocol analyzer has failed at producing enough fake data.");
}

}  // namespace
}  // namespace Zelkor::Testing
