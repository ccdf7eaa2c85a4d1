/*
 * Pins the wire layout of the firmware messages byte by byte. One serialize function per message
 * works in both directions: a ByteBuffer opened for writing turns the struct into bytes, and one
 * built over received bytes fills the struct. EncodeMessage and DecodeMessage wrap these two
 * directions, and the tests compare them with byte lists written by hand. Further cases check the
 * length limits, truncated input and text without a NUL, and the last test feeds random bytes to
 * several of the parsers.
 */
#include "kez_device/protocol/FirmwareMessages.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace Zelkor::Testing {
namespace {

using namespace KezFirmware;

using Bytes = std::vector<uint8_t>;

// Takes the message by value because the serializer wants a mutable pointer, so a test can pass a
// temporary. The result is cut to the final write position, which makes its size the encoded size.
// A capacity equal to a fixed request size also checks that the message fits there.
template <class Message, class Fn>
Bytes EncodeMessage(Message message, Fn serialize, uint32_t capacity = 4096)
{
    // The filler is not zero, so a byte that the serializer skips but counts shows up as 0xEE in
    // the comparison and cannot pass for a written zero.
    Bytes bytes(capacity, 0xEE);
    ByteBuffer bb(ByteBufferMode_Write, bytes.data(), capacity);
    EXPECT_TRUE(serialize(&bb, &message));
    bytes.resize(bb.position);
    return bytes;
}

// Hands the serializer's result back without checking it, so that tests can also expect a refusal.
// Bytes left over after the message are not looked at here.
template <class Message, class Fn>
bool DecodeMessage(const Bytes& bytes, Message* message, Fn serialize)
{
    ByteBuffer bb(bytes.data(), static_cast<uint32_t>(bytes.size()));
    return serialize(&bb, message);
}

TEST(ByteBuffer, FixedWidthFieldsAreLittleEndianAndStopAtTheEnd)
{
    // Seven bytes hold the 4-byte and the 2-byte field and leave one over, so the second 16-bit
    // write must fail.
    uint8_t bytes[7] = {};
    ByteBuffer bb(ByteBufferMode_Write, bytes, sizeof(bytes));
    uint32_t word = 0x11223344;
    uint16_t half = 0xA1B2;
    EXPECT_TRUE(ByteBuffer_SerializeU32(&bb, &word));
    EXPECT_TRUE(ByteBuffer_SerializeU16(&bb, &half));
    EXPECT_FALSE(ByteBuffer_SerializeU16(&bb, &half));  // one byte left
    // The failed write must leave the position at 4 + 2 = 6; a caller that cuts the buffer there
    // gets whole fields.
    EXPECT_EQ(bb.position, 6u);
    EXPECT_EQ(Bytes(bytes, bytes + 6), (Bytes{0x44, 0x33, 0x22, 0x11, 0xB2, 0xA1}));
    EXPECT_EQ(bytes[6], 0);  // nothing written past the failed field

    // The reader sees just the six written bytes, so one more 8-bit read after both fields has
    // nothing left and fails.
    ByteBuffer rb(bytes, 6);
    uint32_t readWord = 0;
    uint16_t readHalf = 0;
    EXPECT_TRUE(ByteBuffer_SerializeU32(&rb, &readWord));
    EXPECT_TRUE(ByteBuffer_SerializeU16(&rb, &readHalf));
    EXPECT_EQ(readWord, word);
    EXPECT_EQ(readHalf, half);
    uint8_t extra = 0;
    EXPECT_FALSE(ByteBuffer_SerializeU8(&rb, &extra));
}

TEST(ByteBuffer, TextOfExactlyCapacityCharactersIsKeptWholeByTheLenientForm)
{
    Bytes wire(24, 'x');
    // One char more than the wire capacity of 24, which leaves room for the terminator when the
    // wire text has none.
    char text[25];
    // Without this fill a missing terminator could go unnoticed, because the byte after the text
    // might happen to be zero.
    std::memset(text, '?', sizeof(text));
    ByteBuffer bb(wire.data(), 24);
    EXPECT_TRUE(ByteBuffer_SerializeStringLenient(&bb, text, 24));
    EXPECT_EQ(std::string(text), std::string(24, 'x'));
    // The strict form wants a NUL within the 24 wire bytes, so it refuses the same input that the
    // lenient form accepts.
    ByteBuffer strict(wire.data(), 24);
    EXPECT_FALSE(ByteBuffer_SerializeString(&strict, text, 24));
    EXPECT_EQ(TextOf(text), std::string(24, 'x'));  // still terminated
}

TEST(FirmwareMessages, CmdResponseLayout)
{
    // Header byte, error byte, 16-bit length, then the data: 03 00 means that three data bytes
    // follow.
    Bytes wire = {0x7E, 0x01, 0x03, 0x00, 0xAA, 0xBB, 0xCC};
    CmdResponse response;
    ASSERT_TRUE(DecodeMessage(wire, &response, SerializeCmdResponse));
    EXPECT_EQ(response.header, 0x7E);
    EXPECT_EQ(response.isError, 1);
    EXPECT_EQ(response.length, 3);
    EXPECT_EQ(Bytes(response.Data().begin(), response.Data().end()), (Bytes{0xAA, 0xBB, 0xCC}));
    EXPECT_EQ(EncodeMessage(response, SerializeCmdResponse), wire);
}

TEST(FirmwareMessages, CmdResponseRefusesBadLengths)
{
    CmdResponse response;
    // There are really 4 + 1021 bytes here, so the refusal comes from the data limit and not from
    // short input.
    Bytes declares1021(1025, 0);
    declares1021[2] = 0xFD;  // 1021
    declares1021[3] = 0x03;
    EXPECT_FALSE(DecodeMessage(declares1021, &response, SerializeCmdResponse));
    // States five data bytes, but three follow.
    Bytes beyondReceived = {0, 0, 5, 0, 1, 2, 3};
    EXPECT_FALSE(DecodeMessage(beyondReceived, &response, SerializeCmdResponse));
    // The fixed part alone takes four bytes.
    Bytes three = {0, 0, 0};
    EXPECT_FALSE(DecodeMessage(three, &response, SerializeCmdResponse));
    // The largest accepted response: 4 + 1020 = 1024 bytes, with 1020 stored as FC 03.
    Bytes max(1024, 0);
    max[2] = 0xFC;  // 1020
    max[3] = 0x03;
    EXPECT_TRUE(DecodeMessage(max, &response, SerializeCmdResponse));
}

TEST(FirmwareMessages, ErrorResponseLayout)
{
    // Both 32-bit details follow the two code bytes directly, at offsets 2 and 6, so the wire has
    // no alignment padding.
    Bytes wire = {3, 7, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 'b', 'a', 'd', 0};
    ErrorResponse error;
    ASSERT_TRUE(DecodeMessage(wire, &error, SerializeErrorResponse));
    EXPECT_EQ(error.code, 3);
    EXPECT_EQ(error.cypressErrorCode, 7);
    EXPECT_EQ(error.detail0, 0x04030201u);
    EXPECT_EQ(error.detail1, 0x08070605u);
    EXPECT_EQ(TextOf(error.message), "bad");
    EXPECT_EQ(EncodeMessage(error, SerializeErrorResponse), wire);

    // The message text is strict: 128 characters with no NUL among them are refused, although the
    // fixed fields before them are complete.
    Bytes noNul = {3, 7, 0, 0, 0, 0, 0, 0, 0, 0};
    noNul.insert(noNul.end(), 128, 'z');
    EXPECT_FALSE(DecodeMessage(noNul, &error, SerializeErrorResponse));
}

TEST(FirmwareMessages, VersionTextsMoveLaterFields)
{
    // Each text takes just its characters and a NUL, so the place of the build date depends on the
    // length of the info text and cannot be a fixed offset.
    Bytes wire = {1, 0, 54, 'h', 'e', 'l', 'l', 'o', 0, 'J', 'a', 'n', 0};
    Version version;
    ASSERT_TRUE(DecodeMessage(wire, &version, SerializeVersion));
    EXPECT_EQ(version.version, (KezFirmwareVersion{1, 0, 54}));
    EXPECT_EQ(TextOf(version.info), "hello");
    EXPECT_EQ(TextOf(version.buildDate), "Jan");  // at wire offset 9
    EXPECT_EQ(EncodeMessage(version, SerializeVersion), wire);

    // 128 info characters without a NUL are kept whole; the date follows at once.
    Bytes full = {2, 3, 4};
    full.insert(full.end(), 128, 'i');
    full.insert(full.end(), {'d', 0});
    // Decodes into the same object as before, so the shorter date also shows that nothing of the
    // old "Jan" remains.
    ASSERT_TRUE(DecodeMessage(full, &version, SerializeVersion));
    EXPECT_EQ(TextOf(version.info), std::string(128, 'i'));
    EXPECT_EQ(TextOf(version.buildDate), "d");
}

TEST(FirmwareMessages, I2cTransferLayoutAndLimit)
{
    I2cTransfer transfer;
    transfer.address = 0xAA;
    transfer.bus = 1;
    transfer.writeLength = 2;
    transfer.readLength = 4;
    transfer.writeData[0] = 0x01;
    transfer.writeData[1] = 0xC0;
    // Seven bytes come before the data. Just writeLength data bytes are sent, here two; readLength
    // is a plain number on the wire and adds no bytes.
    EXPECT_EQ(EncodeMessage(transfer, SerializeI2cTransfer),
              (Bytes{0xAA, 0x01, 0x00, 0x02, 0x00, 0x04, 0x00, 0x01, 0xC0}));

    // The largest write: 7 + 512 = 519 bytes.
    transfer.writeLength = 512;
    EXPECT_EQ(EncodeMessage(transfer, SerializeI2cTransfer).size(), 519u);
    // One byte above the limit is refused even though the 4096-byte buffer has ample room, so the
    // limit belongs to the message and not to the buffer.
    transfer.writeLength = 513;
    Bytes bytes(4096);
    ByteBuffer bb(ByteBufferMode_Write, bytes.data(), 4096);
    EXPECT_FALSE(SerializeI2cTransfer(&bb, &transfer));
}

TEST(FirmwareMessages, SpiFlashTransferLayoutAndLimits)
{
    SpiFlashTransfer transfer;
    transfer.target = 1;
    transfer.transmitLength = 4;
    transfer.receiveLength = 255;
    transfer.transmitData[0] = 0x03;
    transfer.transmitData[1] = 0x0F;
    transfer.transmitData[2] = 0xF0;
    transfer.transmitData[3] = 0x00;
    EXPECT_EQ(EncodeMessage(transfer, SerializeSpiFlashTransfer, kSpiFlashRequestBytes),
              (Bytes{0x01, 0x04, 0x00, 0xFF, 0x00, 0x03, 0x0F, 0xF0, 0x00}));
    Bytes bytes(kSpiFlashRequestBytes);
    // Five bytes come before the data, so 5 + 1023 fills the 1028-byte request exactly, while 1024
    // would need 1029.
    transfer.transmitLength = 1023;
    ByteBuffer fits(ByteBufferMode_Write, bytes.data(), kSpiFlashRequestBytes);
    EXPECT_TRUE(SerializeSpiFlashTransfer(&fits, &transfer));
    transfer.transmitLength = 1024;  // accepted by the serializer, but not by the 1028-byte array
    ByteBuffer tooMany(ByteBufferMode_Write, bytes.data(), kSpiFlashRequestBytes);
    EXPECT_FALSE(SerializeSpiFlashTransfer(&tooMany, &transfer));
    // The buffer is large this time, so this refusal comes from the serializer's own limit of 1024
    // data bytes.
    transfer.transmitLength = 1025;
    Bytes big(4096);
    ByteBuffer refused(ByteBufferMode_Write, big.data(), 4096);
    EXPECT_FALSE(SerializeSpiFlashTransfer(&refused, &transfer));
}

TEST(FirmwareMessages, PdUvdmTransferIs33Bytes)
{
    PdUvdmTransfer transfer;
    transfer.type = PdUvdmTransferType_SendMessage;
    transfer.pdPortId = 3;
    transfer.vendorUse15Bits = 0x1234;
    // Two of the six slots are in use, but the wire carries all six, which keeps the message at a
    // fixed size: 6 bytes before the slots, 6 * 4 for them and 3 after them make 33.
    transfer.numPDOs = 2;
    transfer.pdos[0] = 0xA0B0C0D0;
    transfer.pdos[1] = 0x01020304;
    transfer.flag = 1;
    transfer.word = 100;
    Bytes expected = {0x00, 0x03, 0x00, 0x34, 0x12, 0x02, 0xD0, 0xC0, 0xB0, 0xA0, 0x04, 0x03, 0x02, 0x01};
    // The four unused slots, 4 * 4 bytes, go out as zeros.
    expected.insert(expected.end(), 16, 0x00);
    expected.insert(expected.end(), {0x01, 100, 0x00});
    const Bytes wire = EncodeMessage(transfer, SerializePdUvdmTransfer);
    EXPECT_EQ(wire, expected);
    EXPECT_EQ(wire.size(), kPdUvdmTransferBytes);

    PdUvdmTransfer back;
    ASSERT_TRUE(DecodeMessage(wire, &back, SerializePdUvdmTransfer));
    EXPECT_EQ(back.pdos[1], 0x01020304u);
    EXPECT_EQ(back.word, 100);
    Bytes tooManyPdos = wire;
    // Offset 5 holds the slot count. Seven is more than the six slots, so the decoder must refuse
    // it before anyone uses it as an index limit.
    tooManyPdos[5] = 7;
    EXPECT_FALSE(DecodeMessage(tooManyPdos, &back, SerializePdUvdmTransfer));
    EXPECT_FALSE(DecodeMessage(Bytes(wire.begin(), wire.end() - 1), &back, SerializePdUvdmTransfer));
}

TEST(FirmwareMessages, ScStatePortRecords)
{
    // Five port records of 17 bytes each make 85, and so port 2 starts at 2 * 17 = 34.
    Bytes wire(85, 0);
    // Port 2 at offset 34.
    const Bytes port2 = {0x78, 0x56, 0x34, 0x12, 0x09, 0x01, 0x02, 0x25, 0x19,
                         0x34, 0x12, 0xEF, 0xBE, 0xAD, 0xDE, 0x0A, 0x0B};
    std::copy(port2.begin(), port2.end(), wire.begin() + 34);
    ScState state;
    ASSERT_TRUE(DecodeMessage(wire, &state, SerializeScState));
    const ScPortState& p = state.ports[2];
    EXPECT_EQ(p.instrumentWord, 0x12345678u);
    EXPECT_EQ(p.unused0, 0x09);
    EXPECT_EQ(p.connected, 1);
    EXPECT_EQ(p.cableState, 2);
    EXPECT_EQ(p.vendorId, 0x1925);
    EXPECT_EQ(p.productId, 0x1234);
    EXPECT_EQ(p.unused1, 0xDEADBEEFu);
    EXPECT_EQ(p.unused2, 0x0A);
    EXPECT_EQ(p.identityByte, 0x0B);
    // The round trip matches only if the fields named unused are carried through as well, since
    // port 2 has nonzero bytes in them.
    EXPECT_EQ(EncodeMessage(state, SerializeScState), wire);
    EXPECT_FALSE(DecodeMessage(Bytes(84, 0), &state, SerializeScState));
}

TEST(FirmwareMessages, TemperatureStateNeedsAll44Bytes)
{
    Bytes wire;
    const float values[7] = {41.5f, 38.25f, 55.0f, 30.0f, 31.0f, 85.0f, 100.0f};
    // Builds the little-endian bytes by shifting the float's bits, so the expected input does not
    // depend on the byte order of the host.
    for (float v : values)
    {
        uint32_t bits;
        std::memcpy(&bits, &v, 4);
        for (int i = 0; i < 4; ++i)
            wire.push_back(static_cast<uint8_t>(bits >> (8 * i)));
    }
    // Seven floats take 28 bytes; the other 16 are the four reserved words, filled with a pattern
    // that must arrive in them.
    wire.resize(44, 0x5A);
    TemperatureState state;
    ASSERT_TRUE(DecodeMessage(wire, &state, SerializeTemperatureState));
    EXPECT_EQ(state.fpga, 41.5f);
    EXPECT_EQ(state.afe, 38.25f);
    EXPECT_EQ(state.criticalThreshold, 100.0f);
    EXPECT_EQ(state.reserved[3], 0x5A5A5A5Au);
    // These 28 bytes contain each of the temperatures, yet the message is refused because the
    // reserved words are missing.
    EXPECT_FALSE(DecodeMessage(Bytes(wire.begin(), wire.begin() + 28), &state, SerializeTemperatureState));
}

TEST(FirmwareMessages, ShortMessageLayouts)
{
    EXPECT_EQ(EncodeMessage(ScPdProcessingEnable{0x0005, 0xFFFA}, SerializeScPdProcessingEnable),
              (Bytes{0x05, 0x00, 0xFA, 0xFF}));
    // 5000 is 0x1388, stored low byte first in a 32-bit field right after the one-byte first
    // field.
    EXPECT_EQ(EncodeMessage(HeartbeatDetectionTimer{2, 5000}, SerializeHeartbeatDetectionTimer),
              (Bytes{0x02, 0x88, 0x13, 0x00, 0x00}));
    EXPECT_EQ(EncodeMessage(SystemMonitorState{2}, SerializeSystemMonitorState), (Bytes{0x02}));
    EXPECT_EQ(EncodeMessage(FanControlState{0}, SerializeFanControlState), (Bytes{0x00}));
    // Two arguments become a request of six bytes. Passing the request size as the capacity makes
    // the encoding fail if the message outgrows it.
    EXPECT_EQ(EncodeMessage(MakeGpioConfigure(0x11, 0x22), SerializeGpioConfigure, kGpioConfigureRequestBytes),
              (Bytes{0x11, 0x00, 0x22, 0x01, 0x01, 0x00}));
    EXPECT_EQ(EncodeMessage(VSysEnable{2}, SerializeVSysEnable), (Bytes{0x02}));
    EXPECT_EQ(EncodeMessage(EventEnable{1}, SerializeEventEnable), (Bytes{0x01}));
    EXPECT_EQ(EncodeMessage(LpmEnable{0}, SerializeLpmEnable), (Bytes{0x00}));
    EXPECT_EQ(EncodeMessage(DebugWordValue{0x01020304}, SerializeDebugWordValue), (Bytes{0x04, 0x03, 0x02, 0x01}));

    PdState pd;
    // Low byte first, 2C 91 01 08 reads as 0x0801912C.
    ASSERT_TRUE(DecodeMessage(Bytes{0x2C, 0x91, 0x01, 0x08}, &pd, SerializePdState));
    EXPECT_EQ(pd.powerDataObject, 0x0801912Cu);
    WakeReason wake;
    EXPECT_FALSE(DecodeMessage(Bytes{1, 2, 3}, &wake, SerializeWakeReason));
    PmicShutdownSource shutdown;
    ASSERT_TRUE(DecodeMessage(Bytes{0x08, 0x01}, &shutdown, SerializePmicShutdownSource));
    EXPECT_EQ(shutdown.source0, 0x08);
    EXPECT_EQ(shutdown.source1, 0x01);
    PredicateResponse predicate;
    ASSERT_TRUE(DecodeMessage(Bytes{1}, &predicate, SerializePredicateResponse));
    EXPECT_EQ(predicate.value, 1);
}

TEST(FirmwareMessages, DebugWordNamesAreStrictText)
{
    PokeDebugWord poke;
    poke.value = 7;
    // 23 characters are the longest name that still fits with its NUL into the 24 wire bytes.
    SetText(poke.name, std::string(23, 'n'));
    Bytes wire = EncodeMessage(poke, SerializePokeDebugWord);
    EXPECT_EQ(wire.size(), 4u + 24u);
    EXPECT_EQ(wire.back(), 0);

    // The value is complete, but the 24 name bytes hold no NUL, so the strict text read fails.
    Bytes noNul = {7, 0, 0, 0};
    noNul.insert(noNul.end(), 24, 'n');
    PokeDebugWord back;
    EXPECT_FALSE(DecodeMessage(noNul, &back, SerializePokeDebugWord));

    // A 24-character name in memory (held in 25 chars) has no NUL within the wire capacity.
    PeekDebugWord peek;
    std::memset(peek.name, 'p', 24);
    peek.name[24] = '\0';
    Bytes bytes(4096);
    ByteBuffer bb(ByteBufferMode_Write, bytes.data(), 4096);
    EXPECT_FALSE(SerializePeekDebugWord(&bb, &peek));
}

// Random device bytes: every parser returns, never reads past the bytes, never ends the process.
TEST(FirmwareMessages, RandomRepliesNeverEndTheProcess)
{
    // A fixed seed gives the same byte sequences on each run, so a failure can be repeated.
    std::mt19937 random(1234);
    for (int i = 0; i < 4000; ++i)
    {
        // Sizes run from 0 to 1099 and so also go past the largest command response of 1024 bytes.
        Bytes bytes(random() % 1100);
        for (auto& b : bytes)
            b = static_cast<uint8_t>(random());
        // A random 16-bit length is mostly far above 1020 and would be refused at once. Half of
        // the rounds therefore state a length that suits the size, so that the data part gets
        // parsed too.
        if (bytes.size() >= 4 && i % 2 == 0)
        {
            // States up to two bytes fewer than follow: 10 bytes give 6, 5 or 4. For 4 or 5 bytes
            // the subtraction can wrap, for example to 65534, which serves as a bad length.
            const uint16_t length = static_cast<uint16_t>(bytes.size() - 4 - (random() % 3));
            bytes[2] = static_cast<uint8_t>(length);
            bytes[3] = static_cast<uint8_t>(length >> 8);
        }
        CmdResponse response;
        const bool ok = DecodeMessage(bytes, &response, SerializeCmdResponse);
        if (ok)
        {
            EXPECT_LE(response.length, kCmdResponseMaxData);
        }
        ErrorResponse error;
        if (DecodeMessage(bytes, &error, SerializeErrorResponse))
        {
            // At most 127, since this strict text must have its NUL within 128 bytes; the lenient
            // info text below may use all 128.
            EXPECT_LE(TextOf(error.message).size(), 127u);
        }
        Version version;
        if (DecodeMessage(bytes, &version, SerializeVersion))
        {
            EXPECT_LE(TextOf(version.info).size(), 128u);
        }
        ScState sc;
        // Compares in both directions: any content is accepted once 85 bytes are present, and
        // fewer are refused.
        EXPECT_EQ(DecodeMessage(bytes, &sc, SerializeScState), bytes.size() >= 85);
        TemperatureState t;
        EXPECT_EQ(DecodeMessage(bytes, &t, SerializeTemperatureState), bytes.size() >= 44);
        PdUvdmTransfer pd;
        // Success or failure are both fine for this input; the call just has to return.
        DecodeMessage(bytes, &pd, SerializePdUvdmTransfer);
        PokeDebugWord poke;
        DecodeMessage(bytes, &poke, SerializePokeDebugWord);
    }
}

}  // namespace
}  // namespace Zelkor::Testing
