// The bulk data path on its own, fed buffers as the read stream would hand them over: packets
// reach the hooks in order, and bad data fails the path exactly once.
#include "kez_device/KezBulkDataPath.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace Zelkor::Testing {
namespace {

// Waveform packets of `words` 32-bit words each (header included), for `ids` in order.
UsbDevice::Buffer Packets(const std::vector<uint8_t>& ids, uint16_t words = 2)
{
    const size_t size = ids.size() * words * 4u;
    UsbDevice::Buffer buffer{std::shared_ptr<uint8_t[]>(new uint8_t[size]()), size};
    for (size_t i = 0; i < ids.size(); ++i)
    {
        const uint32_t header = ids[i] | (uint32_t{words} * 4u) << 16;
        std::memcpy(buffer.data.get() + i * words * 4u, &header, 4);
    }
    return buffer;
}

struct PathFixture
{
    std::vector<uint8_t> delivered, subscribed;
    std::vector<std::string> calls;
    bool throwOnDeliver = false;
    KezBulkDataPath path{nullptr, Hooks()};
    Tasks::TaskHandle task;  // no executor: Process is called by the test

    KezBulkDataPath::Hooks Hooks()
    {
        KezBulkDataPath::Hooks hooks;
        hooks.deliver = [this](std::span<const KezStreamCutter::CutPacket> packets) {
            for (const auto& packet : packets)
                delivered.push_back(packet.header.mInstrumentId);
            if (throwOnDeliver)
                throw DeviceError("the instrument refused its packet");
        };
        hooks.flush = [this] { calls.push_back("flush"); };
        hooks.logBoardState = [this] { calls.push_back("board"); };
        hooks.fail = [this](const DeviceError& error) { calls.push_back(std::string("fail: ") + error.message()); };
        hooks.streamError = [](const char*, ReadStreamError) {};
        return hooks;
    }
};

TEST(KezBulkDataPath, PacketsReachSubscribersAndInstrumentsInArrivalOrder)
{
    PathFixture f;
    auto registration = f.path.RegisterStreamPacketCallback(
        [&](uint8_t id, KezDataHeader, SharedSpanList) { f.subscribed.push_back(id); });
    // A packet split over two buffers is cut once the second arrives.
    auto first = Packets({1, 2, 3});
    f.path.HandleBulkData({first.data, 20});
    f.path.Process(f.task);
    EXPECT_EQ(f.delivered, (std::vector<uint8_t>{1, 2}));
    f.path.HandleBulkData({std::shared_ptr<uint8_t[]>(first.data, first.data.get() + 20), 4});
    f.path.HandleBulkData(Packets({0x20, 0}));
    f.path.Process(f.task);
    EXPECT_EQ(f.delivered, (std::vector<uint8_t>{1, 2, 3, 0x20, 0}));
    EXPECT_EQ(f.subscribed, f.delivered);
    EXPECT_EQ(f.calls, (std::vector<std::string>{"flush", "flush"}));  // one per drained queue
    EXPECT_EQ(f.path.GetStatistics().packets, 5u);
    EXPECT_FALSE(f.path.GetStatistics().stream.has_value());
}

TEST(KezBulkDataPath, BadDataFailsThePathOnceAndLaterBuffersAreDropped)
{
    struct Case
    {
        const char* name;
        bool throwOnDeliver;
        uint64_t size;  // a buffer of this many bytes of packets
    };
    for (const Case c :
         {Case{"a length that is not a multiple of 4", false, 6}, Case{"an instrument's own DeviceError", true, 8}})
    {
        SCOPED_TRACE(c.name);
        PathFixture f;
        f.throwOnDeliver = c.throwOnDeliver;
        auto buffer = Packets({1, 2});
        f.path.HandleBulkData({buffer.data, c.size});
        f.path.Process(f.task);
        ASSERT_EQ(f.calls.size(), 2u);
        EXPECT_EQ(f.calls[0], "board");
        EXPECT_EQ(f.calls[1].rfind("fail: ", 0), 0u);
        const size_t delivered = f.delivered.size();
        f.path.HandleBulkData(Packets({3}));
        f.path.Process(f.task);
        EXPECT_EQ(f.calls.size(), 2u);
        EXPECT_EQ(f.delivered.size(), delivered);
    }
}

}  // namespace
}  // namespace Zelkor::Testing
