// The three kinds of channel seen through RecordedChannel: completion's, the release point's
// and the trim's measures (ChannelsTogether) judge a smart-cable, a derived and an analog
// channel by one rule, whichever of them is the one that delivered nothing.
#include "kez/recorder/ChannelsTogether.h"
#include "kez/recorder/RecordedChannel.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace Zelkor::Testing::RecordedChannelViews {
namespace {

using Graph::GraphInterval;
using Graph::GraphTime;
using Kind = RecordedChannel::Kind;

const GraphTime T0(1'700'000'000'000, 0.0);

// One channel of each kind: smart-cable channel 2.1, derived channel 3, analog channel 0.
struct Recorders
{
    std::map<int32_t, LogicAnalyzerPortRecorder> mPorts;
    std::map<int32_t, DerivedDigitalRecorder> mDerived;
    std::map<int32_t, AnalogRecorder> mAnalog;

    Recorders()
    {
        mPorts[2].mChannelSettings[1] = LogicAnalyzerChannel{2, 1, std::nullopt};
        mDerived[3].mSettings.mChannel = 3;
        mAnalog[0].mSettings = AnalogChannel{0, 0.0, 10.0, ProbeAttenuation::Probe1x};
    }
    std::vector<RecordedChannel> List() { return ListRecordedChannels(mPorts, mDerived, mAnalog); }

    // As the intake leaves a channel that delivered `interval` without a gap.
    void Deliver(Kind kind, const GraphInterval& interval)
    {
        switch (kind)
        {
        case Kind::SmartCable:
            mPorts[2].mCollectedIntervals[1] = interval;
            mPorts[2].mCollectedRuns[1] = {interval};
            return;
        case Kind::Derived:
            mDerived[3].mCollectedInterval = interval;
            mDerived[3].mCollectedRuns = {interval};
            return;
        case Kind::Analog:
            mAnalog[0].mCollectedInterval = interval;
            mAnalog[0].mCollectedRuns = {interval};
            return;
        }
    }
};

TEST(RecordedChannel, ListsEveryEnabledChannelOnceInExportOrder)
{
    Recorders recorders;
    const std::vector<RecordedChannel> channels = recorders.List();
    ASSERT_EQ(channels.size(), 3u);
    const Kind kinds[] = {Kind::SmartCable, Kind::Derived, Kind::Analog};
    const char* names[] = {"logic analyzer channel 2.1", "derived digital channel 3", "analog channel 0"};
    const char* logNames[] = {"LASC channel 2.1", "Derived channel 3", "Analog channel 0"};
    const char* files[] = {"out/digital_9.bin", "out/digital_23.bin", "out/analog_0.bin"};
    for (size_t i = 0; i < channels.size(); ++i)
    {
        EXPECT_EQ(channels[i].GetKind(), kinds[i]);
        EXPECT_EQ(channels[i].Name(), names[i]);
        EXPECT_EQ(channels[i].LogName(), logNames[i]);
        EXPECT_EQ(channels[i].IsDigital(), kinds[i] != Kind::Analog);
        EXPECT_EQ(channels[i].Analog() != nullptr, kinds[i] == Kind::Analog);
        EXPECT_EQ(channels[i].ExportFile("out"), std::filesystem::path(files[i]));
    }
}

TEST(RecordedChannel, TheChannelThatDeliveredNothingCountsAlikeWhateverItsKind)
{
    const GraphInterval delivered{T0, T0 + 1.0};
    for (const Kind silent : {Kind::SmartCable, Kind::Derived, Kind::Analog})
    {
        SCOPED_TRACE(RecordedChannel::KindName(silent));
        Recorders recorders;
        for (const Kind kind : {Kind::SmartCable, Kind::Derived, Kind::Analog})
            if (kind != silent)
                recorders.Deliver(kind, delivered);
        const std::vector<RecordedChannel> channels = recorders.List();
        for (const RecordedChannel& channel : channels)
            EXPECT_EQ(channel.Delivered(), channel.GetKind() != silent) << channel.Name();

        // Every channel counts: the silent one leaves the others no time together.
        const auto every = GetCommonProgress(channels, ChannelsCounted::Every);
        ASSERT_TRUE(every.has_value());
        EXPECT_TRUE(every->mRuns.empty());
        EXPECT_FALSE(CompletingStretch(channels, 0.5, Intake::Stopped).has_value());
        // What a recording that does not complete keeps: the others' time together.
        const auto deliveredOnly = GetCommonProgress(channels, ChannelsCounted::DeliveredOnly);
        ASSERT_TRUE(deliveredOnly.has_value());
        EXPECT_EQ(deliveredOnly->mRuns, RecordedRuns{delivered});
        EXPECT_EQ(deliveredOnly->mFrontier, delivered.mEnd);
        EXPECT_EQ(CommonCollectedInterval(channels, ChannelsCounted::DeliveredOnly), delivered);
        // Only the digital channels set where the waveforms may begin.
        EXPECT_EQ(EveryDigitalChannelDelivered(channels), silent == Kind::Analog);
    }
}

TEST(RecordedChannel, CompletesOnceEveryKindHoldsTheDuration)
{
    Recorders recorders;
    for (const Kind kind : {Kind::SmartCable, Kind::Derived, Kind::Analog})
        recorders.Deliver(kind, {T0, T0 + 1.0});
    const std::vector<RecordedChannel> channels = recorders.List();
    const auto stretch = CompletingStretch(channels, 0.5, Intake::Running);
    ASSERT_TRUE(stretch.has_value());
    EXPECT_EQ(*stretch, (GraphInterval{T0, T0 + 1.0}));
}

TEST(RecordedChannel, DigitalDataBreaksOffWhereItEnds)
{
    Recorders recorders;
    recorders.Deliver(Kind::SmartCable, {T0, T0 + 0.5});
    recorders.mPorts[2].mLosses[1].mPlaceLost = true;
    std::vector<RecordedChannel> channels = recorders.List();
    EXPECT_EQ(channels[0].BrokenOffAt(), T0 + 0.5);
    EXPECT_FALSE(channels[1].BrokenOffAt().has_value());
    EXPECT_FALSE(channels[2].BrokenOffAt().has_value());  // an analog channel has no digital stream

    // A derived channel that broke off before it delivered anything holds nothing after the zero
    // time.
    recorders.mDerived[3].mLoss.mPlaceLost = true;
    EXPECT_EQ(channels[1].BrokenOffAt(), GraphTime());
}

TEST(RecordedChannel, ASmartCableChannelHasStorageOnceItsCollectionIsMade)
{
    Recorders recorders;
    std::vector<RecordedChannel> channels = recorders.List();
    EXPECT_FALSE(channels[0].HasStorage());
    EXPECT_FALSE(channels[0].HoldsData());
    EXPECT_EQ(channels[0].DigitalCollection(), nullptr);
    EXPECT_THROW(channels[0].TrimTo(T0, T0 + 1.0), std::out_of_range);
    recorders.mPorts[2].mCollections.try_emplace(1);
    EXPECT_TRUE(channels[0].HasStorage());
    EXPECT_EQ(channels[0].DigitalCollection(), &recorders.mPorts[2].mCollections.at(1));
    EXPECT_FALSE(channels[0].HoldsData());
    EXPECT_NO_THROW(channels[0].TrimTo(T0, T0 + 1.0));
    // The other kinds always have storage; none holds data yet.
    for (size_t i = 1; i < channels.size(); ++i)
    {
        EXPECT_TRUE(channels[i].HasStorage()) << channels[i].Name();
        EXPECT_FALSE(channels[i].HoldsData()) << channels[i].Name();
    }
}

// A restart's bridged hole must not be exported as data: the trim refuses one that reaches into
// the span it keeps, whichever of the channel's holes it is, and no other (a digital stream may
// restart before the span, or after it while the capture went on). What reaches in is judged by
// the restart rule: less than half a sample of a hole inside the span skips no sample there.
TEST(RecordedChannel, TheTrimRefusesAHoleOnlyWhereItWouldBeKept)
{
    constexpr double kRate = 1e6;  // a sample is 1 µs
    struct Case
    {
        const char* mName;
        std::vector<std::pair<double, double>> mHolesSec;  // after T0; the span kept is 0.2 to 0.5 s
        std::optional<double> mRefusedSec;                 // the end of the hole the error names
    };
    const Case cases[] = {
        {"none", {}, std::nullopt},
        {"before the span", {{0.05, 0.1}}, std::nullopt},
        {"ending at its start", {{0.1, 0.2}}, std::nullopt},
        {"ending less than half a sample into it", {{0.1, 0.2 + 0.4e-6}}, std::nullopt},
        {"ending a sample into it", {{0.1, 0.2 + 1e-6}}, 0.2 + 1e-6},
        {"after the span", {{0.55, 0.6}}, std::nullopt},
        {"beginning at its end", {{0.5, 0.6}}, std::nullopt},
        {"beginning less than half a sample before its end", {{0.5 - 0.4e-6, 0.6}}, std::nullopt},
        {"before, then after it", {{0.05, 0.1}, {0.6, 0.7}}, std::nullopt},
        {"inside", {{0.25, 0.3}}, 0.3},
        {"ending at its end", {{0.45, 0.5}}, 0.5},
        {"across its end", {{0.45, 0.6}}, 0.6},
        {"across the whole span", {{0.1, 0.6}}, 0.6},
        {"inside, then after it", {{0.25, 0.3}, {0.6, 0.7}}, 0.3},
    };
    for (const Kind kind : {Kind::SmartCable, Kind::Derived})
        for (const Case& c : cases)
        {
            SCOPED_TRACE(testing::Message() << RecordedChannel::KindName(kind) << ": " << c.mName);
            Recorders recorders;
            recorders.mPorts[2].mCollections.try_emplace(1);
            std::vector<RestartGap> gaps;
            for (const auto& [begin, end] : c.mHolesSec)
                gaps.push_back({{T0 + begin, T0 + end}, kRate});
            (kind == Kind::SmartCable ? recorders.mPorts[2].mGaps[1] : recorders.mDerived[3].mGaps) = gaps;
            RecordedChannel channel = recorders.List()[kind == Kind::SmartCable ? 0 : 1];
            if (!c.mRefusedSec)
            {
                EXPECT_NO_THROW(channel.TrimTo(T0 + 0.2, T0 + 0.5));
                continue;
            }
            try
            {
                channel.TrimTo(T0 + 0.2, T0 + 0.5);
                ADD_FAILURE() << "not refused";
            }
            catch (const std::runtime_error& error)
            {
                EXPECT_EQ(std::string(error.what()),
                          fmt::format("gap end {} must be earlier than trim start {}", T0 + *c.mRefusedSec, T0 + 0.2));
            }
        }
}

}  // namespace
}  // namespace Zelkor::Testing::RecordedChannelViews
