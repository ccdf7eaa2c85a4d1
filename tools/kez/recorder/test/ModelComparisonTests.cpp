// The comparison of what the session stores while a capture runs against what the model holds
// (ModelComparison.h), on a recording altered by hand: the random plans agree with the model, so
// only a mismatch made on purpose shows that the comparison looks at all.
#include "kez/recorder/testing/CaptureModel.h"
#include "kez/recorder/testing/CapturePlans.h"
#include "kez/recorder/testing/ModelComparison.h"
#include "kez/recorder/testing/ModelledSession.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace Zelkor::Testing::CaptureModel {
namespace {

// Timed, 20 ms asked for, beside derived channel 0 whose data begins at 50 ms and has a gap of
// 1 ms every 15 ms from there: the capture never completes, so while it runs it holds the first
// 15 ms the two channels hold together and the latest time, and lets go of what lies before and
// between. Only one reading of the README applies (no cable, no waveform cut short), so the
// model's Holding is the one the comparison takes.
Scenario NeverCompletes()
{
    Scenario s;
    s.mDurationUs = 20'000;
    s.mWaveformUs = 1000;
    s.mAnalog = {0};
    DigitalScenario derived;
    derived.mChannel = Channel{Kind::Derived, 0, 0};
    derived.mLate = true;
    derived.mFromUs = 50'000;
    for (int64_t at = 65'000; at < 400'000; at += 15'000)
        derived.mBreaks.push_back({at, at + 1000, false});
    s.mDigital = {derived};
    s.mPacketUs = 1000;
    s.mEndUs = 400'000;
    return s;
}

// The kinds of the disagreements found.
std::vector<std::string> Kinds(const std::vector<std::string>& found)
{
    std::vector<std::string> kinds;
    for (const std::string& line : found)
        kinds.push_back(KindOf(line));
    return kinds;
}

TEST(ModelComparison, FindsWhatTheSessionStoredApartFromWhatTheModelHolds)
{
    const Plan plan = PlanOf(NeverCompletes());
    ASSERT_EQ(Readings(plan).size(), 1u);
    const Expected expected = Model(plan, Reading{});
    const Observed recorded = RecordPlan(plan);
    ASSERT_FALSE(expected.mCompletesAt);
    ASSERT_EQ(recorded.mStored.size(), plan.mArrivals.size());
    ASSERT_EQ(expected.mHolding.size(), plan.mArrivals.size());
    // The last message: by then the model needs the stretch held, holds nothing before it and lets
    // go of what lies between it and the newest data.
    const size_t last = plan.mArrivals.size() - 1;
    const Holding& holding = expected.mHolding[last];
    constexpr size_t kDerived = 0;  // PlanOf lists the digital channels first
    constexpr size_t kAnalog = 1;
    ASSERT_FALSE(holding.mNeeded[kDerived].empty());
    ASSERT_EQ(holding.mNeeded[kDerived].front(), (Span{50'000, 65'000}));
    ASSERT_EQ(holding.mNothingBefore, 50'000);
    ASSERT_TRUE(holding.mLetGo);
    ASSERT_GT(holding.mLetGo->Length(), 2'000);
    const Span needed = holding.mNeeded[kDerived].front();
    const int64_t middle = (holding.mLetGo->mFrom + holding.mLetGo->mTo) / 2;

    struct Case
    {
        const char* mName;
        size_t mChannel;
        std::function<void(Runs&)> mAlter;  // what the channel stores after the last message
        std::vector<std::string> mKinds;
    };
    const Case cases[] = {
        {"as stored: agrees", kDerived, [](Runs&) {}, {}},
        {"the stretch the result needs let go",
         kDerived,
         [&](Runs& stored) {
             std::erase_if(stored, [&](const Span& s) { return s.mFrom < needed.mTo && needed.mFrom < s.mTo; });
         },
         {"let go early"}},
        {"the analog data from before the derived channel's first data still held",
         kAnalog,
         [](Runs& stored) {
             stored.push_back({10'000, 20'000});
         },
         {"held too long"}},
        {"a stretch held between the held stretch and what could still complete it",
         kDerived,
         [&](Runs& stored) {
             stored.push_back({middle - 500, middle + 500});
         },
         {"held too long"}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.mName);
        Observed observed = recorded;
        c.mAlter(observed.mStored[last][c.mChannel]);
        const std::vector<std::string> found = Disagreements(plan, observed);
        EXPECT_EQ(Kinds(found), c.mKinds) << fmt::format("{}", fmt::join(found, "\n"));
    }
}

}  // namespace
}  // namespace Zelkor::Testing::CaptureModel
