// The event streams' interrupt callback on its own: what becomes a mailbox message and what
// stays a log line.
#include "kez_device/KezEventStreams.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace Zelkor::Testing {
namespace {

UsbDevice::Buffer Bytes(std::vector<uint8_t> bytes)
{
    UsbDevice::Buffer buffer{std::shared_ptr<uint8_t[]>(new uint8_t[bytes.size() + 1]()), bytes.size()};
    std::memcpy(buffer.data.get(), bytes.data(), bytes.size());
    return buffer;
}

TEST(KezEventStreams, FirmwareEventsArePostedAndEverythingElseStaysOnTheStreamThread)
{
    std::vector<FirmwareInterruptMessage> posted;
    KezEventStreams streams(
        nullptr, [&](FirmwareInterruptMessage m) { posted.push_back(std::move(m)); },
        [](const char*, ReadStreamError) {});
    // type 4, thread 2, kind 0x0103, parameter 0x0A0B0C0D, payload 7 8.
    streams.HandleInterruptData(Bytes({4, 2, 0x03, 0x01, 0x0D, 0x0C, 0x0B, 0x0A, 7, 8}));
    // A log line (kind -1) of two characters, a frame shorter than its header, nothing.
    streams.HandleInterruptData(Bytes({5, 1, 0xFF, 0xFF, 2, 0, 0, 0, 'h', 'i'}));
    streams.HandleInterruptData(Bytes({1, 2, 3}));
    streams.HandleInterruptData(UsbDevice::Buffer{});
    streams.HandleAsyncData(UsbDevice::Buffer{});  // logged as a bad frame, never posted

    ASSERT_EQ(posted.size(), 1u);
    const FirmwareInterruptMessage& event = posted[0];
    EXPECT_EQ(event.type, 4);
    EXPECT_EQ(event.thread, 2);
    EXPECT_EQ(event.kind, 0x0103);
    EXPECT_EQ(event.parameter, 0x0A0B0C0Du);
    EXPECT_EQ(std::vector<uint8_t>(event.payload.begin(), event.payload.end()), (std::vector<uint8_t>{7, 8}));
    EXPECT_EQ(event.payload.data(), event.buffer.data.get() + 8);  // shares the read's memory
    EXPECT_FALSE(streams.InterruptStreamRunning());
    EXPECT_FALSE(streams.InterruptTransfers().has_value());
}

}  // namespace
}  // namespace Zelkor::Testing
