/*
 * Checks a reader that walks a byte span from front to back, taking little-endian integers or
 * sub-spans and moving its position past what it took. The tests follow the position through mixed
 * reads and compare the exact error texts. A failed read throws SerializationError and moves
 * nothing, so the caller can go on with a smaller read from the same place.
 */
#include "zelkor_base/ByteReader.h"

#include "zelkor_base/Exceptions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>

namespace Zelkor::Testing {

using ::testing::ElementsAre;

namespace {
// Compares message() rather than what(), since what() also carries a stack trace. An exception of
// another type is not caught here and fails the test by itself.
template <class Call>
void ExpectSerializationError(Call call, std::string_view text)
{
    try
    {
        call();
        ADD_FAILURE() << "no error, expected " << text;
    }
    catch (const SerializationError& e)
    {
        EXPECT_EQ(std::string_view(e.message()), text);
    }
}
}  // namespace

TEST(ByteReader, ReadsLittleEndianAndAdvances)
{
    const std::array<std::uint8_t, 8> bytes{0x01, 0x02, 0x03, 0x04, 0xAA, 0xBB, 0xCC, 0xDD};
    ByteReader reader(bytes);
    EXPECT_EQ(reader.Read<std::uint32_t>(4), 0x04030201u);
    EXPECT_EQ(reader.Position(), 4u);
    EXPECT_EQ(reader.Read<std::uint8_t>(1), 0xAA);
    // Starts at offset 5, so reads need no alignment; the bytes BB CC give 0xCCBB.
    EXPECT_EQ(reader.Read<std::uint16_t>(2), 0xCCBB);
    EXPECT_EQ(reader.Position(), 7u);
    EXPECT_EQ(reader.Remaining(), 1u);
}

TEST(ByteReader, ShortCountIsZeroExtendedButNeedsTheWholeType)
{
    const std::array<std::uint8_t, 5> bytes{0x11, 0x22, 0x33, 0x44, 0x55};
    ByteReader reader(bytes);
    // Only three bytes are consumed, and the missing top byte of the result is zero.
    EXPECT_EQ(reader.Read<std::uint32_t>(3), 0x00332211u);
    EXPECT_EQ(reader.Position(), 3u);
    // Two bytes remain: a two-byte count into a four-byte type still fails.
    ExpectSerializationError([&] { reader.Read<std::uint32_t>(2); }, "Read: Reached end of data, position=3, size=5");
    // The failed read left the position at 3, so the last two bytes are still there for a type
    // that fits them.
    EXPECT_EQ(reader.Read<std::uint16_t>(2), 0x5544);
}

TEST(ByteReader, FailuresLeaveThePositionAlone)
{
    const std::array<std::uint8_t, 4> bytes{1, 2, 3, 4};
    ByteReader reader(bytes);
    reader.Read<std::uint16_t>(2);
    ExpectSerializationError([&] { reader.Read<std::uint32_t>(4); }, "Read: Reached end of data, position=2, size=4");
    // Two bytes remain, enough for the type; it is the count of 3 against a two-byte type that
    // fails.
    ExpectSerializationError([&] { reader.Read<std::uint16_t>(3); },
                             "Read: Tried to read more bytes than in type T, position=2, size=4");
    EXPECT_EQ(reader.Position(), 2u);
    reader.Read<std::uint8_t>(1);
    ExpectSerializationError([&] { reader.ReadSpan(2); }, "ReadSpan: Reached end of data, count=2, position=3, size=4");
    EXPECT_EQ(reader.Position(), 3u);
}

TEST(ByteReader, SpansAreViewsIntoTheData)
{
    const std::array<std::uint8_t, 4> bytes{1, 2, 3, 4};
    ByteReader reader(bytes);
    reader.Read<std::uint8_t>(1);
    const auto span = reader.ReadSpan(3);
    EXPECT_THAT(span, ElementsAre(2, 3, 4));
    // The same address shows that nothing was copied, so the bytes must outlive the span.
    EXPECT_EQ(span.data(), bytes.data() + 1);
    // A zero count is valid even at the very end, where reading one byte fails.
    EXPECT_TRUE(reader.ReadSpan(0).empty());
    EXPECT_EQ(reader.Position(), 4u);
    ExpectSerializationError([&] { reader.Read<std::uint8_t>(1); }, "Read: Reached end of data, position=4, size=4");

    // A default span has a null data pointer; an empty read from it must still work.
    ByteReader empty(std::span<const std::uint8_t>{});
    EXPECT_TRUE(empty.ReadSpan(0).empty());
}

}  // namespace Zelkor::Testing
