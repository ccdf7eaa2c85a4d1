/*
 * Checks how a simulated channel records its waveform and how a group hands out several of them.
 * Advance moves a sample position, and Transition toggles the level and stores that position, so a
 * waveform is an initial level plus a list of absolute sample numbers. The tests look at that list
 * through the descriptor's data object. They also fix what copying, clearing and restarting keep,
 * and that pointers from a group's Add stay good as it fills.
 */
#include "Analyzer/SimulationChannelDescriptor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace Zelkor::Testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The cast is unchecked, so its type must match the object behind GetData. The result is a
// reference to live data, so later calls on the descriptor show through it.
SimulationChannelDescriptorData& DataOf(SimulationChannelDescriptor& descriptor)
{
    return *static_cast<SimulationChannelDescriptorData*>(descriptor.GetData());
}

TEST(SimulationChannelDescriptor, NewDescriptorIsLowAtSampleZeroOnChannelZero)
{
    SimulationChannelDescriptor descriptor;
    EXPECT_EQ(descriptor.GetChannel(), Channel(0, 0, ChannelDataType::Digital));
    EXPECT_EQ(descriptor.GetSampleRate(), 100000u);
    EXPECT_EQ(descriptor.GetInitialBitState(), BitState::Low);
    EXPECT_EQ(descriptor.GetCurrentBitState(), BitState::Low);
    EXPECT_EQ(descriptor.GetCurrentSampleNumber(), 0u);
    EXPECT_THAT(DataOf(descriptor).mTransitions, IsEmpty());
}

TEST(SimulationChannelDescriptor, AdvanceAndTransitionRecordSampleNumbers)
{
    SimulationChannelDescriptor descriptor;
    descriptor.SetInitialBitState(BitState::High);
    descriptor.Advance(10);
    descriptor.Transition();
    descriptor.Advance(5);
    descriptor.Transition();
    // Advance is relative but the list is absolute: 0 + 10 = 10, then 10 + 5 = 15. Two toggles
    // bring the level from High back to High.
    EXPECT_THAT(DataOf(descriptor).mTransitions, ElementsAre(10u, 15u));
    EXPECT_EQ(descriptor.GetCurrentBitState(), BitState::High);
    EXPECT_EQ(descriptor.GetCurrentSampleNumber(), 15u);
}

TEST(SimulationChannelDescriptor, SetInitialBitStateRestartsTheWaveform)
{
    SimulationChannelDescriptor descriptor;
    descriptor.Advance(7);
    descriptor.Transition();
    // Besides setting the level this drops the position 7 and its transition, so it has to come
    // before any Advance whose result is to be kept.
    descriptor.SetInitialBitState(BitState::Low);
    EXPECT_EQ(descriptor.GetCurrentSampleNumber(), 0u);
    EXPECT_EQ(descriptor.GetCurrentBitState(), BitState::Low);
    EXPECT_THAT(DataOf(descriptor).mTransitions, IsEmpty());
}

TEST(SimulationChannelDescriptor, TransitionIfNeededTogglesOnlyOnADifferentLevel)
{
    SimulationChannelDescriptor descriptor;
    descriptor.SetInitialBitState(BitState::High);
    descriptor.Advance(3);
    descriptor.TransitionIfNeeded(BitState::High);
    EXPECT_THAT(DataOf(descriptor).mTransitions, IsEmpty());
    descriptor.TransitionIfNeeded(BitState::Low);
    EXPECT_THAT(DataOf(descriptor).mTransitions, ElementsAre(3u));
    EXPECT_EQ(descriptor.GetCurrentBitState(), BitState::Low);
}

TEST(SimulationChannelDescriptor, AnUnnamedLevelTogglesToHigh)
{
    SimulationChannelDescriptorData data;
    // A value that is no named level must still land on one after a single toggle; flipping its
    // lowest bit would give 6 instead.
    data.mCurrentState = static_cast<BitState>(7);
    data.Transition();
    EXPECT_EQ(data.mCurrentState, BitState::High);
}

TEST(SimulationChannelDescriptor, CopyTakesOnlyTheTransitions)
{
    SimulationChannelDescriptor source;
    Channel channel(3, 2, ChannelDataType::Digital);
    source.SetChannel(channel);
    source.SetSampleRate(12000000);
    source.SetInitialBitState(BitState::High);
    source.Advance(4);
    source.Transition();
    source.Advance(5);
    source.Transition();

    // The copy's list reaches sample 9 while its position is 0 and its channel, rate and levels
    // are the defaults of a new descriptor. It has its own data object, so changing one does not
    // alter the other.
    SimulationChannelDescriptor copy(source);
    EXPECT_THAT(DataOf(copy).mTransitions, ElementsAre(4u, 9u));
    EXPECT_EQ(copy.GetChannel(), Channel());
    EXPECT_EQ(copy.GetSampleRate(), 100000u);
    EXPECT_EQ(copy.GetInitialBitState(), BitState::Low);
    EXPECT_EQ(copy.GetCurrentBitState(), BitState::Low);
    EXPECT_EQ(copy.GetCurrentSampleNumber(), 0u);
    EXPECT_NE(copy.GetData(), source.GetData());
}

TEST(SimulationChannelDescriptor, AssignmentTakesOnlyTheTransitionsAndKeepsTheRest)
{
    SimulationChannelDescriptor source;
    source.Advance(4);
    source.Transition();

    SimulationChannelDescriptor target;
    target.SetSampleRate(5000);
    target.SetInitialBitState(BitState::High);
    // Comes after SetInitialBitState, which would put the position back to 0. After the assignment
    // the list holds 4 while the position stays at 30.
    target.Advance(30);
    target = source;
    EXPECT_THAT(DataOf(target).mTransitions, ElementsAre(4u));
    EXPECT_EQ(target.GetSampleRate(), 5000u);
    EXPECT_EQ(target.GetCurrentBitState(), BitState::High);
    EXPECT_EQ(target.GetCurrentSampleNumber(), 30u);

    auto& self = target;
    // Self-assignment, through a reference so that compilers do not warn about it. Clearing the
    // list before copying from the source would leave it empty here.
    target = self;
    EXPECT_THAT(DataOf(target).mTransitions, ElementsAre(4u));
}

TEST(SimulationChannelDescriptor, ClearTransitionsStartsANewBatchWhereTheLastEnded)
{
    SimulationChannelDescriptor descriptor;
    descriptor.Advance(10);
    descriptor.Transition();
    descriptor.Advance(5);
    descriptor.Transition();
    SimulationChannelDescriptorData& data = DataOf(descriptor);
    data.ClearTransitions();
    EXPECT_THAT(data.mTransitions, IsEmpty());
    EXPECT_EQ(data.mStateAtLastClear, descriptor.GetCurrentBitState());
    // The clear notes the level and position it happened at but does not move the position, so the
    // next transition, 5 samples on, is stored as 20 and not as 5.
    EXPECT_EQ(data.mSampleAtLastClear, 15u);
    descriptor.Advance(5);
    descriptor.Transition();
    EXPECT_THAT(data.mTransitions, ElementsAre(20u));
}

TEST(SimulationChannelDescriptorGroup, AddKeepsOrderChannelRateAndInitialState)
{
    SimulationChannelDescriptorGroup group;
    std::vector<Channel> channels{{1, 0}, {1, 1}, {2, 5}};
    const std::uint32_t rates[] = {1000, 2000, 3000};
    const BitState states[] = {BitState::High, BitState::Low, BitState::High};
    std::vector<SimulationChannelDescriptor*> added;
    for (std::size_t i = 0; i < channels.size(); ++i)
        added.push_back(group.Add(channels[i], rates[i], states[i]));

    ASSERT_EQ(group.GetCount(), 3u);
    SimulationChannelDescriptor* array = group.GetArray();
    for (std::size_t i = 0; i < channels.size(); ++i)
    {
        // Compared after the last Add, so this also shows that no later Add moved an earlier
        // descriptor.
        EXPECT_EQ(&array[i], added[i]);
        EXPECT_EQ(array[i].GetChannel(), channels[i]);
        EXPECT_EQ(array[i].GetSampleRate(), rates[i]);
        EXPECT_EQ(array[i].GetInitialBitState(), states[i]);
        EXPECT_EQ(array[i].GetCurrentSampleNumber(), 0u);
    }
    group.AdvanceAll(8);
    for (std::size_t i = 0; i < channels.size(); ++i)
        EXPECT_EQ(array[i].GetCurrentSampleNumber(), 8u);
}

// Growing past the reserved room would move descriptors whose pointers are out.
TEST(SimulationChannelDescriptorGroup, TheAddAfterTheReservedRoomIsRefusedAndEarlierPointersStay)
{
    SimulationChannelDescriptorGroup group;
    Channel channel;
    SimulationChannelDescriptor* first = group.Add(channel, 1000, BitState::High);
    // Starts at 1 because the first descriptor is already in: 1 + 127 fills the 128 places, and
    // the next Add must throw without changing the count.
    for (std::uint32_t i = 1; i < SimulationChannelDescriptorGroup::MaxDescriptors; ++i)
        group.Add(channel, 1000, BitState::Low);
    EXPECT_THROW(group.Add(channel, 1000, BitState::Low), std::length_error);
    EXPECT_EQ(group.GetCount(), 128u);
    EXPECT_EQ(group.GetArray(), first);
    first->Advance(1);
    first->Transition();
    // The first descriptor began High and the others Low, so one toggle giving Low shows that the
    // pointer still reaches the first one with its state intact.
    EXPECT_EQ(first->GetCurrentBitState(), BitState::Low);
}

}  // namespace
}  // namespace Zelkor::Testing
