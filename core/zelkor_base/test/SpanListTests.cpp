/*
 * Checks the span list containers and SpanCast against bytes whose values are known in advance.
 * MakeList numbers its bytes from 1 across the pieces, so the content of a range follows from its
 * offset, and Flat gives the same numbering in one buffer as a reference. Walk turns the callbacks
 * of ForEachInSubSpan into a list of tuples that can be compared. On top of these helpers the
 * tests compare walking, copying and sub-spans, follow buffer lifetime through weak pointers, and
 * expect a fatal assertion for a range that ends past the list.
 */
#include "zelkor_base/SpanList.h"

#include "zelkor_base/testing/DeathTestLog.h"
#include "zelkor_base/testing/LogCapture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <numeric>
#include <tuple>
#include <vector>

namespace Zelkor::Testing {

namespace {
// A list over the given piece lengths; the bytes count up 1, 2, 3 ... across all pieces,
// each piece owned by its own buffer.
SharedSpanList MakeList(const std::vector<size_t>& lengths, std::vector<std::weak_ptr<const void>>* owners = nullptr)
{
    SharedSpanList list;
    // The counter runs on from piece to piece: lengths {3, 5} give 1, 2, 3 and then 4 to 8. It
    // would wrap to 0 after 255, so value and position agree only for lists of up to 255 bytes.
    uint8_t next = 1;
    for (size_t length : lengths)
    {
        auto buffer = std::make_shared<std::vector<uint8_t>>(length);
        for (auto& byte : *buffer)
            byte = next++;
        // Weak pointers let a test see when a buffer dies without keeping it alive themselves.
        if (owners)
            owners->push_back(buffer);
        // The buffer is passed along as the owner of its bytes. The local pointer ends with this
        // iteration, so from then on the list's reference keeps the span valid.
        list.PushBack(ByteSpan(buffer->data(), buffer->size()), buffer);
    }
    return list;
}

std::vector<uint8_t> Flat(size_t total)
{
    std::vector<uint8_t> flat(total);
    // Position i holds i + 1, the value MakeList puts at overall offset i.
    std::iota(flat.begin(), flat.end(), uint8_t{1});
    return flat;
}

using Call = std::tuple<size_t, uint64_t, uint64_t>;  // piece index, offset in piece, count in piece

std::vector<Call> Walk(const SharedSpanList& list, uint64_t offset, uint64_t count)
{
    std::vector<Call> calls;
    ForEachInSubSpan(list, offset, count, [&](const SharedSpan& piece, uint64_t inOffset, uint64_t inCount) {
        // The index comes from the address of the piece, so the callback must receive a reference
        // into the list's own contiguous storage. A copied piece would give a meaningless
        // difference.
        calls.emplace_back(static_cast<size_t>(&piece - list.Spans().data()), inOffset, inCount);
    });
    return calls;
}
}  // namespace

TEST(SpanListWalk, VisitsThePiecesTheRangeTouches)
{
    struct Case
    {
        std::vector<size_t> pieces;
        uint64_t offset, count;
        std::vector<Call> expected;
    };
    // For pieces {3, 5}, offset 2 and count 4, one byte is left in piece 0 and the other three
    // come from the start of piece 1. An empty piece is reported, with count 0, when the range has
    // begun before it and goes on after it; a count of 0 produces no calls.
    const Case cases[] = {
        {{3, 5}, 2, 4, {{0, 2, 1}, {1, 0, 3}}},  // straddles the boundary
        {{3, 5}, 3, 2, {{1, 0, 2}}},             // starts exactly at a boundary: first piece skipped
        {{3, 5}, 0, 3, {{0, 0, 3}}},             // ends exactly at a boundary
        {{3, 5}, 0, 8, {{0, 0, 3}, {1, 0, 5}}},
        {{3, 5}, 8, 0, {}},  // count 0 at the very end
        {{3, 5}, 1, 0, {}},
        {{}, 0, 0, {}},                                        // empty list
        {{3, 0, 5}, 3, 2, {{2, 0, 2}}},                        // empty piece before the range is skipped
        {{3, 0, 5}, 2, 2, {{0, 2, 1}, {1, 0, 0}, {2, 0, 1}}},  // empty piece inside the range
        {{2, 2, 2}, 1, 4, {{0, 1, 1}, {1, 0, 2}, {2, 0, 1}}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "offset " << c.offset << " count " << c.count);
        const auto list = MakeList(c.pieces);
        EXPECT_EQ(Walk(list, c.offset, c.count), c.expected);
    }
}

TEST(SpanListWalk, CopyAndSubSpansAgreeWithAFlatBufferForEveryRange)
{
    // The empty and the one-byte piece make ranges begin, end and pass through the smallest pieces
    // possible. The lengths add up to 13, the size used by the loops below.
    const std::vector<size_t> pieces = {3, 0, 5, 1, 4};
    const auto list = MakeList(pieces);
    const auto flat = Flat(13);
    ASSERT_EQ(list.Size(), 13u);
    for (uint64_t offset = 0; offset <= 13; ++offset)
        for (uint64_t count = 0; offset + count <= 13; ++count)
        {
            SCOPED_TRACE(testing::Message() << "offset " << offset << " count " << count);
            const std::vector<uint8_t> expected(flat.begin() + offset, flat.begin() + offset + count);

            // The spare last byte is a marker: the list's values stop at 13, so an overrun by one
            // byte cannot leave 0xEE in place by chance.
            std::vector<uint8_t> copied(count + 1, 0xEE);
            list.Copy(copied.data(), offset, count);
            EXPECT_EQ(copied.back(), 0xEE) << "wrote past the destination";
            // The marker goes away so that the rest can be compared with the expected bytes as a
            // whole vector.
            copied.pop_back();
            EXPECT_EQ(copied, expected);

            const auto shared = list.SharedSubSpan(offset, count);
            EXPECT_EQ(shared.Size(), count);
            // With count 0 this vector is empty and its data() may be null, so a copy of nothing
            // has to accept such a destination.
            std::vector<uint8_t> viaShared(count);
            shared.Copy(viaShared.data(), 0, count);
            EXPECT_EQ(viaShared, expected);

            const auto unowned = list.UnownedSubSpan(offset, count);
            EXPECT_EQ(unowned.Size(), count);
            // Size() counts bytes while Spans().size() counts pieces. Both kinds of sub-span must
            // cut a range into the same number of pieces, empty ones included, and not merely
            // yield equal bytes.
            EXPECT_EQ(unowned.Spans().size(), shared.Spans().size());
            std::vector<uint8_t> viaUnowned(count);
            unowned.Copy(viaUnowned.data(), 0, count);
            EXPECT_EQ(viaUnowned, expected);
        }
}

TEST(SpanListSubSpan, ShapeOfAStraddlingRange)
{
    const auto list = MakeList({3, 5});
    // Offset 2 leaves one byte in the first piece, so the remaining three are taken from the
    // second.
    const auto sub = list.SharedSubSpan(2, 4);
    ASSERT_EQ(sub.Spans().size(), 2u);
    EXPECT_EQ(sub.Spans()[0].mSpan.size(), 1u);
    EXPECT_EQ(sub.Spans()[1].mSpan.size(), 3u);
    EXPECT_EQ(sub.Size(), 4u);
    // No byte was copied: the pieces point into the original buffers.
    EXPECT_EQ(sub.Spans()[0].mSpan.data(), list.Spans()[0].mSpan.data() + 2);
    EXPECT_EQ(sub.Spans()[1].mSpan.data(), list.Spans()[1].mSpan.data());
    // Offset 4 lies inside the second piece, yet a count of 0 yields no piece at all rather than
    // an empty one.
    EXPECT_TRUE(list.SharedSubSpan(4, 0).Spans().empty());
}

TEST(SpanListSubSpan, SharedSubSpanKeepsOnlyTheTouchedBuffersAlive)
{
    std::vector<std::weak_ptr<const void>> owners;
    SharedSpanList sub;
    {
        // The list dies with this block, which leaves sub as the one possible holder of a buffer.
        // Offsets 4 to 6 fall in the second piece, which covers offsets 3 to 7, so the first and
        // third buffers must be released.
        const auto list = MakeList({3, 5, 2}, &owners);
        sub = list.SharedSubSpan(4, 3);
    }
    EXPECT_TRUE(owners[0].expired());
    EXPECT_FALSE(owners[1].expired());
    EXPECT_TRUE(owners[2].expired());
    std::vector<uint8_t> bytes(3);
    sub.Copy(bytes.data(), 0, 3);
    EXPECT_EQ(bytes, (std::vector<uint8_t>{5, 6, 7}));
    // Assigning an empty list drops the last reference to the second buffer.
    sub = SharedSpanList();
    EXPECT_TRUE(owners[1].expired());
}

TEST(SpanListStorage, ThirdPieceMovesToTheHeapUnchanged)
{
    std::vector<std::weak_ptr<const void>> owners;
    auto list = MakeList({3, 5}, &owners);
    // Taken while the list has two pieces, and used later for an address comparison only, never to
    // read through.
    const auto* inlineStorage = list.Spans().data();
    auto extra = std::make_shared<std::vector<uint8_t>>(std::vector<uint8_t>{9, 10});
    list.PushBack(ByteSpan(extra->data(), extra->size()), extra);
    // Adding the third piece changes the address of the pieces, so pointers or references into
    // Spans() must not be kept across a PushBack.
    EXPECT_NE(list.Spans().data(), inlineStorage);
    ASSERT_EQ(list.Spans().size(), 3u);
    EXPECT_EQ(list.Size(), 10u);
    std::vector<uint8_t> bytes(10);
    list.Copy(bytes.data(), 0, 10);
    EXPECT_EQ(bytes, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    // The owner has to move along with its span; losing it would leave the first span pointing at
    // freed bytes.
    EXPECT_FALSE(owners[0].expired());

    // These pieces are added without an owner, so the bytes stay valid only while the shared list
    // lives.
    SpanList plain;
    for (const auto& piece : list)
        plain.PushBack(piece.mSpan);
    EXPECT_EQ(plain.Size(), 10u);
    EXPECT_EQ(plain.Spans().size(), 3u);
}

TEST(SpanListStorage, MakeSharedSpanListOwnsItsBytes)
{
    const auto list = MakeSharedSpanList({7, 8, 9});
    ASSERT_EQ(list.Spans().size(), 1u);
    uint8_t middle = 0;
    list.Copy(&middle, 1, 1);
    EXPECT_EQ(middle, 8);
}

TEST(SpanListDeathTest, RangeBeyondTheSizeIsFatal)
{
    struct Case
    {
        const char* name;
        // The lambdas below capture nothing, which is what lets them convert to a plain function
        // pointer; the list comes in as the argument.
        void (*act)(const SharedSpanList& list);
    };
    // The list holds 8 bytes, and the first three cases reach 5 + 4, 9 + 0 and 0 + 9, one too far
    // each time. In the wrapping case the 64-bit sum is 1, which a check of the bare sum would let
    // through.
    const Case cases[] = {
        {"copy one byte too far",
         [](const SharedSpanList& list) {
             std::vector<uint8_t> buffer(16);
             list.Copy(buffer.data(), 5, 4);
         }},
        {"empty sub-span past the end", [](const SharedSpanList& list) { (void)list.SharedSubSpan(9, 0); }},
        {"unowned sub-span too long", [](const SharedSpanList& list) { (void)list.UnownedSubSpan(0, 9); }},
        // offset + count wraps around 2^64 to a small number
        {"wrapping range", [](const SharedSpanList& list) { (void)list.SharedSubSpan(UINT64_MAX, 2); }},
        {"plain list",
         [](const SharedSpanList& list) {
             // Sixteen bytes are room enough for the request, so the range is the one thing wrong
             // with the call.
             std::vector<uint8_t> buffer(16);
             // The sub-span covers the whole list and is valid; the copy from it then asks for 1 +
             // 8 = 9 of its 8 bytes.
             list.UnownedSubSpan(0, 8).Copy(buffer.data(), 1, 8);
         }},
    };
    const auto list = MakeList({3, 5});
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The statement runs in a child process and the pattern is matched against its stderr, so
        // the log has to be mirrored there first.
        EXPECT_DEATH(
            {
                MirrorLogToStderr();
                c.act(list);
            },
            "Assert: offset \\+ count <= ssl.mSize");
    }
}

TEST(SpanCast, SeesBytesAsElementsWithoutCopying)
{
    // The alignment makes the array fit for access as int16_t. The expected values assume
    // little-endian order: 01 00 is 1, FF FF is -1 and 00 80 is INT16_MIN.
    alignas(int16_t) const uint8_t bytes[6] = {0x01, 0x00, 0xFF, 0xFF, 0x00, 0x80};
    const auto samples = SpanCast<int16_t>(ByteSpan(bytes, 6));
    ASSERT_EQ(samples.size(), 3u);
    // An equal address shows that the result is a view of the same memory.
    EXPECT_EQ(static_cast<const void*>(samples.data()), static_cast<const void*>(bytes));
    EXPECT_EQ(samples[0], 1);
    EXPECT_EQ(samples[1], -1);
    EXPECT_EQ(samples[2], INT16_MIN);
    EXPECT_TRUE(SpanCast<int16_t>(ByteSpan()).empty());

    // Five bytes leave a remainder of 1 for two-byte elements. The exception is caught by hand
    // because its message is checked as well as its type.
    try
    {
        (void)SpanCast<int16_t>(ByteSpan(bytes, 5));
        FAIL() << "no exception";
    }
    catch (const std::runtime_error& error)
    {
        EXPECT_STREQ(error.what(),
                     "Type to convert to must divide evenly into the target span, sizeof(T)=2, span size=5");
    }
}

}  // namespace Zelkor::Testing
