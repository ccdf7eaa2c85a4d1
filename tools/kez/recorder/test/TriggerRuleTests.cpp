// The rule of what a triggered capture's channels hold together, over fabricated lists: which
// triggers are Common, Open or Lost, and why, for analog, digital and silent channels alike.
#include "kez/recorder/TriggerRule.h"
#include "kez/recorder/testing/TriggerTimes.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace Zelkor::Testing::TriggerRuleTests {
namespace {

using Graph::GraphInterval;
using Graph::GraphTime;

std::string Fates(const std::vector<Trigger>& triggers)
{
    // C common, O open, L lost (and why: a analog lacked, s analog silent, d digital lacked,
    // q digital silent, b digital stopped after it, g digital broke off after it, x intake stopped).
    std::string fates;
    for (const Trigger& trigger : triggers)
    {
        if (trigger.mFate != TriggerFate::Lost)
        {
            fates += trigger.mFate == TriggerFate::Common ? 'C' : 'O';
            continue;
        }
        fates += 'L';
        fates += "asdqbgx"[static_cast<size_t>(trigger.mWhy)];
    }
    return fates;
}

TEST(TriggerSequence, DecidesEachTriggerByWhatEveryChannelHoldsAndHowFarTheDataCame)
{
    constexpr size_t kAll = std::numeric_limits<size_t>::max();
    const std::vector<GraphInterval> none;
    const std::vector<GraphInterval> all{TriggerSpan(1), TriggerSpan(2), TriggerSpan(3)};
    const std::vector<GraphInterval> odd{TriggerSpan(1), TriggerSpan(3)};
    const std::vector<GraphInterval> first{TriggerSpan(1)};
    const std::vector<GraphInterval> many{TriggerSpan(1), TriggerSpan(2), TriggerSpan(3),
                                          TriggerSpan(4), TriggerSpan(5), TriggerSpan(6)};
    const DigitalReach silent;
    const DigitalReach toTwo = GraphInterval{TriggerStart(0), TriggerSpan(2).mEnd};
    const DigitalReach toFour = GraphInterval{TriggerStart(0), TriggerSpan(4).mEnd};
    const DigitalReach toSix = GraphInterval{TriggerStart(0), TriggerSpan(6).mEnd};
    const DigitalReach fromTwo = GraphInterval{TriggerStart(1) + 0.0005, TriggerSpan(6).mEnd};
    // A gap over trigger 3, and one that ends inside it.
    const DigitalReach gapOverThree =
        DigitalRuns(TriggerStart(0), {{TriggerStart(0), TriggerSpan(2).mEnd}, {TriggerStart(4), TriggerSpan(6).mEnd}});
    const DigitalReach gapIntoThree = DigitalRuns(
        TriggerStart(0), {{TriggerStart(0), TriggerSpan(2).mEnd}, {TriggerStart(3) + 0.0001, TriggerSpan(6).mEnd}});
    // A gap after trigger 2 that has not ended yet: the run after it is still to come.
    const DigitalReach gapNotEnded = DigitalRuns(TriggerStart(0), {{TriggerStart(0), TriggerSpan(2).mEnd}});
    struct Case
    {
        const char* mName;
        std::vector<const std::vector<GraphInterval>*> mLists;
        std::optional<GraphTime> mLatestChunkBegin;  // every list's (nothing for an empty one)
        std::vector<DigitalReach> mDigital;
        Intake mIntake;
        TriggerBound mBound;
        size_t mLimit;
        std::string mFates;
    };
    const Case cases[] = {
        {"every channel holds every trigger", {&all, &all}, TriggerStart(3), {}, Intake::Running, {}, kAll, "CCC"},
        {"a channel passed trigger 2", {&all, &odd}, TriggerStart(3), {}, Intake::Running, {}, kAll, "CLaC"},
        {"a channel not there yet may still hold them",
         {&all, &first},
         TriggerSpan(2).mBegin + 0.0001,
         {},
         Intake::Running,
         {},
         kAll,
         "COO"},
        {"the next trigger's data decides them",
         {&all, &first},
         TriggerStart(3),
         {},
         Intake::Running,
         {},
         kAll,
         "CLaO"},
        {"a stopped intake decides every one", {&all, &first}, {}, {}, Intake::Stopped, {}, kAll, "CLxLx"},
        {"the walk ends at the limit of common ones", {&all, &odd}, TriggerStart(3), {}, Intake::Running, {}, 1, "C"},
        {"a single channel", {&odd}, {}, {}, Intake::Running, {}, kAll, "CC"},
        {"a digital channel covers the first two", {&all}, TriggerStart(3), {toTwo}, Intake::Running, {}, kAll, "CCO"},
        {"a silent digital channel holds every one open",
         {&all},
         TriggerStart(3),
         {silent},
         Intake::Running,
         {},
         kAll,
         "OOO"},
        {"a digital channel whose data begins inside a trigger never covers it",
         {&all},
         TriggerStart(3),
         {fromTwo},
         Intake::Running,
         {},
         kAll,
         "LdCC"},
        {"a stopped intake decides the uncovered ones", {&all}, {}, {toTwo}, Intake::Stopped, {}, kAll, "CCLx"},
        // One run covers a trigger: every run counts, none across or inside a gap that has ended.
        {"a digital channel covers the triggers of every run, none in the gap between",
         {&many},
         TriggerStart(6),
         {gapOverThree},
         Intake::Running,
         {},
         kAll,
         "CCLdCCC"},
        {"a digital channel whose run begins inside a trigger does not cover it",
         {&many},
         TriggerStart(6),
         {gapIntoThree},
         Intake::Running,
         {},
         kAll,
         "CCLdCCC"},
        {"a gap that has not ended may still be covered: the data goes on",
         {&many},
         TriggerStart(6),
         {gapNotEnded},
         Intake::Running,
         {},
         kAll,
         "CCOOOO"},
        // The bound: more than two whole waveforms after it and more than 1.5 ms before the reach.
        {"a silent digital channel is waited for within the bound only",
         {&many},
         TriggerStart(6),
         {silent},
         Intake::Running,
         {2, 0.0015, TriggerSpan(6).mEnd, {}},
         kAll,
         "LqLqLqOOO"},
        {"a stopped digital channel likewise, after what it covers",
         {&many},
         TriggerStart(6),
         {toTwo},
         Intake::Running,
         {2, 0.0015, TriggerSpan(6).mEnd, {}},
         kAll,
         "CCLdOOO"},
        {"a digital channel still moving on is waited for beyond the bound, however far behind",
         {&many},
         TriggerStart(6),
         {toTwo},
         Intake::Running,
         {2, 0.0015, TriggerSpan(6).mEnd, {}, std::nullopt, 1},
         kAll,
         "CCOOOO"},
        {"a silent digital channel has not moved on, whatever it is said to do",
         {&many},
         TriggerStart(6),
         {silent},
         Intake::Running,
         {2, 0.0015, TriggerSpan(6).mEnd, {}, std::nullopt, 1},
         kAll,
         "LqLqLqOOO"},
        // Each channel by its own bound: the silent one is no longer waited for from trigger 3
        // on, whoever else still is.
        {"a silent digital channel beyond the bound, beside one still moving on that lacks it too",
         {&many},
         TriggerStart(6),
         {toTwo, silent},
         Intake::Running,
         {2, 0.0015, TriggerSpan(6).mEnd, {}, std::nullopt, 1},
         kAll,
         "LqLqLqOOO"},
        {"within the lag a silent channel is waited for however many triggers lie after it",
         {&many},
         TriggerStart(6),
         {silent},
         Intake::Running,
         {2, 0.01, TriggerSpan(6).mEnd, {}},
         kAll,
         "OOOOOO"},
        // Found stopped, a channel that delivered covers nothing after its data.
        {"a stopped digital channel is not waited for within the lag",
         {&many},
         TriggerStart(6),
         {toTwo},
         Intake::Running,
         {2, 0.01, TriggerSpan(6).mEnd, {}},
         kAll,
         "CCLdOOO"},
        {"within the trigger count a channel is waited for however long ago",
         {&many},
         TriggerStart(6),
         {toTwo},
         Intake::Running,
         {4, 0.0, TriggerSpan(6).mEnd, {}},
         kAll,
         "CCOOOO"},
        {"a silent analog channel beyond the bound",
         {&many, &none},
         {},
         {},
         Intake::Running,
         {2, 0.0, TriggerSpan(6).mEnd, {}},
         kAll,
         "LsLsLsOOO"},
        {"an analog channel behind beyond the lag, a covered digital channel aside",
         {&many, &first},
         TriggerSpan(1).mEnd,
         {toSix},
         Intake::Running,
         {2, 0.0, TriggerSpan(6).mEnd, {}},
         kAll,
         "CLaLaLaLaO"},
        // The analog channels come on one stream: the lag between streams is no reason to wait.
        {"a silent analog channel beyond the trigger count, however far the lag reaches",
         {&many, &none},
         {},
         {},
         Intake::Running,
         {2, 1.0, TriggerSpan(6).mEnd, {}},
         kAll,
         "LsLsLsOOO"},
        // A capture that does not complete keeps the latest triggers the channels that delivered
        // hold together: a digital channel still behind may yet cover more of them.
        {"a silent analog channel beside a digital channel behind that moves on",
         {&many, &none},
         TriggerStart(6),
         {toFour},
         Intake::Running,
         {2, 1.0, TriggerSpan(6).mEnd, {}, std::nullopt, 1},
         kAll,
         "LsLsOOOO"},
        {"a silent analog channel beside a digital channel that stopped, however far the lag reaches",
         {&many, &none},
         TriggerStart(6),
         {toFour},
         Intake::Running,
         {2, 1.0, TriggerSpan(6).mEnd, {}},
         kAll,
         "LsLsLsOOO"},
        {"an analog channel behind beyond the trigger count, however far the lag reaches",
         {&many, &first},
         TriggerSpan(1).mEnd,
         {toSix},
         Intake::Running,
         {2, 1.0, TriggerSpan(6).mEnd, {}},
         kAll,
         "CLaLaOOO"},
        {"a digital channel whose stream came past a trigger where its data has no place",
         {&many},
         TriggerStart(6),
         {toTwo},
         Intake::Running,
         {kAll, 1.0, TriggerSpan(6).mEnd, {TriggerStart(4)}},
         kAll,
         "CCLdOOO"},
        // Broken off where trigger 3 begins: within the floor it is waited for, within the lag the
        // streams showed only while the count allows.
        {"a digital channel whose data broke off is waited for within the floor without a lag shown",
         {&many},
         TriggerStart(6),
         {toTwo},
         Intake::Running,
         {2, 1.0, TriggerSpan(6).mEnd, {TriggerStart(3)}},
         kAll,
         "CCOOOO"},
        {"a digital channel whose data broke off is waited for within the lag the streams showed",
         {&many},
         TriggerStart(6),
         {toTwo},
         Intake::Running,
         {2, 1.0, TriggerSpan(6).mEnd, {TriggerStart(3)}, 0.0015},
         kAll,
         "CCLdOOO"},
        {"a digital channel whose data broke off does not move on",
         {&many},
         TriggerStart(6),
         {toTwo},
         Intake::Running,
         {2, 1.0, TriggerSpan(6).mEnd, {TriggerStart(3)}, 0.0015, 1},
         kAll,
         "CCLdOOO"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.mName);
        std::vector<TriggerList> lists;
        for (const auto* list : c.mLists)
            lists.push_back({list, 0, list->empty() ? std::nullopt : c.mLatestChunkBegin});
        EXPECT_EQ(Fates(TriggersUntilCommon(lists, c.mDigital, c.mIntake, c.mLimit, c.mBound)), c.mFates);
    }
    EXPECT_TRUE(TriggersUntilCommon({}, {}, Intake::Running, kAll).empty());
}

// Where a walk begins: the first waveform at or after `from`.
TEST(TriggerSequence, FirstWaveformFromIsTheFirstThatBeginsThere)
{
    const std::vector<GraphInterval> waveforms{TriggerSpan(1), TriggerSpan(2), TriggerSpan(3)};
    EXPECT_EQ(FirstWaveformFrom(waveforms, std::nullopt), waveforms.begin());
    EXPECT_EQ(FirstWaveformFrom(waveforms, TriggerStart(2)), waveforms.begin() + 1);
    EXPECT_EQ(FirstWaveformFrom(waveforms, TriggerStart(2) + 0.00001), waveforms.begin() + 2);
    EXPECT_EQ(FirstWaveformFrom(waveforms, TriggerStart(9)), waveforms.end());
}

}  // namespace
}  // namespace Zelkor::Testing::TriggerRuleTests
