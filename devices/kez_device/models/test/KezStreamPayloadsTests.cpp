/*
 * Tests the parsers for the binary payloads a KEZ device streams: the header word, waveform chunks
 * and digital packets. WaveformPacket and DigitalPacket write the bytes, SplitPayload cuts them
 * into pieces, and the parsers read across those pieces through KezDataReader. Many tests repeat
 * the parse for a range of cuts, because neither the result nor the error text may depend on where
 * a payload is split. Refused input is compared by its full message, with position and size
 * counted over the whole payload. The last test covers the batch type that carries digital
 * messages and their shared data.
 */
#include "kez_device/models/KezDigitalMessage.h"
#include "kez_device/models/KezStreamPayloads.h"
#include "kez_device/models/testing/PacketWriter.h"

#include <gtest/gtest.h>

#include <numeric>
#include <string>

namespace Zelkor::Testing {
namespace {

using namespace WaveformFlags;

// The message of the KezSerializationError that `parse` throws; "" when none.
template <class Parse>
std::string ErrorOf(Parse&& parse)
{
    // Only KezSerializationError is caught, so an exception of another type escapes and fails the
    // test. Input that is wrongly accepted returns the empty string, which does not match the
    // expected message.
    try
    {
        parse();
    }
    catch (const KezSerializationError& error)
    {
        return error.message();
    }
    return "";
}

TEST(KezDataHeader, DecodesTheWord)
{
    struct Case
    {
        uint32_t word;
        KezDataHeader expected;
    };
    // The upper 16 bits are the first field, the next byte selects the type and the lowest byte is
    // the second field. 0x0010'FF00 therefore gives 16, type byte 0xFF and 0. Type bytes 0x02 and
    // 0xF0 decode to Invalid and do not raise an error.
    const Case cases[] = {
        {4660u << 16 | 0x01u << 8 | 5, {4660, 5, KezDataType::Digital}},
        {4660u << 16 | 0x02u << 8 | 5, {4660, 5, KezDataType::Invalid}},
        {0x0010'FF00, {16, 0, KezDataType::GpifTimeout}},
        {0xFFFF'00FF, {0xFFFF, 0xFF, KezDataType::Waveform}},
        {0x0000'F003, {0, 3, KezDataType::Invalid}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ParseKezDataHeader(c.word), c.expected) << std::hex << c.word;
}

TEST(KezDataReader, ReadsLittleEndianAcrossPieces)
{
    const std::vector<uint8_t> bytes = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C};
    for (size_t cut = 0; cut <= bytes.size(); ++cut)
    {
        // Cutting twice at the same place asks for an empty piece in the middle, and cuts at 0 and
        // 12 put empty pieces at the ends. The reader has to step over them.
        KezDataReader reader(SplitPayload(bytes, {cut, cut}));
        EXPECT_EQ(reader.Read<uint16_t>(), 0x0201) << cut;
        // Reads six bytes into a 64-bit value. The upper two bytes must be zero and the position
        // moves on by six, not eight, as the four remaining bytes show.
        EXPECT_EQ(reader.Read<uint64_t>(6), 0x0807'0605'0403u) << cut;
        EXPECT_EQ(reader.BytesRemaining(), 4u);
        EXPECT_EQ(reader.Read<uint32_t>(3), 0x0B'0A09u) << cut;
        EXPECT_EQ(reader.Position(), 11u);
    }
}

TEST(KezDataReader, RefusesWithPositionAndSize)
{
    const std::vector<uint8_t> seven(7, 0xFF);
    KezDataReader reader(SplitPayload(seven, {3}));
    // The count is checked against the type first: five bytes do not fit a uint32_t, although
    // seven bytes are there.
    EXPECT_EQ(ErrorOf([&] { reader.Read<uint32_t>(5); }),
              "Read: Tried to read more bytes than in type T, position=0, size=7");
    // A 6-byte read through 64 bits needs 8 bytes.
    EXPECT_EQ(ErrorOf([&] { reader.Read<uint64_t>(6); }), "Read: Reached end of data, position=0, size=7");
    reader.Skip(4);
    EXPECT_EQ(ErrorOf([&] { reader.Skip(4); }), "Skip: Reached end of data, count_bytes=4, position=4, size=7");
    // Adding this count to position 4 would wrap around to 3, which is below the size of 7. The
    // check must therefore not rely on that sum.
    EXPECT_EQ(ErrorOf([&] { reader.Skip(UINT64_MAX); }),
              "Skip: Reached end of data, count_bytes=18446744073709551615, position=4, size=7");
    // A refused skip leaves the position alone, so the reader can still be used for the next read.
    EXPECT_EQ(reader.Position(), 4u);
    EXPECT_EQ(reader.Read<uint16_t>(), 0xFFFF);
}

TEST(KezWaveformPayload, SplitsTheFlags)
{
    struct Case
    {
        uint16_t flag;
        bool KezWaveformData::*member;
    };
    // FirstChunk and AnalogStats are left out because they change the layout of the payload; the
    // layout tests below cover them.
    const Case cases[] = {
        {CurrentOverflow, &KezWaveformData::mCurrentOverflow}, {PreviousOverflow, &KezWaveformData::mPreviousOverflow},
        {AutoTriggered, &KezWaveformData::mAutoTriggered},     {StatusBit11, &KezWaveformData::mStatusBit11},
        {SoftwareTrigger, &KezWaveformData::mSoftwareTrigger}, {LastChunk, &KezWaveformData::mLastChunk},
    };
    for (const auto& c : cases)
    {
        WaveformPacket packet;
        // The low byte of the flags word carries the channel, here 3, next to the single flag
        // under test.
        packet.mFlags = c.flag | 0x03;
        const KezWaveformData parsed = ParseKezWaveformData(SplitPayload(packet.Write()));
        // Comparing the whole struct also proves that the flag sets no other member. Configuration
        // id 1 comes from the packet writer's default, and the samples begin after the 20-byte
        // header.
        KezWaveformData expected;
        expected.*c.member = true;
        expected.mChannel = 3;
        expected.mConfigurationId = 1;
        expected.mSamplesOffset = 20;
        EXPECT_EQ(parsed, expected) << std::hex << c.flag;
    }
}

TEST(KezWaveformPayload, HeaderFields)
{
    WaveformPacket packet;
    packet.mConfigurationId = 0xDEADBEEF;
    // The id takes 48 bits in the payload, and its top 16 bits are set here to show that they are
    // not cut off.
    packet.mWaveformId = 0xFFFF'1234'5678;
    packet.mFlags = 0xFE;
    packet.mTimestamp = 0x0123'4567'89AB'CDEF;  // low four bits 1111
    packet.mSamples = {1, -2, 3};
    const KezWaveformData parsed = ParseKezWaveformData(SplitPayload(packet.Write()));
    EXPECT_EQ(parsed.mConfigurationId, 0xDEADBEEFu);
    EXPECT_EQ(parsed.mWaveformId, 0xFFFF'1234'5678u);
    EXPECT_EQ(parsed.mChannel, 0xFE);  // not range-checked here
    // Only the low three bits are split off: 0xEF becomes 0xE8 with remainder 7, and bit 3 stays
    // in the timestamp.
    EXPECT_EQ(parsed.mTimestamp, 0x0123'4567'89AB'CDE8u);
    EXPECT_EQ(parsed.mTimestampRemainder, 7u);
    EXPECT_EQ(parsed.mSampleCount, 3u);
    EXPECT_EQ(parsed.mSamplesOffset, 20u);
    EXPECT_EQ(parsed.mTriggerSampleCount, 0u);
    EXPECT_EQ(parsed.mTriggerSamplesOffset, 0u);
}

struct LayoutCase
{
    const char* name;
    uint16_t flags;
    size_t samples;
    std::vector<uint8_t> trailing;
    uint32_t sampleCount, samplesOffset, statsSize, statsOffset, triggerOffset;
};

class KezWaveformLayout : public testing::TestWithParam<LayoutCase>
{
};

TEST_P(KezWaveformLayout, OffsetsAndCountsOnEverySplit)
{
    const LayoutCase& c = GetParam();
    WaveformPacket packet;
    packet.mFlags = c.flags;
    packet.mSamples.resize(c.samples);
    // Starting at -100 gives the sample area varied, partly negative bytes, so a header field read
    // from the wrong place is unlikely to match by accident.
    std::iota(packet.mSamples.begin(), packet.mSamples.end(), int16_t{-100});
    packet.mTrailing = c.trailing;
    const std::vector<uint8_t> bytes = packet.Write();
    const KezWaveformData flat = ParseKezWaveformData(SplitPayload(bytes));
    EXPECT_EQ(flat.mSampleCount, c.sampleCount);
    EXPECT_EQ(flat.mSamplesOffset, c.samplesOffset);
    EXPECT_EQ(flat.mAnalogStatsSize, c.statsSize);
    EXPECT_EQ(flat.mAnalogStatsOffset, c.statsOffset);
    EXPECT_EQ(flat.mTriggerSamplesOffset, c.triggerOffset);
    // Trigger samples are present only in a first chunk: eight 16-bit values, 16 bytes, directly
    // after the header. An offset of 0 means there are none.
    EXPECT_EQ(flat.mTriggerSampleCount, c.triggerOffset != 0 ? 8u : 0u);
    // The same payload in two or three pieces (cuts inside every field) parses alike.
    for (size_t cut = 1; cut < std::min<size_t>(bytes.size(), 64); ++cut)
    {
        EXPECT_EQ(ParseKezWaveformData(SplitPayload(bytes, {cut})), flat) << cut;
        EXPECT_EQ(ParseKezWaveformData(SplitPayload(bytes, {cut / 2, cut})), flat) << cut;
    }
}

// Each block of 256 samples adds 124 bytes of statistics, stored after all the samples. Two blocks
// in a first chunk start at 36 and take 512 x 2 bytes, so the statistics begin at 1060 and are 248
// bytes long. For 25 blocks the numbers are 20 + 12800 = 12820 and 25 x 124 = 3100. Without
// statistics, a single odd trailing byte is dropped from the count.
INSTANTIATE_TEST_SUITE_P(
    Table, KezWaveformLayout,
    testing::Values(LayoutCase{"HeaderOnly", 0, 0, {}, 0, 20, 0, 0, 0},
                    LayoutCase{"OddByteNotCounted", 0, 0, {0x55}, 0, 20, 0, 0, 0},
                    LayoutCase{"PlainSamples", 0, 7, {0x55}, 7, 20, 0, 0, 0},
                    LayoutCase{"FirstChunkPlain", FirstChunk, 5, {}, 5, 36, 0, 0, 20},
                    LayoutCase{"StatsWithoutData", AnalogStats, 0, {}, 0, 20, 0, 20, 0},
                    LayoutCase{"FirstChunkTwoBlocks", FirstChunk | AnalogStats, 512, {}, 512, 36, 248, 1060, 20},
                    LayoutCase{"TwentyFiveBlocks", AnalogStats | LastChunk, 6400, {}, 6400, 20, 3100, 12820, 0}),
    [](const testing::TestParamInfo<LayoutCase>& info) { return info.param.name; });

struct RefusedCase
{
    const char* name;
    std::vector<uint8_t> bytes;
    const char* error;
};

// Takes the bytes by value and cuts the copy. The size must not exceed the packet's length, since
// resize would then append zeros instead of shortening.
std::vector<uint8_t> Prefix(std::vector<uint8_t> bytes, size_t size)
{
    bytes.resize(size);
    return bytes;
}

std::vector<uint8_t> Chunk(uint16_t flags, size_t samples, std::vector<uint8_t> trailing = {})
{
    WaveformPacket packet;
    packet.mFlags = flags;
    packet.mSamples.resize(samples);
    packet.mTrailing = std::move(trailing);
    return packet.Write();
}

class KezWaveformRefused : public testing::TestWithParam<RefusedCase>
{
};

TEST_P(KezWaveformRefused, WithItsTextOnEverySplit)
{
    const RefusedCase& c = GetParam();
    EXPECT_EQ(ErrorOf([&] { ParseKezWaveformData(SplitPayload(c.bytes)); }), c.error);
    // The cuts at 0 and at the full size leave one side empty, and the empty payload is tried once
    // as well.
    for (size_t cut = 0; cut <= c.bytes.size(); ++cut)
        EXPECT_EQ(ErrorOf([&] { ParseKezWaveformData(SplitPayload(c.bytes, {cut})); }), c.error) << cut;
}

// The header fields start at 0, 4, 10 and 12. The six-byte id at 4 is read through 64 bits, so 10
// and 11 bytes fail there, although the id itself ends at 10. With statistics, the data must be a
// multiple of 512 + 124 = 636 bytes: 637 and 736 are refused. In the last case the trigger samples
// are not part of that length, as 256 samples, their statistics and one extra byte make 637.
INSTANTIATE_TEST_SUITE_P(
    Table, KezWaveformRefused,
    testing::Values(
        RefusedCase{"Empty", {}, "Read: Reached end of data, position=0, size=0"},
        RefusedCase{"ThreeBytes", Prefix(Chunk(0, 0), 3), "Read: Reached end of data, position=0, size=3"},
        RefusedCase{"TenBytes", Prefix(Chunk(0, 0), 10), "Read: Reached end of data, position=4, size=10"},
        RefusedCase{"ElevenBytes", Prefix(Chunk(0, 0), 11), "Read: Reached end of data, position=4, size=11"},
        RefusedCase{"NineteenBytes", Prefix(Chunk(0, 0), 19), "Read: Reached end of data, position=12, size=19"},
        RefusedCase{"FirstChunkWithoutTriggerSamples", Prefix(Chunk(FirstChunk, 0), 30),
                    "Skip: Reached end of data, count_bytes=16, position=20, size=30"},
        RefusedCase{"StatsOneByteLong", Chunk(AnalogStats, 0, std::vector<uint8_t>(637)),
                    "Invalid KEZ waveform received, invalid data length: 637"},
        RefusedCase{"StatsBlockCut", Prefix(Chunk(AnalogStats, 512), 20 + 636 + 100),
                    "Invalid KEZ waveform received, invalid data length: 736"},
        RefusedCase{"StatsAfterTriggerSamples", Chunk(FirstChunk | AnalogStats, 256, {0}),
                    "Invalid KEZ waveform received, invalid data length: 637"}),
    [](const testing::TestParamInfo<RefusedCase>& info) { return info.param.name; });

TEST(KezDigitalPayload, WithoutStartPart)
{
    DigitalPacket packet;
    packet.mRleByteCount = 3;
    packet.mStartFlag = true;  // ignored without bit 9
    packet.mInitialBitState = true;
    packet.mChannel = 2;
    packet.mRle = {0x00, 0x3F, 0x01};
    packet.mPadding = 1;
    const auto parsed = ParseKezDigitalMessage(SplitPayload(packet.Write()));
    // Without the start part the run-length bytes follow the four-byte header word, so their
    // offset is 4. The count is 3 and does not include the padding byte.
    EXPECT_EQ(parsed, (KezDigitalPacketHeader{3, true, 2, std::nullopt, 4}));
}

TEST(KezDigitalPayload, WithStartPartOnEverySplit)
{
    DigitalPacket packet;
    packet.mRleByteCount = 2;
    packet.mStart = true;
    packet.mStartFlag = true;
    packet.mChannel = 1;
    packet.mId = 0x8000'0001;
    packet.mTimestamp = 0x1122'3344'5566'7788;
    packet.mRle = {0x05, 0x06};
    const std::vector<uint8_t> bytes = packet.Write();
    // The start part adds a 4-byte id and an 8-byte timestamp to the 4-byte header, which moves
    // the run-length bytes to offset 16.
    const KezDigitalPacketHeader expected{2, false, 1, KezDigitalPacketStart{0x8000'0001, 0x1122'3344'5566'7788, true},
                                          16};
    for (size_t cut = 0; cut <= bytes.size(); ++cut)
        EXPECT_EQ(ParseKezDigitalMessage(SplitPayload(bytes, {cut})), expected) << cut;
}

TEST(KezDigitalPayload, RefusesShortPackets)
{
    DigitalPacket start;
    start.mStart = true;
    // Ten bytes hold the header word and the id, but only two of the eight timestamp bytes, so the
    // read at position 8 fails.
    EXPECT_EQ(ErrorOf([&] { ParseKezDigitalMessage(SplitPayload(Prefix(start.Write(), 10))); }),
              "Read: Reached end of data, position=8, size=10");
    EXPECT_EQ(ErrorOf([&] {
                  ParseKezDigitalMessage(SplitPayload({0x01, 0x02, 0x03}));
              }),
              "Read: Reached end of data, position=0, size=3");
}

// The run-length byte count comes from the device: one that runs past the payload is
// refused as malformed data instead of reaching the consumers' copy.
TEST(KezDigitalPayload, RefusesRunLengthCountBeyondThePayload)
{
    for (bool withStart : {false, true})
    {
        DigitalPacket packet;
        packet.mStart = withStart;
        packet.mRleByteCount = 5;
        packet.mRle = {1, 2, 3, 4};
        // Where the run-length bytes begin with and without the start part. Four of them are
        // present and five announced, so the skip fails at this offset with a payload of offset +
        // 4 bytes.
        const size_t offset = withStart ? 16 : 4;
        const std::vector<uint8_t> bytes = packet.Write();
        for (size_t cut = 0; cut <= bytes.size(); ++cut)
            EXPECT_EQ(ErrorOf([&] { ParseKezDigitalMessage(SplitPayload(bytes, {cut})); }),
                      fmt::format("Skip: Reached end of data, count_bytes=5, position={}, size={}", offset, offset + 4))
                << cut;
        packet.mRle.push_back(5);  // exactly the count: accepted
        EXPECT_EQ(ParseKezDigitalMessage(SplitPayload(packet.Write())).mRleByteCount, 5);
    }
    // The largest 16-bit count with no data behind it is refused in the same way.
    DigitalPacket huge;
    huge.mRleByteCount = 0xFFFF;
    EXPECT_EQ(ErrorOf([&] { ParseKezDigitalMessage(SplitPayload(huge.Write())); }),
              "Skip: Reached end of data, count_bytes=65535, position=4, size=4");
}

}  // namespace
}  // namespace Zelkor::Testing

namespace Zelkor::Testing {
namespace {

TEST(VectorKezDigitalMessage, TypeNameAndBatch)
{
    Graph::VectorKezDigitalMessage batch;
    EXPECT_EQ(*Graph::VectorKezDigitalMessage::TypeName(), "Zelkor::Graph::VectorKezDigitalMessage");
    EXPECT_EQ(Graph::VectorKezDigitalMessage::TypeName(), Graph::VectorKezDigitalMessage::TypeName());
    EXPECT_TRUE(batch.mMessages.empty());
    EXPECT_EQ(batch.GetMemorySize(), 0u);
    auto data = std::make_shared<Graph::DigitalData>();
    batch.mMessages.push_back({7, 2, true, false, {1e9, {}}, data});
    // The batch holds a second reference to the same data, not a copy of it.
    EXPECT_EQ(data.use_count(), 2);
    {
        // Moving has to take the message out of the batch. If the batch kept its own reference,
        // the count after this block would still be 2, because batch outlives the moved object.
        Graph::VectorKezDigitalMessage moved = std::move(batch);
        EXPECT_EQ(moved.mMessages.size(), 1u);
    }
    EXPECT_EQ(data.use_count(), 1);  // the batch released its message's data
}

}  // namespace
}  // namespace Zelkor::Testing
