// The stream figures read from another thread while the device starts and stops its streams:
// the initialisation starts them on the mailbox thread, a blocking stop takes a record out of
// the USB device's stream table. The thread sanitizer checks that every read is ordered
// against those changes; the reader checks what it sees.
#include "kez_device/testing/KezDeviceTestSupport.h"

#include <stop_token>
#include <string>
#include <thread>

#include <fmt/format.h>

namespace Zelkor::Testing {
namespace {

// What the reading thread saw; written by it alone, read once it has been joined.
struct StatisticsSeen
{
    std::atomic<bool> bulk{false};       // the bulk stream's figures
    std::atomic<bool> interrupt{false};  // the interrupt stream's figures
    std::atomic<bool> bulkGone{false};   // no bulk figures again after they were seen
    std::string fault;
};

void ReadStatisticsUntilStopped(const KezDevice& device, StatisticsSeen& seen, std::stop_token stop)
{
    int64_t lastBulk = -1;
    int64_t lastInterrupt = -1;
    uint64_t lastPackets = 0;
    while (!stop.stop_requested())
    {
        const KezDevice::StreamStatistics s = device.GetStreamStatistics();
        // A running stream's counts only grow; a stopped one has none.
        if (s.bulkTransfers >= 0 && s.bulkTransfers < lastBulk && seen.fault.empty())
            seen.fault = fmt::format("bulk transfers went from {} to {}", lastBulk, s.bulkTransfers);
        if (s.bulkTransfers < 0 && s.bulkBytes != 0 && seen.fault.empty())
            seen.fault = fmt::format("{} bulk bytes without a bulk stream", s.bulkBytes);
        if (s.interruptTransfers < lastInterrupt && seen.fault.empty())
            seen.fault = fmt::format("interrupt transfers went from {} to {}", lastInterrupt, s.interruptTransfers);
        if (s.packets < lastPackets && seen.fault.empty())
            seen.fault = fmt::format("packets went from {} to {}", lastPackets, s.packets);
        if (s.bulkTransfers >= 0)
            seen.bulk = true;
        else if (seen.bulk)
            seen.bulkGone = true;
        if (s.interruptTransfers >= 0)
            seen.interrupt = true;
        lastBulk = s.bulkTransfers;
        lastInterrupt = s.interruptTransfers;
        lastPackets = s.packets;
        std::this_thread::sleep_for(20us);
    }
}

bool Eventually(const std::atomic<bool>& flag)
{
    return WaitUntil([&] { return flag.load(); }, 60s);
}

TEST_F(KezDeviceUsb, StreamStatisticsFromAnotherThreadWhileStreamsStartAndStop)
{
    EmulatedKezFixture bench(HostCableIds());
    auto device = Connect(bench);
    ASSERT_TRUE(device);
    StatisticsSeen seen;
    {
        std::jthread reader([&](std::stop_token stop) { ReadStatisticsUntilStopped(*device, seen, stop); });
        device->Initialize();
        ASSERT_TRUE(WaitForState(*device, IsSettled));
        ASSERT_TRUE(IsReady(device->GetState())) << ToString(device->GetState());
        EXPECT_TRUE(Eventually(seen.bulk));
        EXPECT_TRUE(Eventually(seen.interrupt));
        // A blocking stop erases the stream's record while the reader looks the others up.
        device->StopBulkReadStream(true);
        EXPECT_TRUE(Eventually(seen.bulkGone));
    }
    EXPECT_EQ(seen.fault, "");
    const KezDevice::StreamStatistics after = device->GetStreamStatistics();
    EXPECT_EQ(after.bulkTransfers, -1);
    EXPECT_GE(after.interruptTransfers, 0);
}

}  // namespace
}  // namespace Zelkor::Testing
