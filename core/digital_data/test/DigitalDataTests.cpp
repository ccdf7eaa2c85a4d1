/*
 * Checks that a DigitalData message reports what the Digital::DigitalSequence inside it reports,
 * however the message was built. The first two tests build messages from packed bytes, the third
 * from a finished sequence. The last two also read the source after a move, so they rely on moves
 * emptying it.
 */
#include "digital_data/DigitalData.h"

#include <gtest/gtest.h>

#include <type_traits>

namespace Zelkor::Testing {

using namespace Graph;

TEST(DigitalData, EmptyMessagesReportNothing)
{
    const std::vector<std::uint8_t> none;
    // An empty vector's data() may be null, so the third message also covers a possibly null
    // pointer with a zero size.
    const DigitalData messages[] = {DigitalData(), DigitalData(none, Digital::Ratio()),
                                    DigitalData(none.data(), 0, Digital::Ratio())};
    for (const auto& message : messages)
    {
        EXPECT_EQ(message.GetSampleCount(), 0);
        EXPECT_EQ(message.GetMemorySize(), 0u);
        EXPECT_TRUE(message.GetSequence().Empty());
        EXPECT_EQ(message.GetTypeName(), "Zelkor::Graph::DigitalData");
    }
}

TEST(DigitalData, PackedSamplesAgreeWithTheSequence)
{
    // Samples run from each byte's top bit down: 0xF0 makes samples 0-3 high and 4-7 low, 0x0F
    // makes 12-15 high.
    const std::vector<std::uint8_t> packed = {0xF0, 0x0F, 0xAA, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF};
    const DigitalData message(packed, Digital::Ratio(2, 1));
    const Digital::DigitalSequence sequence(gsl::span<const std::uint8_t>(packed.data(), packed.size()),
                                            Digital::Ratio(2, 1));
    EXPECT_EQ(message.GetSampleCount(), static_cast<std::int64_t>(sequence.GetSampleCount()));
    EXPECT_EQ(message.GetMemorySize(), sequence.GetMemorySize());
    EXPECT_EQ(message.GetKind(), 0);
    EXPECT_EQ(message.GetBitState(4), Digital::BitState::Low);
    EXPECT_EQ(message.GetBitState(12), Digital::BitState::High);
    // 0xAA ends with sample 23 low and the zero bytes continue that level, so the run holding
    // sample 30 starts at 23, not at the byte boundary 24.
    EXPECT_EQ(message.GetRleIterator(30).mFirstSample, 23);
    EXPECT_EQ(message.GetSampleReference(17).SampleNumber(), 17);
    EXPECT_EQ(message.GetSequence().GetRatio(), Digital::Ratio(2, 1));
}

TEST(DigitalData, TakesTheSequenceOver)
{
    const std::vector<std::uint8_t> packed = {0x0F};
    Digital::DigitalSequence sequence(gsl::span<const std::uint8_t>(packed.data(), packed.size()));
    DigitalData message(std::move(sequence));
    EXPECT_TRUE(sequence.Empty());
    EXPECT_EQ(message.GetSampleCount(), 8);
    message.SetKind(1);
    EXPECT_EQ(message.GetKind(), 1);
}

// Moves stay moves: the moved-from message is left empty, not a copy sharing the runs.
TEST(DigitalData, MovesTheSequence)
{
    // Standard containers such as std::vector copy elements when they grow if a copyable type's
    // move may throw.
    static_assert(std::is_nothrow_move_constructible_v<DigitalData>);
    static_assert(std::is_nothrow_move_assignable_v<DigitalData>);
    const std::vector<std::uint8_t> packed = {0x0F, 0xF0};
    DigitalData message(packed, Digital::Ratio());
    DigitalData moved(std::move(message));
    EXPECT_TRUE(message.GetSequence().Empty());
    // The name moves away too, unlike in a default-constructed message, which has it.
    EXPECT_TRUE(message.GetTypeName().empty());
    EXPECT_EQ(moved.GetSampleCount(), 16);
    DigitalData assigned;
    assigned = std::move(moved);
    EXPECT_TRUE(moved.GetSequence().Empty());
    EXPECT_EQ(assigned.GetSampleCount(), 16);
    EXPECT_EQ(assigned.GetTypeName(), "Zelkor::Graph::DigitalData");
}

}  // namespace Zelkor::Testing
