/*
 * These tests pin down how Channel orders itself, what a default Frame holds, and how
 * AnalyzerChannelData translates sample numbers between a plug-in and the host's channel data. The
 * wrapper tests put a mock in the host's place: a call made on the wrapper must reach the mock
 * with absolute positions raised by the offset, and the mock's answers must come back lowered by
 * it. The offset is read during construction, so each test sets that expectation before it creates
 * the wrapper. Later expectations are set just before the calls they cover.
 */
#include "Analyzer/AnalyzerChannelData.h"
#include "Analyzer/Channel.h"
#include "Analyzer/Frame.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>

namespace Zelkor::Testing {
namespace {

using ::testing::Return;

class MockChannelData : public ChannelData
{
public:
    MOCK_METHOD(std::uint32_t, Advance, (std::uint32_t), (override));
    MOCK_METHOD(std::uint32_t, AdvanceToAbsPosition, (std::uint64_t), (override));
    MOCK_METHOD(void, AdvanceToNextEdge, (), (override));
    MOCK_METHOD(bool, DoMoreTransitionsExistInCurrentData, (), (override));
    MOCK_METHOD(BitState, GetBitState, (), (override));
    MOCK_METHOD(std::uint64_t, GetMinimumPulseWidthSoFar, (), (override));
    MOCK_METHOD(std::uint64_t, GetSampleNumber, (), (override));
    MOCK_METHOD(std::uint64_t, GetSampleOfNextEdge, (), (override));
    MOCK_METHOD(void, TrackMinimumPulseWidth, (), (override));
    MOCK_METHOD(bool, WouldAdvancingCauseTransition, (std::uint32_t), (override));
    MOCK_METHOD(bool, WouldAdvancingToAbsPositionCauseTransition, (std::uint64_t), (override));
    MOCK_METHOD(std::uint64_t, GetSampleOffset, (), (override));
};

TEST(Channel, DefaultIsDeviceZeroIndexZeroDigital)
{
    EXPECT_EQ(Channel(), Channel(0, 0, ChannelDataType::Digital));
    EXPECT_EQ(Channel().mDataType, ChannelDataType::Digital);
}

TEST(Channel, OrdersByDeviceThenIndexThenSignedDataType)
{
    EXPECT_LT(Channel(5, 1), Channel(5, 2));
    EXPECT_LT(Channel(4, 9), Channel(5, 0));
    const Channel digital(5, 1, ChannelDataType::Digital);
    const Channel other(5, 1, static_cast<ChannelDataType>(2));
    // Read as a signed 32-bit value, 0xFFFFFFFF is -1 and sorts before Digital. An unsigned
    // comparison would make it the largest value and put it last.
    const Channel negative(5, 1, static_cast<ChannelDataType>(0xFFFFFFFFu));
    EXPECT_NE(digital, other);
    EXPECT_LT(digital, other);
    EXPECT_LT(negative, digital);  // the data type compares as a signed value
    EXPECT_FALSE(digital < digital);
}

TEST(Frame, DefaultIsZeroAndHasFlagTestsBits)
{
    Frame frame;
    EXPECT_EQ(frame.mStartSample, 0);
    EXPECT_EQ(frame.mEndSample, 0);
    EXPECT_EQ(frame.mData1, 0u);
    EXPECT_EQ(frame.mData2, 0u);
    EXPECT_EQ(frame.mType, 0u);
    EXPECT_EQ(frame.mFlags, 0u);
    frame.mFlags = 0x81;
    // With flags 0x81, the mask 0x80 shares a bit and the mask 0x02 shares none. A mask of 0 can
    // share no bit, so it must answer false and not count as trivially present.
    EXPECT_TRUE(frame.HasFlag(0x80));
    EXPECT_FALSE(frame.HasFlag(0x02));
    EXPECT_FALSE(frame.HasFlag(0));
}

// StrictMock turns a call without an expectation into a failure, so the wrapper may make no extra
// calls to the host, not even harmless-looking queries.
class AnalyzerChannelDataTest : public ::testing::Test
{
protected:
    ::testing::StrictMock<MockChannelData> mSource;
};

TEST_F(AnalyzerChannelDataTest, ZeroOffsetPassesSampleNumbersUnchanged)
{
    EXPECT_CALL(mSource, GetSampleOffset()).WillOnce(Return(0));
    AnalyzerChannelData channel(&mSource);
    EXPECT_CALL(mSource, GetSampleNumber()).WillOnce(Return(77));
    EXPECT_CALL(mSource, AdvanceToAbsPosition(90)).WillOnce(Return(2));
    EXPECT_EQ(channel.GetSampleNumber(), 77u);
    EXPECT_EQ(channel.AdvanceToAbsPosition(90), 2u);
}

TEST_F(AnalyzerChannelDataTest, OffsetIsAddedGoingToTheHostAndSubtractedComingBack)
{
    EXPECT_CALL(mSource, GetSampleOffset()).WillOnce(Return(1000));
    AnalyzerChannelData channel(&mSource);

    // Position 24 in the plug-in's numbering is 24 + 1000 = 1024 for the host. The returned
    // transition count is relative and comes back as it is.
    EXPECT_CALL(mSource, AdvanceToAbsPosition(1024)).WillOnce(Return(3));
    EXPECT_EQ(channel.AdvanceToAbsPosition(24), 3u);
    EXPECT_CALL(mSource, WouldAdvancingToAbsPositionCauseTransition(1024)).WillOnce(Return(true));
    EXPECT_TRUE(channel.WouldAdvancingToAbsPositionCauseTransition(24));

    // The two answers are used in order: 1500 - 1000 gives 500, while 10 - 1000 goes below zero
    // and must wrap as unsigned arithmetic does, without clamping to 0 or throwing.
    EXPECT_CALL(mSource, GetSampleNumber()).WillOnce(Return(1500)).WillOnce(Return(10));
    EXPECT_EQ(channel.GetSampleNumber(), 500u);
    EXPECT_EQ(channel.GetSampleNumber(), UINT64_MAX - 989);  // 2^64 - 990, wrapping
    EXPECT_CALL(mSource, GetSampleOfNextEdge()).WillOnce(Return(1600));
    EXPECT_EQ(channel.GetSampleOfNextEdge(), 600u);

    // Relative counts and widths pass unchanged.
    EXPECT_CALL(mSource, Advance(7)).WillOnce(Return(1));
    EXPECT_EQ(channel.Advance(7), 1u);
    EXPECT_CALL(mSource, WouldAdvancingCauseTransition(7)).WillOnce(Return(false));
    EXPECT_FALSE(channel.WouldAdvancingCauseTransition(7));
    EXPECT_CALL(mSource, GetMinimumPulseWidthSoFar()).WillOnce(Return(12));
    EXPECT_EQ(channel.GetMinimumPulseWidthSoFar(), 12u);
    EXPECT_CALL(mSource, AdvanceToNextEdge());
    channel.AdvanceToNextEdge();
    EXPECT_CALL(mSource, TrackMinimumPulseWidth());
    channel.TrackMinimumPulseWidth();
    EXPECT_CALL(mSource, DoMoreTransitionsExistInCurrentData()).WillOnce(Return(true));
    EXPECT_TRUE(channel.DoMoreTransitionsExistInCurrentData());
    EXPECT_CALL(mSource, GetBitState()).WillOnce(Return(BitState::High));
    EXPECT_EQ(channel.GetBitState(), BitState::High);
}

TEST_F(AnalyzerChannelDataTest, OffsetIsReadOnceAtConstruction)
{
    // WillOnce makes a second read of the offset fail the test. Both sample numbers must therefore
    // come from the stored value, 15 - 5 = 10.
    EXPECT_CALL(mSource, GetSampleOffset()).WillOnce(Return(5));
    AnalyzerChannelData channel(&mSource);
    EXPECT_CALL(mSource, GetSampleNumber()).Times(2).WillRepeatedly(Return(15));
    EXPECT_EQ(channel.GetSampleNumber(), 10u);
    EXPECT_EQ(channel.GetSampleNumber(), 10u);
}

TEST_F(AnalyzerChannelDataTest, HostExceptionsPassThroughAndDestroyingLeavesTheSource)
{
    // The exception leaves the constructor, so no wrapper exists afterwards and the same mock can
    // serve the second half of the test.
    EXPECT_CALL(mSource, GetSampleOffset()).WillOnce(::testing::Throw(std::runtime_error("no offset")));
    EXPECT_THROW(AnalyzerChannelData{&mSource}, std::runtime_error);

    EXPECT_CALL(mSource, GetSampleOffset()).WillOnce(Return(0));
    {
        AnalyzerChannelData channel(&mSource);
    }
    // The wrapper is gone here, yet the mock must still answer. It is a member of the fixture, so
    // a wrapper that deleted its source would break this.
    EXPECT_CALL(mSource, GetBitState()).WillOnce(Return(BitState::Low));
    EXPECT_EQ(mSource.GetBitState(), BitState::Low);
}

}  // namespace
}  // namespace Zelkor::Testing
