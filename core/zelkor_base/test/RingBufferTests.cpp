/*
 * Checks a fixed-size ring that overwrites its oldest element when full and is walked from newest
 * to oldest. The tests push known sequences, copy the ring into a vector and compare, then confirm
 * that misuse ends the process.
 */
#include "zelkor_base/RingBuffer.h"

#include "zelkor_base/testing/DeathTestLog.h"
#include "zelkor_base/testing/LogCapture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Zelkor::Testing {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

namespace {
template <class T, std::size_t N>
std::vector<T> NewestFirst(const RingBuffer<T, N>& ring)
{
    // The iterators do not convert to the element types used here, so the braces pick the vector's
    // range constructor.
    return {ring.begin(), ring.end()};
}
}  // namespace

TEST(RingBuffer, KeepsTheNewestNAndIteratesNewestFirst)
{
    struct Case
    {
        int pushes;
        std::vector<int> kept;  // newest first
    };
    const Case cases[] = {
        {0, {}}, {1, {1}}, {3, {3, 2, 1}}, {4, {4, 3, 2, 1}}, {5, {5, 4, 3, 2}}, {9, {9, 8, 7, 6}},
    };
    for (const auto& c : cases)
    {
        RingBuffer<int, 4> ring;
        for (int i = 1; i <= c.pushes; ++i)
            ring.PushBack(i);
        EXPECT_EQ(ring.Empty(), c.kept.empty()) << c.pushes;
        EXPECT_EQ(ring.Size(), c.kept.size()) << c.pushes;
        EXPECT_THAT(NewestFirst(ring), ElementsAreArray(c.kept)) << c.pushes;
        // The rbegin/rend pair is expected in the same newest-first order as begin/end.
        EXPECT_THAT(std::vector<int>(ring.rbegin(), ring.rend()), ElementsAreArray(c.kept)) << c.pushes;
        if (!c.kept.empty())
        {
            EXPECT_EQ(ring.Last(), c.pushes);
        }
    }
}

TEST(RingBuffer, SingleSlotAndCopiedElements)
{
    RingBuffer<std::string, 1> ring;
    std::string value = "first";
    ring.PushBack(value);
    value = "changed";
    EXPECT_EQ(ring.Last(), "first");
    ring.PushBack("second");
    EXPECT_EQ(ring.Size(), 1u);
    EXPECT_THAT(NewestFirst(ring), ElementsAre("second"));
}

using SmallRing = RingBuffer<int, 2>;

TEST(RingBufferDeathTest, LastOfEmptyAndSteppingPastTheOldestAreFatal)
{
    // The statement runs in a child process whose stderr is matched, hence the mirrored log. The
    // SmallRing alias keeps a template comma out of the macro's arguments.
    EXPECT_DEATH(
        {
            MirrorLogToStderr();
            SmallRing ring;
            (void)ring.Last();
        },
        "Assert: !Empty\\(\\)");
    EXPECT_DEATH(
        {
            MirrorLogToStderr();
            SmallRing ring;
            ring.PushBack(1);
            auto it = ring.end();
            ++it;
        },
        "Assert: mIndex >= mBuffer->mTail");
}

}  // namespace Zelkor::Testing
