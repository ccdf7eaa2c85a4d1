#include "kez/recorder/WaveformCollector.h"

#include "kez/cli/testing/CliLogCapture.h"
#include "kez_device/KezDevice.h"
#include "kez_device/instruments/KezOscilloscopeAndCableFactory.h"
#include "task_executor/TaskExecutorProvider.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

namespace Zelkor::Testing {
namespace {

using namespace Cli;
using namespace std::chrono_literals;
using MinMax = WaveformCollector::MinMax;

void AppendLe(std::vector<uint8_t>& bytes, uint64_t value, int count)
{
    for (int i = 0; i < count; ++i)
        bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// One stream packet: the packet word, then a plain waveform chunk (no trigger samples, no
// statistics) of configuration `id` holding `samples`.
std::vector<uint8_t> WaveformPacket(uint32_t id, const std::vector<int16_t>& samples, uint8_t type = 0)
{
    std::vector<uint8_t> payload;
    AppendLe(payload, id, 4);
    AppendLe(payload, 7, 6);       // waveform id
    AppendLe(payload, 0x0100, 2);  // flags: last chunk
    AppendLe(payload, 0, 8);       // timestamp
    for (const int16_t sample : samples)
        AppendLe(payload, static_cast<uint16_t>(sample), 2);
    // Packets are whole 32-bit words: an even count of samples keeps the payload free of padding.
    EXPECT_EQ(samples.size() % 2, 0u);
    std::vector<uint8_t> packet;
    AppendLe(packet, (static_cast<uint32_t>(payload.size() + 4) << 16) | (uint32_t{type} << 8), 4);
    packet.insert(packet.end(), payload.begin(), payload.end());
    return packet;
}

// A device without USB whose packet callbacks are fed by hand through its stream path.
class WaveformCollectorTest : public testing::Test
{
protected:
    WaveformCollectorTest()
    {
        mInjector.Add(std::make_shared<Graph::DefaultTaskExecutorProvider>());
        mInjector.Add(std::make_shared<KezOscilloscopeAndCableFactory>());
        mDevice = std::make_shared<KezDevice>(mInjector, DeviceId{7, DeviceType::Kez});
    }

    void Feed(const std::vector<std::vector<uint8_t>>& packets)
    {
        std::vector<uint8_t> bytes;
        for (const auto& packet : packets)
            bytes.insert(bytes.end(), packet.begin(), packet.end());
        UsbDevice::Buffer buffer{std::make_shared<uint8_t[]>(bytes.size()), bytes.size()};
        std::memcpy(buffer.data.get(), bytes.data(), bytes.size());
        mDevice->HandleBulkData(std::move(buffer));
        Tasks::TaskHandle none;
        mDevice->ProcessStreamData(none);
    }

    DependencyInjector mInjector;
    std::shared_ptr<KezDevice> mDevice;
};

TEST_F(WaveformCollectorTest, KeepsMinMaxAndSamplesOfTheSelectedConfigurationOnly)
{
    CliLogCapture log;
    // The selector keeps its low 32 bits.
    WaveformCollector collector(*mDevice, (uint64_t{0xAB} << 32) | 5, true, 50ms);
    Feed({WaveformPacket(5, {3, -7, 12, 0}), WaveformPacket(6, {100, 200}),  // another configuration
          WaveformPacket(5, {40, 41}, 1),                                    // not a waveform packet (digital type)
          WaveformPacket(5, {0, 0, 0, 0}),                                   // all zero: dropped
          WaveformPacket(5, {-32768, 32767})});
    const auto minMax = collector.WaitForWaveforms(2);
    ASSERT_TRUE(minMax);
    EXPECT_EQ(*minMax, (std::vector<MinMax>{{-7, 12}, {-32768, 32767}}));
    EXPECT_EQ(collector.TakeWaveforms(), (std::vector<std::vector<int16_t>>{{3, -7, 12, 0}, {-32768, 32767}}));
    EXPECT_TRUE(collector.TakeWaveforms().empty());  // moved out
    log.Sync();
    EXPECT_EQ(log.Count("ignoring all zero object"), 1u);
}

TEST_F(WaveformCollectorTest, CountAlreadyReachedReturnsAtOnceAndUnsubscribes)
{
    WaveformCollector collector(*mDevice, 5, false, 10s);
    Feed({WaveformPacket(5, {1, 2}), WaveformPacket(5, {-1, -1})});
    const auto start = std::chrono::steady_clock::now();
    const auto minMax = collector.WaitForWaveforms(1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);  // not the 10 s limit
    ASSERT_TRUE(minMax);
    EXPECT_EQ(*minMax, (std::vector<MinMax>{{1, 2}, {-1, -1}}));
    // Unsubscribed: a later packet is not tracked; keep-samples false keeps no samples.
    Feed({WaveformPacket(5, {9, 9})});
    EXPECT_EQ(*collector.WaitForWaveforms(0), (std::vector<MinMax>{{1, 2}, {-1, -1}}));
    EXPECT_TRUE(collector.TakeWaveforms().empty());
}

TEST_F(WaveformCollectorTest, TimeOutIsEmptyAndTrackingGoesOn)
{
    WaveformCollector collector(*mDevice, 5, false, 20ms);
    Feed({WaveformPacket(5, {0, 0})});
    EXPECT_FALSE(collector.WaitForWaveforms(1));
    Feed({WaveformPacket(5, {4, 5})});
    EXPECT_EQ(*collector.WaitForWaveforms(1), (std::vector<MinMax>{{4, 5}}));
}

TEST_F(WaveformCollectorTest, WaiterIsWokenByPacketsOfAnotherThread)
{
    WaveformCollector collector(*mDevice, 9, true, 10s);
    std::thread feeder([&] {
        for (int16_t i = 1; i <= 3; ++i)
            Feed({WaveformPacket(9, {i, static_cast<int16_t>(-i)})});
    });
    const auto minMax = collector.WaitForWaveforms(3);
    feeder.join();
    ASSERT_TRUE(minMax);
    EXPECT_EQ(minMax->size(), 3u);
    EXPECT_EQ(collector.TakeWaveforms().size(), 3u);
}

// Track on its own, with sample spans cut in places the device's 4-byte buffers never cut.
TEST_F(WaveformCollectorTest, TrackReadsEveryRangeAndRefusesOddOnes)
{
    const std::vector<uint8_t> header(20, 0);
    const auto bytes = [](std::initializer_list<int16_t> samples) {
        std::vector<uint8_t> b(2 * samples.size());
        std::memcpy(b.data(), std::data(samples), b.size());
        return b;
    };
    const auto list = [](std::vector<std::vector<uint8_t>> pieces) {
        SharedSpanList result;
        for (auto& piece : pieces)
        {
            auto owner = std::make_shared<std::vector<uint8_t>>(std::move(piece));
            result.PushBack(ByteSpan(owner->data(), owner->size()), owner);
        }
        return result;
    };
    KezWaveformData waveform;
    waveform.mSamplesOffset = 20;

    WaveformCollector collector(*mDevice, 0, true, 10ms);
    // An empty range inside the samples adds nothing; the samples of both ranges count.
    waveform.mSampleCount = 3;
    collector.Track(waveform, list({header, {}, bytes({5, -2}), {}, bytes({8})}));
    // No samples: the starting values are kept.
    waveform.mSampleCount = 0;
    collector.Track(waveform, list({header}));
    EXPECT_EQ(*collector.WaitForWaveforms(2), (std::vector<MinMax>{{-2, 8}, {32767, -32768}}));
    EXPECT_EQ(collector.TakeWaveforms(), (std::vector<std::vector<int16_t>>{{5, -2, 8}, {}}));

    // A sample split over two ranges.
    waveform.mSampleCount = 2;
    const auto split = bytes({1, 2});
    try
    {
        collector.Track(waveform, list({header, {split[0], split[1], split[2]}, {split[3]}}));
        ADD_FAILURE();
    }
    catch (const std::runtime_error& error)
    {
        EXPECT_STREQ(error.what(),
                     "Type to convert to must divide evenly into the target span, sizeof(T)=2, span size=3");
    }
}

}  // namespace
}  // namespace Zelkor::Testing
