// Interrupt and asynchronous messages, the smart-cable ports and the cables' register model
// reached through vendor messages.
#include "kez_device/testing/EmulatedKezFixture.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>

namespace Zelkor::Testing {

namespace {

// Collects what a read stream delivers. The stream's callback appends while the test waits or
// copies, so `received` is touched only under the mutex. The object must outlive the stream that
// fills it, which is why the tests stop the stream before they leave.
struct Messages
{
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::vector<uint8_t>> received;

    // The predicate is checked before sleeping, so messages that arrived before the call count
    // too. Returns false after 10 seconds without enough messages, which lets a test fail instead
    // of hanging.
    bool WaitForCount(std::size_t n)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), [&] { return received.size() >= n; });
    }
    std::vector<std::vector<uint8_t>> Copy()
    {
        std::lock_guard lock(mutex);
        return received;
    }
};

// Starts a read stream on the endpoint with this address and returns the id needed to stop it. The
// callback keeps a reference to `m`, not a copy.
uint64_t Listen(UsbDevice& usb, uint8_t address, Messages& m)
{
    UsbEndpoint endpoint;
    for (const UsbEndpoint& e : usb.GetEndpoints())
        if (e.GetAddress() == address)
            endpoint = e;
    UsbDevice::ReadStreamOptions o;
    o.transferSize = 1024;
    o.onData = [&m](UsbDevice::Buffer b) {
        std::lock_guard lock(m.mutex);
        // Copies the bytes, so the stored message does not depend on the stream's buffer once the
        // callback returns.
        m.received.emplace_back(b.data.get(), b.data.get() + b.size);
        m.changed.notify_all();
    };
    // Errors are dropped here; a stream that breaks shows up as a WaitForCount that times out.
    o.onError = [](ReadStreamError) {};
    return usb.StartReadStream(endpoint, o);
}

struct Event
{
    // Signed, because a log line is sent as kind -1.
    int16_t kind;
    uint32_t parameter;
};

// Reads the kind from bytes 2..3 and the parameter from bytes 4..7, so the message must have at
// least 8 bytes. For a log line the parameter is the length of the text that starts at byte 8.
Event ParseEvent(const std::vector<uint8_t>& m)
{
    Event e{};
    std::memcpy(&e.kind, m.data() + 2, 2);
    std::memcpy(&e.parameter, m.data() + 4, 4);
    return e;
}

// A vendor message (request 213): 33 bytes.
std::vector<uint8_t> Pd(uint8_t type, uint8_t port, uint16_t vendorBits, std::vector<uint32_t> objects, bool answer)
{
    // At most six objects fit: they fill bytes 6..29, and byte 30 already holds the answer flag.
    std::vector<uint8_t> m(33, 0);
    m[0] = type;
    m[1] = port;
    std::memcpy(&m[3], &vendorBits, 2);
    m[5] = static_cast<uint8_t>(objects.size());
    for (std::size_t i = 0; i < objects.size(); ++i)
        std::memcpy(&m[6 + 4 * i], &objects[i], 4);
    m[30] = answer ? 1 : 0;
    m[31] = 100;
    return m;
}

// Reads in two steps. A type 0 message names the register and asks for an answer, its number of
// zero objects telling how many words are wanted; a type 1 message then fetches that answer, which
// comes back as type 2 with the register and count repeated. `count` is at most 6, the objects one
// message can hold.
std::vector<uint32_t> CableRead(UsbDevice& usb, uint8_t port, uint16_t reg, uint8_t count)
{
    EXPECT_FALSE(SendRawRequest(usb, 213, Pd(0, port, reg, std::vector<uint32_t>(count, 0), true)).error);
    const RawReply r = SendRawRequest(usb, 213, Pd(1, port, 0, {}, false));
    EXPECT_FALSE(r.error);
    EXPECT_EQ(r.data.size(), 33u);
    EXPECT_EQ(r.data[0], 2);
    EXPECT_EQ(r.data[1], port);
    EXPECT_EQ(r.data[3] | (r.data[4] << 8), reg);
    EXPECT_EQ(r.data[5], count);
    std::vector<uint32_t> words(count);
    std::memcpy(words.data(), &r.data[6], 4u * count);
    return words;
}

// Bit 0x4000 in the vendor bits marks a write. Several words go to consecutive registers, and no
// answer is asked for.
void CableWrite(UsbDevice& usb, uint8_t port, uint16_t reg, std::vector<uint32_t> words)
{
    EXPECT_FALSE(SendRawRequest(usb, 213, Pd(0, port, static_cast<uint16_t>(reg | 0x4000), words, false)).error);
}

}  // namespace

TEST(EmulatedKezEvents, EnablingEventsReportsWallPowerALogLineAndAnAsyncText)
{
    EmulatedKezFixture bench;
    auto usb = bench.Boot();
    Messages interrupt, async;
    // Both streams must be running before request 228, which sets off the messages the test waits
    // for.
    const uint64_t a = Listen(*usb, 0x81, interrupt);
    const uint64_t b = Listen(*usb, 0x84, async);
    SendRawRequest(*usb, 228, std::vector<uint8_t>{2});
    ASSERT_TRUE(interrupt.WaitForCount(2));
    ASSERT_TRUE(async.WaitForCount(1));
    usb->StopBulkReadStream(a, true);
    usb->StopBulkReadStream(b, true);

    const auto events = interrupt.Copy();
    const Event power = ParseEvent(events[0]);
    EXPECT_EQ(power.kind, 1);
    // Bits 8..11 carry the power state: 0x700 here, 0x600 while the supply is too weak.
    EXPECT_EQ(power.parameter & 0xF00, 0x700u);
    const Event log = ParseEvent(events[1]);
    EXPECT_EQ(log.kind, -1);
    EXPECT_EQ(events[1][0], 5);  // info
    EXPECT_EQ(std::string(events[1].begin() + 8, events[1].begin() + 8 + log.parameter), "Events enabled");

    const std::vector<uint8_t> frame = async.Copy()[0];
    uint32_t token, length;
    // The frame is a 4-byte token, one byte, a 4-byte length at offset 5 and the text from offset
    // 9. The length is not aligned, hence the copies.
    std::memcpy(&token, frame.data(), 4);
    std::memcpy(&length, frame.data() + 5, 4);
    EXPECT_EQ(token, 0x499602D2u);
    EXPECT_EQ(frame[4], 2);
    EXPECT_EQ(std::string(frame.begin() + 9, frame.begin() + 9 + length), "emulated firmware ready\n");
}

TEST(EmulatedKezEvents, AWeakSupplyReportsInsufficientPowerThenAContract)
{
    EmulatedKezOptions options;
    options.weakPowerPdo = (300u << 10) | 300;  // 15 V, 3 A
    options.weakPowerFor = std::chrono::milliseconds(300);
    EmulatedKezFixture bench(options);
    auto usb = bench.Boot();
    Messages interrupt;
    const uint64_t id = Listen(*usb, 0x81, interrupt);
    // Taken before the request is sent, so the time measured includes both requests and can only
    // overstate how late the answer came.
    const auto enabling = std::chrono::steady_clock::now();
    SendRawRequest(*usb, 228, std::vector<uint8_t>{2});
    const std::vector<uint8_t> early = SendRawRequest(*usb, 227).data;
    // Only an answer that came within the weak period must be the weak one: a loaded machine
    // may take longer than that for the two requests.
    if (std::chrono::steady_clock::now() < enabling + options.weakPowerFor)
    {
        // Little-endian 0x0004B12C, the value of weakPowerPdo: 300 << 10 is 0x4B000, plus 300
        // (0x12C).
        EXPECT_EQ(early, (std::vector<uint8_t>{0x2C, 0xB1, 0x04, 0x00}));
    }
    // Insufficient power, the log line and the later contract, in that order; the checks below
    // skip the log line at index 1.
    ASSERT_TRUE(interrupt.WaitForCount(3));
    usb->StopBulkReadStream(id, true);
    const auto events = interrupt.Copy();
    EXPECT_EQ(ParseEvent(events[0]).parameter & 0xF00, 0x600u);
    EXPECT_EQ(ParseEvent(events[2]).parameter & 0xF00, 0x700u);
    EXPECT_EQ(SendRawRequest(*usb, 227).data, (std::vector<uint8_t>{0x2C, 0x41, 0x06, 0x00}));
}

TEST(EmulatedKezCables, PortRecordsCarryPlugCountsOrientationIdsAndVersionInFirmwareOrder)
{
    EmulatedKezFixture bench;
    auto usb = bench.Boot();
    Messages interrupt;
    const uint64_t id = Listen(*usb, 0x81, interrupt);
    SendRawRequest(*usb, 228, std::vector<uint8_t>{2});
    EmulatedCableOptions cable = PluggedCable();
    cable.orientation = 2;
    cable.productId = 0x0C11;
    bench.Kez()->SetCable(4, cable);
    // Unplugging and plugging again raises port 0's plug count to 2, while port 4, plugged once,
    // stays at 1.
    bench.Kez()->SetCable(0, std::nullopt);
    bench.Kez()->SetCable(0, PluggedCable());
    // Two messages from enabling events, then one for each of the three cable changes.
    ASSERT_TRUE(interrupt.WaitForCount(5));
    usb->StopBulkReadStream(id, true);
    const auto events = interrupt.Copy();
    EXPECT_EQ(ParseEvent(events[2]).kind, 3);
    EXPECT_EQ(ParseEvent(events[2]).parameter, 4u);
    EXPECT_EQ(ParseEvent(events[3]).kind, 4);
    EXPECT_EQ(ParseEvent(events[3]).parameter, 0u);
    EXPECT_EQ(ParseEvent(events[4]).kind, 3);

    const RawReply r = SendRawRequest(*usb, 2);
    ASSERT_EQ(r.data.size(), 85u);
    // Five records of 17 bytes. In each, byte 0 is the plug count, byte 5 tells whether a cable is
    // there, byte 6 is its orientation, and bytes 7..10 are the vendor and product ids, low byte
    // first: 0x11, 0x0C is 0x0C11. Records 3, 4 and 0 belong to ports 0, 4 and 3.
    auto record = [&](int i) { return std::vector<uint8_t>(r.data.begin() + 17 * i, r.data.begin() + 17 * (i + 1)); };
    // Port 0 is the firmware's fourth record: plugged twice now.
    EXPECT_EQ(record(3), (std::vector<uint8_t>{2, 0, 0, 0, 0, 1, 1, 0x4B, 0x5A, 0x10, 0x0C, 0, 0, 0, 0, 0, 6}));
    EXPECT_EQ(record(4), (std::vector<uint8_t>{1, 0, 0, 0, 0, 1, 2, 0x4B, 0x5A, 0x11, 0x0C, 0, 0, 0, 0, 0, 6}));
    EXPECT_EQ(record(0), std::vector<uint8_t>(17, 0));  // port 3: empty
}

// Request 3 powers the smart-cable ports: a cable on an unpowered port is not seen (no port
// record, no vendor messages), and it goes and comes back with the port's power as if unplugged
// and plugged.
TEST(EmulatedKezCables, AnUnpoweredPortShowsNoCableAndTakesNoMessage)
{
    EmulatedKezOptions options;
    options.cables[1] = PluggedCable();
    EmulatedKezFixture bench(options);
    auto usb = bench.Boot();
    Messages interrupt;
    const uint64_t id = Listen(*usb, 0x81, interrupt);
    SendRawRequest(*usb, 228, std::vector<uint8_t>{2});
    ASSERT_TRUE(interrupt.WaitForCount(2));  // wall power and a log line
    const auto power = [&](uint16_t enabled) {
        // The mask is sent with its complement: 0x1E goes out as 0x001E and 0xFFE1, that is as
        // bytes 1E 00 E1 FF.
        const uint16_t words[2] = {enabled, static_cast<uint16_t>(~enabled)};
        std::vector<uint8_t> payload(4);
        std::memcpy(payload.data(), words, 4);
        EXPECT_FALSE(SendRawRequest(*usb, 3, payload).error);
    };
    // The firmware's records 3 and 2 are ports 0 and 1; byte 5 tells a cable is there.
    const auto seen = [&](int record) {
        const RawReply r = SendRawRequest(*usb, 2);
        EXPECT_EQ(r.data.size(), 85u);
        // The size is tested again because EXPECT_EQ does not stop the lambda, and a short reply
        // must not be indexed. For record 3 the byte is at 17 * 3 + 5 = 56.
        return r.data.size() == 85 && r.data[17 * record + 5] == 1;
    };
    EXPECT_TRUE(seen(3));
    power(0x1E);  // all but port 0
    ASSERT_TRUE(interrupt.WaitForCount(3));
    EXPECT_FALSE(seen(3));
    EXPECT_TRUE(seen(2));
    const RawReply refused = SendRawRequest(*usb, 213, Pd(0, 0, 0x0008, {0}, true));
    EXPECT_TRUE(refused.error);
    EXPECT_EQ(refused.ErrorCode(), 7);
    // Port 1 kept its power, so its messages still pass while port 0 refuses them.
    CableWrite(*usb, 1, 0x0008, {1489});
    EXPECT_EQ(CableRead(*usb, 1, 0x0008, 1), std::vector<uint32_t>{1489});
    power(0x1F);
    ASSERT_TRUE(interrupt.WaitForCount(4));
    EXPECT_TRUE(seen(3));
    CableWrite(*usb, 0, 0x0008, {1490});
    EXPECT_EQ(CableRead(*usb, 0, 0x0008, 1), std::vector<uint32_t>{1490});
    usb->StopBulkReadStream(id, true);
    const auto events = interrupt.Copy();
    // Exactly four: the two from enabling events and port 0's two changes. Port 1, powered
    // throughout, and the empty ports add none.
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(ParseEvent(events[2]).kind, 4);  // unplugged
    EXPECT_EQ(ParseEvent(events[2]).parameter, 0u);
    EXPECT_EQ(ParseEvent(events[3]).kind, 3);  // plugged
    EXPECT_EQ(ParseEvent(events[3]).parameter, 0u);
}

TEST(EmulatedKezCables, VendorMessagesReachTheCableRegisters)
{
    EmulatedKezFixture bench;
    auto usb = bench.Boot();
    // No answer before a read was asked for.
    const RawReply early = SendRawRequest(*usb, 213, Pd(1, 0, 0, {}, false));
    EXPECT_TRUE(early.error);
    EXPECT_EQ(early.ErrorCode(), 14);

    CableWrite(*usb, 0, 0x0008, {1489});
    EXPECT_EQ(CableRead(*usb, 0, 0x0008, 1), std::vector<uint32_t>{1489});
    CableWrite(*usb, 0, 0x000B, {0x00802CFF});
    EXPECT_EQ(bench.Kez()->CableRegister(0, 0x000B), 0x00802CFFu);
    EXPECT_EQ(CableRead(*usb, 0, 0x2B04, 1), std::vector<uint32_t>{200});
}

TEST(EmulatedKezCables, TheManufacturingPageHoldsTheCableRecordAndPagesCanBeRewritten)
{
    EmulatedKezFixture bench;
    auto usb = bench.Boot();
    // Page read: two words at 0x2FF1 (page, 1), status, then the cache from 0x3000.
    CableWrite(*usb, 0, 0x2FF1, {200, 1});
    EXPECT_EQ(CableRead(*usb, 0, 0x2FF3, 1), std::vector<uint32_t>{0});
    std::vector<uint8_t> page;
    // Two rounds of six words, from 0x3000 and 0x3006, give 48 bytes, the size of a cable record.
    // Six is the most one message carries.
    for (uint16_t reg = 0x3000; reg < 0x300C; reg += 6)
    {
        const std::vector<uint32_t> w = CableRead(*usb, 0, reg, 6);
        const auto* b = reinterpret_cast<const uint8_t*>(w.data());
        page.insert(page.end(), b, b + 24);
    }
    const EmulatedCableRecord defaults;
    EXPECT_EQ(page, WriteCableRecord(defaults));

    // Write 8 bytes without erase to page 7 (control 8, then commit with bit 0), read back.
    CableWrite(*usb, 0, 0x2FF1, {7, 0, 8});
    CableWrite(*usb, 0, 0x3000, {0x11223344, 0x55667788});
    // 9 is the control value 8 with bit 0 added. The commit must follow the cache writes, since it
    // is what stores them in the page.
    CableWrite(*usb, 0, 0x2FF3, {9});
    CableWrite(*usb, 0, 0x2FF1, {7, 1});
    // The third word was not written and reads as erased flash, all ones.
    EXPECT_EQ(CableRead(*usb, 0, 0x3000, 3), (std::vector<uint32_t>{0x11223344, 0x55667788, 0xFFFFFFFF}));
    // Erase page 7 again: count then command; the count reads 0 and the command no error.
    CableWrite(*usb, 0, 0x2007, {1});
    CableWrite(*usb, 0, 0x2008, {0xA5A50007});
    EXPECT_EQ(CableRead(*usb, 0, 0x2007, 1), std::vector<uint32_t>{0});
    EXPECT_EQ(CableRead(*usb, 0, 0x2008, 1), std::vector<uint32_t>{0});
    // Loads the page again, so that the check sees the erased page and not words left in the cache
    // by the earlier read.
    CableWrite(*usb, 0, 0x2FF1, {7, 1});
    EXPECT_EQ(CableRead(*usb, 0, 0x3000, 1), std::vector<uint32_t>{0xFFFFFFFF});
    // An invalid page raises bit 19.
    CableWrite(*usb, 0, 0x2FF1, {5000, 1});
    EXPECT_EQ(CableRead(*usb, 0, 0x2FF3, 1)[0] & (1u << 19), 1u << 19);
}

TEST(EmulatedKezCables, RegisterNumbersAdvanceAsTheHostCountsThem)
{
    // Three cases: 0x2003 stays where it is, so repeated words go to the same register; the cache
    // window 0x3000..0x31FF wraps to its start; an ordinary register moves on by one.
    EXPECT_EQ(EmulatedSmartCable::NextRegister(0x2003), 0x2003);
    EXPECT_EQ(EmulatedSmartCable::NextRegister(0x31FF), 0x3000);
    EXPECT_EQ(EmulatedSmartCable::NextRegister(0x0008), 0x0009);
}

TEST(EmulatedKezCommands, TheSecondCommandChannelAnswersTheLastAssertAndTheFaultState)
{
    EmulatedKezOptions options;
    options.assertLog = "ASSERT main.c:42";
    EmulatedKezFixture bench(options);
    auto usb = bench.Boot();
    UsbEndpoint out, in;
    for (const UsbEndpoint& e : usb->GetEndpoints())
    {
        if (e.GetAddress() == 0x03)
            out = e;
        if (e.GetAddress() == 0x83)
            in = e;
    }
    // A command is five bytes, the first being its number.
    const uint8_t two[5] = {2, 0, 0, 0, 0};
    usb->BulkWrite(out, two, 5, 1000);
    uint8_t head[12];
    // The reply comes in two reads: a 12-byte head with the text length at offset 8, then the
    // text. The length is asserted before it sizes the buffer.
    ASSERT_EQ(usb->BulkRead(in, head, 12, 1000), 12u);
    uint32_t length;
    std::memcpy(&length, head + 8, 4);
    ASSERT_EQ(length, 16u);
    std::vector<uint8_t> text(length);
    usb->BulkRead(in, text.data(), length, 1000);
    EXPECT_EQ(std::string(text.begin(), text.end()), "ASSERT main.c:42");
    // Command 7 is sent without reading a reply; its effect is checked on the emulator itself.
    const uint8_t seven[5] = {7, 0, 0, 0, 0};
    usb->BulkWrite(out, seven, 5, 1000);
    EXPECT_TRUE(bench.Kez()->InFaultState());
}

}  // namespace Zelkor::Testing
