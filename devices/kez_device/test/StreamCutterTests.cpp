// The packet cutter on synthetic buffers.
#include "kez_device/KezStreamCutter.h"

#include "base_device/DeviceErrors.h"
#include "zelkor_base/testing/DeathTestLog.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

namespace Zelkor::Testing {
namespace {

// The length sits in the top 16 bits, the type in bits 8 to 15 and the id in the low byte:
// Header(1000, 0, 33) is 0x03E80021.
uint32_t Header(uint16_t length, uint8_t type, uint8_t id)
{
    return (static_cast<uint32_t>(length) << 16) | (static_cast<uint32_t>(type) << 8) | id;
}

// A stream of packets whose payload bytes count up from the packet's index.
std::vector<uint8_t> Packet(uint16_t length, uint8_t type, uint8_t id, uint8_t fill = 0)
{
    // The length counts the four header bytes too, so a packet of length 8 carries four payload
    // bytes. The floor of 4 leaves room for the header word when a test asks for length 0.
    std::vector<uint8_t> bytes(std::max<uint16_t>(length, 4));
    const uint32_t word = Header(length, type, id);
    std::memcpy(bytes.data(), &word, 4);
    // Counts from the byte's offset in the packet, not from the payload's start: with fill 7 the
    // first payload byte is 11. The cast wraps the count at 256.
    for (size_t i = 4; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(fill + i);
    return bytes;
}

// Copies the range into memory the buffer owns, so the source vector may go away first. The range
// must lie inside `bytes`. A count of 0 still allocates one byte, which gives a non-null pointer
// with size 0.
UsbDevice::Buffer Buffer(const std::vector<uint8_t>& bytes, size_t from, size_t count)
{
    UsbDevice::Buffer buffer;
    buffer.data = std::shared_ptr<uint8_t[]>(new uint8_t[std::max<size_t>(count, 1)]);
    std::memcpy(buffer.data.get(), bytes.data() + from, count);
    buffer.size = count;
    return buffer;
}

struct Received
{
    KezDataHeader header;
    std::vector<uint8_t> payload;
};

// Copies each payload into one flat vector, since a packet cut across buffers may arrive in
// pieces. An error thrown by Process passes straight through, and the packets gathered until then
// are lost with `out`.
std::vector<Received> Drain(KezStreamCutter& cutter)
{
    std::vector<Received> out;
    cutter.Process([&](const KezDataHeader& header, const SharedSpanList& payload) {
        std::vector<uint8_t> bytes(payload.Size());
        if (!bytes.empty())
            payload.Copy(bytes.data(), 0, bytes.size());
        out.push_back({header, bytes});
    });
    return out;
}

TEST(KezStreamCutter, PacketAcrossThreeBuffersIsDeliveredOnceWhole)
{
    // The pushes bring the queue to 400, 800 and then 1,000 bytes, so the length in the header is
    // met only by the third. The payload to compare is the 996 bytes after the header.
    const auto packet = Packet(1000, 0, 33, 7);
    KezStreamCutter cutter;
    cutter.Push(Buffer(packet, 0, 400));
    EXPECT_TRUE(Drain(cutter).empty());
    cutter.Push(Buffer(packet, 400, 400));
    EXPECT_TRUE(Drain(cutter).empty());
    cutter.Push(Buffer(packet, 800, 200));
    const auto got = Drain(cutter);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].header.mInstrumentId, 33);
    EXPECT_EQ(got[0].payload, std::vector<uint8_t>(packet.begin() + 4, packet.end()));
    EXPECT_EQ(cutter.Packets(), 1u);
    EXPECT_EQ(cutter.QueuedBytes(), 0u);
    // The whole packet waited before it could be cut.
    EXPECT_EQ(cutter.MostQueuedBytes(), 1000u);
}

TEST(KezStreamCutter, LengthsAndTypes)
{
    struct Case
    {
        const char* name;
        std::vector<uint8_t> bytes;
        // Compared only in the cases that expect no error.
        size_t delivered;
        const char* error;  // nullptr: none
    };
    std::vector<uint8_t> gpif = Packet(4, 0xFF, 0xFF);
    std::vector<uint8_t> gpifBadId = Packet(4, 0xFF, 3);
    std::vector<uint8_t> len6 = Packet(6, 0, 0);
    // Padded to 8 bytes so that the buffer's size is a multiple of four, as the byte queue
    // demands; the error then comes from the length in the header and not from the push.
    len6.resize(8);
    const std::vector<Case> cases = {
        {"empty payload", Packet(4, 1, 0), 1, nullptr},
        {"largest", Packet(16'384, 0, 0), 1, nullptr},
        {"length 0", Packet(0, 0, 0), 0, "Unexpected KEZ packet length: 0"},
        {"length 6", len6, 0, "Unexpected KEZ packet length: 6"},
        {"length 16,388", Packet(16'388, 0, 0), 0, "Unexpected KEZ packet length: 16388"},
        {"type 2", Packet(8, 2, 0), 0, "Received invalid KEZ data type"},
        {"gpif time-out", gpif, 0, nullptr},
        {"gpif time-out with an id", gpifBadId, 0, "Unexpected instrument id for GPIF timeout packet: 3"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        KezStreamCutter cutter;
        cutter.Push(Buffer(c.bytes, 0, c.bytes.size()));
        if (c.error == nullptr)
        {
            EXPECT_EQ(Drain(cutter).size(), c.delivered);
            continue;
        }
        // Caught by hand so that the message can be compared. An exception of another type leaves
        // the test body and fails the test.
        try
        {
            Drain(cutter);
            ADD_FAILURE() << "no error";
        }
        catch (const DeviceError& error)
        {
            EXPECT_STREQ(error.message(), c.error);
        }
    }
}

TEST(KezStreamCutter, BadLengthWaitsUntilThatManyBytesAreQueued)
{
    // The length is one word past the largest accepted, 16,384. It is judged once the queue holds
    // the whole claimed packet: with 16,384 bytes queued the cutter still waits, and the last four
    // bring the error.
    const auto packet = Packet(16'388, 0, 0);
    KezStreamCutter cutter;
    cutter.Push(Buffer(packet, 0, 16'384));
    EXPECT_TRUE(Drain(cutter).empty());
    cutter.Push(Buffer(packet, 16'384, 4));
    EXPECT_THROW(Drain(cutter), DeviceError);
}

TEST(KezStreamCutter, GpifWordsAreCountedOnly)
{
    std::vector<uint8_t> bytes = Packet(4, 0xFF, 0xFF);
    const auto data = Packet(12, 1, 64);
    bytes.insert(bytes.end(), data.begin(), data.end());
    KezStreamCutter cutter;
    cutter.Push(Buffer(bytes, 0, bytes.size()));
    const auto got = Drain(cutter);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].header.mType, KezDataType::Digital);
    EXPECT_EQ(cutter.GpifTimeouts(), 1u);
    // Packets() counts the time-out word as well: two were cut from the 16 bytes, one was
    // delivered.
    EXPECT_EQ(cutter.Packets(), 2u);
}

TEST(KezStreamCutter, OddAndEmptyBuffers)
{
    const auto packet = Packet(8, 0, 0);
    KezStreamCutter cutter;
    cutter.Push(Buffer(packet, 0, 0));  // dropped
    EXPECT_EQ(cutter.QueuedBytes(), 0u);
    // Outside input: an odd length is bad data, never an assertion.
    EXPECT_THROW(cutter.Push(Buffer(packet, 0, 5)), DeviceError);
    // The refused push must leave no bytes behind, or the next header would be read from the wrong
    // place.
    EXPECT_EQ(cutter.QueuedBytes(), 0u);
    cutter.Push(Buffer(packet, 0, 8));
    EXPECT_EQ(Drain(cutter).size(), 1u);
    cutter.DumpOnError();
}

// Each contract of the byte queue logs its condition as written.
TEST(KezBufferQueueDeathTest, ContractsLogTheirConditions)
{
    const auto packet = Packet(8, 0, 0);
    // Each call gets a fresh queue holding 8 bytes and must break one contract alone: 12 is a
    // multiple of four but more than is queued, while 6 fits but is no multiple. The texts are
    // regular expressions, hence the escaped dots and brackets.
    const struct
    {
        std::function<void(KezBufferQueue&)> call;
        const char* text;
    } cases[] = {
        {[&](KezBufferQueue& queue) { queue.PushBack(Buffer(packet, 0, 6)); }, "Assert: buffer\\.mSize % 4 == 0\n"},
        {[&](KezBufferQueue& queue) { queue.ReadIntoSharedSpanList(12); }, "Assert: size_bytes <= Size\\(\\)\n"},
        {[&](KezBufferQueue& queue) { queue.ReadIntoSharedSpanList(6); }, "Assert: size_bytes % 4 == 0\n"},
        {[&](KezBufferQueue& queue) {
             // Takes all 8 bytes, so the peek finds an empty queue.
             queue.ReadIntoSharedSpanList(8);
             static_cast<void>(queue.PeekFirst4Bytes());
         },
         "Assert: sizeof\\( uint32_t \\) <= Size\\(\\)\n"},
    };
    for (const auto& t : cases)
        ZELKOR_EXPECT_DEATH(
            {
                KezBufferQueue queue;
                queue.PushBack(Buffer(packet, 0, 8));
                t.call(queue);
            },
            t.text);
}

}  // namespace
}  // namespace Zelkor::Testing

namespace Zelkor::Testing {
namespace {

// Packets are cut in batches under one hold of the queue mutex: a bad header in the middle
// of the third batch still lets every packet before it out, in order, and none after it.
TEST(KezStreamCutter, BatchesKeepOrderAndDeliverEverythingBeforeABadHeader)
{
    // Two full batches and five packets more, so the bad header is met while the third batch is
    // being cut.
    const size_t good = 2 * KezStreamCutter::kBatchPackets + 5;
    std::vector<uint8_t> stream;
    for (size_t i = 0; i < good; ++i)
    {
        // The id is one byte and is compared with the full index below, so `good` may be at most
        // 256; a kBatchPackets above 125 would make the ids wrap and the comparison fail.
        const auto packet = Packet(8, 1, static_cast<uint8_t>(i), static_cast<uint8_t>(i));
        stream.insert(stream.end(), packet.begin(), packet.end());
        if (i % 7 == 0)  // time-out words between packets are skipped, not counted as packets
        {
            const auto gpif = Packet(4, 0xFF, 0xFF);
            stream.insert(stream.end(), gpif.begin(), gpif.end());
        }
    }
    const auto bad = Packet(8, 2, 0);
    stream.insert(stream.end(), bad.begin(), bad.end());
    // Well formed, so it would raise the size of `ids` above `good` if cutting went on past the
    // bad header.
    const auto after = Packet(8, 1, 0xAA);
    stream.insert(stream.end(), after.begin(), after.end());

    KezStreamCutter cutter;
    cutter.Push(Buffer(stream, 0, stream.size()));
    std::vector<uint8_t> ids;
    size_t batches = 0;
    EXPECT_THROW(cutter.ProcessBatches([&](std::span<const KezStreamCutter::CutPacket> packets) {
        ++batches;
        EXPECT_LE(packets.size(), KezStreamCutter::kBatchPackets);
        for (const auto& packet : packets)
        {
            ids.push_back(packet.header.mInstrumentId);
            EXPECT_EQ(packet.payload.Size(), 4u);
        }
    }),
                 DeviceError);
    ASSERT_EQ(ids.size(), good);
    for (size_t i = 0; i < good; ++i)
        EXPECT_EQ(ids[i], i);
    // With at most kBatchPackets in a call, the last five packets need a third one, which has to
    // come before the error is thrown.
    EXPECT_EQ(batches, 3u);
    // One word follows each index divisible by 7, starting at 0, so the count is `good` / 7
    // rounded up: 15 packets would give 3, after indices 0, 7 and 14.
    EXPECT_EQ(cutter.GpifTimeouts(), (good + 6) / 7);
}

// A stop asked for while packets are cut ends the cutting between packets: the batch being
// delivered goes out, the packets cut after the answer turned are let go, and the rest stays
// queued, uncut, until DropQueued lets go of it.
TEST(KezStreamCutter, AStopEndsTheCuttingBetweenPackets)
{
    // Ten batches are far more than any case takes, so it is the stop that ends the cutting and
    // not an empty queue.
    const size_t total = 10 * KezStreamCutter::kBatchPackets;
    std::vector<uint8_t> stream;
    for (size_t i = 0; i < total; ++i)
    {
        const auto packet = Packet(8, 1, static_cast<uint8_t>(i));
        stream.insert(stream.end(), packet.begin(), packet.end());
    }
    struct Case
    {
        const char* name;
        size_t askedBeforeStop;  // answers of "no" before the stop
        size_t delivered;
        uint64_t cut;  // packets taken from the queue
    };
    // A full batch costs batch + 1 questions, one for each packet and one for its delivery. In the
    // last case 2 * (batch + 1) answers let two batches out, and three more let three packets of
    // the third be cut; these count as cut but are not delivered.
    const size_t batch = KezStreamCutter::kBatchPackets;
    // Asked once per packet before it is cut, once per batch before it goes out.
    for (const Case c : {Case{"before the first packet", 0, 0, 0}, Case{"in the first batch's cut", 5, 0, 5},
                         Case{"before the first batch goes out", batch, 0, batch},
                         Case{"while the second batch is cut", 2 * (batch + 1) + 3, 2 * batch, 2 * batch + 3}})
    {
        SCOPED_TRACE(c.name);
        KezStreamCutter cutter;
        cutter.Push(Buffer(stream, 0, stream.size()));
        size_t asked = 0;
        size_t delivered = 0;
        cutter.ProcessBatches([&](std::span<const KezStreamCutter::CutPacket> packets) { delivered += packets.size(); },
                              [&] { return asked++ >= c.askedBeforeStop; });
        EXPECT_EQ(delivered, c.delivered);
        EXPECT_EQ(cutter.Packets(), c.cut);
        // Each packet is 8 bytes. Those cut but not delivered have left the queue too, so they are
        // missing from this count and from what DropQueued returns.
        EXPECT_EQ(cutter.QueuedBytes(), (total - c.cut) * 8);
        EXPECT_EQ(cutter.DropQueued(), (total - c.cut) * 8);
        EXPECT_EQ(cutter.QueuedBytes(), 0u);
    }
}

}  // namespace
}  // namespace Zelkor::Testing
