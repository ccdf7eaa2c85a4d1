// The ledger decides each trigger once, and what it hands out must be what the rule's plain words
// decide: fed random losses, lags and digital channels that lag, stop, start late or never deliver,
// in random channel orders, after every message it hands out exactly the triggers a model written
// from those words decides then, in the same order, and holds no waveform of a lost trigger.
#include "kez/recorder/TriggerLedger.h"
#include "kez/recorder/testing/TriggerTimes.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace Zelkor::Testing::TriggerLedgerTests {
namespace {

using Graph::GraphInterval;
using Graph::GraphTime;

// Trigger k's last chunk: it begins 100 µs in.
GraphInterval LastChunk(uint64_t k) { return {TriggerStart(k) + 0.0001, TriggerSpan(k).mEnd}; }

// The rule in its plain words, over trigger numbers rather than lists: a trigger is Common when
// every analog channel holds it whole and every digital channel's data covers it; Lost when a
// channel that lacks it has passed it (an analog one delivered a chunk of a later trigger, or
// has delivered and the trigger ends more than the allowance below before the newest data; a
// digital one's data begins after the trigger's begin), or when some analog channel holds more
// than `required` whole waveforms of later undecided triggers and either an analog channel that
// delivered lacks it or no digital channel that lacks it has moved on within the allowance and,
// where one that lacks it has delivered nothing, it ends more than the allowance before the
// newest data (one that delivered and stopped covers nothing after its data), or, beside analog
// channels that all hold it, one that has delivered nothing lacks it and it ends so, whoever else
// still moves on. Where the analog channels that lack it have delivered nothing, it goes beyond
// that count once `required` later
// triggers are held by every analog channel that delivered and covered by every digital channel
// that delivered, or once a later trigger that such an analog channel holds is not covered by a
// digital channel that delivered and has not moved on within the allowance; and, as above, when a
// digital channel that delivered lacks it too. The allowance: twice the largest lag with which a
// stream's data arrived behind the newest data (noted when the stream moves on) that the newest
// data has not gone past by more than twice that lag since, at least `lag`. A channel counts as
// moving on within the allowance too while the newest data has gone on no more than the allowance
// since a stream's first data. Open otherwise. The
// earliest undecided trigger that some channel holds whole is decided first, and an open one holds
// up the rest, but for those that an analog channel has passed, which go first, wherever they lie
// (handed out in time order with the rest); once `required` are Common, nothing more is decided. Only triggers that
// begin where every digital channel that delivered has data count. A digital channel that lacks a trigger it can no
// longer hold lets the Common ones before it go.
struct Model
{
    size_t mRequired = 1;
    double mLag = 0.0;
    std::vector<std::set<uint64_t>> mWhole;  // by analog channel
    std::vector<uint64_t> mProgress;         // by analog channel: triggers whose last chunk came
    std::vector<DigitalReach> mDigital;
    std::vector<std::set<uint64_t>> mTaken;  // by analog channel: the waveforms decided
    std::set<uint64_t> mCommon;
    std::optional<GraphTime> mFrom;
    std::optional<GraphTime> mReach;                   // the newest data so far
    std::vector<std::pair<GraphTime, double>> mShown;  // the lags shown: where the newest data was, how far behind
    std::vector<std::optional<GraphTime>> mAnalogEnds;
    std::vector<std::optional<GraphTime>> mDigitalEnds;
    std::vector<std::optional<GraphTime>> mMovedAt;  // by digital channel: the reach when it last moved on
    std::optional<GraphTime> mStartReach;            // the reach when a stream last delivered its first data
    // By analog channel: the lag its latest data showed, which counts until its next data shows
    // another (it sends nothing between its triggers' waveforms).
    std::vector<double> mAnalogLatest;

    // Each stream whose data moved on shows how far behind the newest data it arrived: its new data
    // begins where it ended before or, after a gap, where it resumed (an analog channel's data at
    // the last chunk of each trigger), and lay behind the newest data before by this much, or it
    // moved on by this much, whichever is more; its first data, how far its end lies behind.
    void NoteLags()
    {
        const std::optional<GraphTime> before = mReach;
        for (uint64_t progress : mProgress)
            if (progress > 0 && (!mReach || TriggerSpan(progress - 1).mEnd > *mReach))
                mReach = TriggerSpan(progress - 1).mEnd;
        for (const DigitalReach& digital : mDigital)
            if (digital && (!mReach || digital->End() > *mReach))
                mReach = digital->End();
        const auto note = [&](std::optional<GraphTime>& last, const GraphTime& end, const GraphTime& resumed) {
            if (last && !(end > *last))
                return false;
            double lag = *mReach - end;
            if (!last)
                mStartReach = mReach;
            else
            {
                const GraphTime from = std::max(*last, resumed);
                lag = std::max(*before - from, end - from);
            }
            last = end;
            mShown.emplace_back(*mReach, std::max(lag, 0.0));
            return true;
        };
        mAnalogEnds.resize(mProgress.size());
        mAnalogLatest.resize(mProgress.size(), 0.0);
        for (size_t i = 0; i < mProgress.size(); ++i)
            if (mProgress[i] > 0 &&
                note(mAnalogEnds[i], TriggerSpan(mProgress[i] - 1).mEnd, LastChunk(mProgress[i] - 1).mBegin))
                mAnalogLatest[i] = mShown.back().second;
        mDigitalEnds.resize(mDigital.size());
        mMovedAt.resize(mDigital.size());
        for (size_t j = 0; j < mDigital.size(); ++j)
            if (mDigital[j] && note(mDigitalEnds[j], mDigital[j]->End(), mDigital[j]->mRuns.back().mBegin))
                mMovedAt[j] = mReach;
        // The newest data only moves on: a lag that no longer counts never counts again.
        std::erase_if(mShown, [&](const auto& shown) { return *mReach - shown.first > 2.0 * shown.second; });
    }

    // Whether digital channel j, which delivered, moved on within the allowance, or a stream's
    // first data came within it.
    bool MovingOn(size_t j, double allowance) const
    {
        return !(*mReach - *mMovedAt[j] > allowance) || !(*mReach - *mStartReach > allowance);
    }

    double Allowance() const
    {
        double largest = 0.0;
        for (const auto& [at, lag] : mShown)
            if (!(*mReach - at > 2.0 * lag))
                largest = std::max(largest, lag);
        for (const double lag : mAnalogLatest)
            largest = std::max(largest, lag);
        return std::max(mLag, 2.0 * largest);
    }

    // The undecided triggers that an analog channel that lacks them has passed go, first.
    std::vector<std::pair<uint64_t, bool>> LetGoPassed()
    {
        std::vector<std::pair<uint64_t, bool>> decided;
        const auto held = [&](size_t i, uint64_t k) { return mWhole[i].count(k) && !mTaken[i].count(k); };
        const uint64_t last = *std::max_element(mProgress.begin(), mProgress.end());
        const double allowance = Allowance();
        for (uint64_t k = 0; k < last; ++k)
        {
            if (mFrom && TriggerSpan(k).mBegin < *mFrom)
                continue;
            bool some = false;
            bool lacking = false;
            bool passed = false;
            const bool behind = mReach && TriggerSpan(k).mEnd < *mReach - allowance;
            for (size_t i = 0; i < mWhole.size(); ++i)
            {
                if (held(i, k))
                {
                    some = true;
                    continue;
                }
                lacking = true;
                passed = passed || mProgress[i] >= k + 2 || (mProgress[i] > 0 && behind);
            }
            if (!some || !lacking || !passed)
                continue;
            for (size_t i = 0; i < mWhole.size(); ++i)
                if (held(i, k))
                    mTaken[i].insert(k);
            decided.emplace_back(k, false);
        }
        return decided;
    }

    // The triggers decided now, in order: (trigger, Common?). A waveform is taken into account
    // once: one that comes whole after its trigger was let go is a trigger of its own.
    std::vector<std::pair<uint64_t, bool>> Step()
    {
        NoteLags();
        std::optional<GraphTime> from;
        for (const DigitalReach& digital : mDigital)
            if (digital && (!from || digital->mBegin > *from))
                from = digital->mBegin;
        if (from != mFrom)
        {
            // What counted before it no longer does; what begins before it never will.
            mFrom = from;
            std::erase_if(mCommon, [&](uint64_t k) { return TriggerSpan(k).mBegin < *from; });
        }
        std::vector<std::pair<uint64_t, bool>> passed =
            mCommon.size() < mRequired ? LetGoPassed() : std::vector<std::pair<uint64_t, bool>>{};
        const auto held = [&](size_t i, uint64_t k) { return mWhole[i].count(k) && !mTaken[i].count(k); };
        std::vector<std::pair<uint64_t, bool>> decided;
        while (mCommon.size() < mRequired)
        {
            std::optional<uint64_t> next;
            for (size_t i = 0; i < mWhole.size(); ++i)
                for (uint64_t k : mWhole[i])
                    if (held(i, k) && (!mFrom || !(TriggerSpan(k).mBegin < *mFrom)))
                    {
                        next = next ? std::min(*next, k) : k;
                        break;
                    }
            if (!next)
                break;
            const uint64_t k = *next;
            bool common = true;
            bool lost = false;
            bool analogLacks = false;
            bool deliveredAnalogLacks = false;
            bool silentLacks = false;
            const std::optional<GraphTime>& reach = mReach;
            const double allowance = Allowance();
            const bool behind = reach && TriggerSpan(k).mEnd < *reach - allowance;
            for (size_t i = 0; i < mWhole.size(); ++i)
                if (!held(i, k))
                {
                    common = false;
                    analogLacks = true;
                    deliveredAnalogLacks = deliveredAnalogLacks || mProgress[i] > 0;
                    lost = lost || mProgress[i] >= k + 2 || (mProgress[i] > 0 && behind);
                }
            // Why, when it goes: a channel that passed it; else a digital channel whose data begins
            // after it; else, beyond the bound, an analog channel that lacks it, a digital one that
            // delivered nothing, or one that did and stopped short of it.
            bool digitalStopped = !lost;
            // The digital channels that lack it, those among them whose data begins after it, and
            // whether one of them moved on within the allowance (slow, not stopped), or one that
            // delivered did not (it stopped short of it: it can never hold it, whoever else is
            // still waited for).
            std::vector<size_t> lacking;
            std::vector<size_t> beginsAfter;
            bool moving = false;
            bool stoppedLacks = false;
            for (size_t j = 0; j < mDigital.size(); ++j)
            {
                const DigitalReach& digital = mDigital[j];
                if (!digital || TriggerSpan(k).mBegin < digital->mBegin || digital->End() < TriggerSpan(k).mEnd)
                {
                    common = false;
                    silentLacks = silentLacks || !digital;
                    lacking.push_back(j);
                    if (digital && digital->mBegin > TriggerSpan(k).mBegin)
                        beginsAfter.push_back(j);
                    moving = moving || (digital && MovingOn(j, allowance));
                    stoppedLacks = stoppedLacks || (digital && !MovingOn(j, allowance));
                }
            }
            lost = lost || !beginsAfter.empty();
            if (!common && !lost)
            {
                size_t ahead = 0;
                for (size_t i = 0; i < mWhole.size(); ++i)
                    ahead = std::max<size_t>(ahead, std::count_if(mWhole[i].begin(), mWhole[i].end(),
                                                                  [&](uint64_t j) { return j > k && held(i, j); }));
                const auto covers = [&](const DigitalReach& digital, uint64_t later) {
                    return !digital || digital->Covering(TriggerSpan(later)).has_value();
                };
                bool deliveredDigitalLacks = false;
                for (size_t j : lacking)
                    deliveredDigitalLacks = deliveredDigitalLacks || mDigital[j].has_value();
                // No digital channel that lacks it is waited for: none moves on, and one that has
                // delivered nothing only within the allowance.
                const bool notWaitedFor = !moving && (behind || !silentLacks);
                // Beside analog channels that all hold it, one that has delivered nothing goes by
                // its own bound, whoever else is still waited for.
                if (!analogLacks || deliveredAnalogLacks)
                    lost =
                        ahead > mRequired && (analogLacks || notWaitedFor || stoppedLacks || (silentLacks && behind));
                else if (ahead > mRequired)
                {
                    // Only analog channels that delivered nothing lack it.
                    std::set<uint64_t> after;
                    for (size_t i = 0; i < mWhole.size(); ++i)
                        if (mProgress[i] > 0)
                            after.insert(mWhole[i].upper_bound(k), mWhole[i].end());
                    size_t heldAfter = 0;
                    bool stopped = false;
                    for (const uint64_t later : after)
                    {
                        bool everyHolds = true;
                        bool someHolds = false;
                        for (size_t i = 0; i < mWhole.size(); ++i)
                            if (mProgress[i] > 0)
                            {
                                everyHolds = everyHolds && held(i, later);
                                someHolds = someHolds || held(i, later);
                            }
                        bool everyCovers = true;
                        for (size_t j = 0; j < mDigital.size(); ++j)
                        {
                            if (covers(mDigital[j], later))
                                continue;
                            everyCovers = false;
                            // A later one this channel does not cover, though it stopped.
                            stopped = stopped || (someHolds && !MovingOn(j, allowance));
                        }
                        heldAfter += everyHolds && everyCovers ? 1 : 0;
                    }
                    lost = heldAfter >= mRequired || stopped || (deliveredDigitalLacks && notWaitedFor) || stoppedLacks;
                }
                digitalStopped = lost && !analogLacks && (!silentLacks || stoppedLacks);
            }
            else
                digitalStopped = digitalStopped && lost && !common;
            if (!common && !lost)
                break;
            for (size_t i = 0; i < mWhole.size(); ++i)
                if (held(i, k))
                    mTaken[i].insert(k);
            // A digital channel that delivered has stopped short of it: the Common triggers before
            // it can complete the capture with no later one, and go.
            if (digitalStopped)
            {
                for (uint64_t c : mCommon)
                    decided.emplace_back(c, false);
                mCommon.clear();
            }
            if (common)
                mCommon.insert(k);
            decided.emplace_back(k, common);
        }
        // Once complete, nothing after the triggers that completed it is decided; the rest is
        // handed out in time order.
        if (mCommon.size() >= mRequired)
            std::erase_if(passed, [&](const auto& lost) { return lost.first > *mCommon.rbegin(); });
        std::vector<std::pair<uint64_t, bool>> inOrder;
        std::merge(decided.begin(), decided.end(), passed.begin(), passed.end(), std::back_inserter(inOrder),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
        return inOrder;
    }
};

ZELKOR_ENUM(DigitalKind, Lags, Stops, StartsLate, Silent)

TEST(TriggerLedger, HandsOutWhatTheRulesPlainWordsDecide)
{
    constexpr uint64_t kTriggers = 300;
    // From seed 61 on, the last of two or three analog channels never delivers.
    for (uint32_t seed = 1; seed <= 90; ++seed)
    {
        SCOPED_TRACE(seed);
        std::mt19937 random(seed);
        const bool silentLast = seed > 60;
        const size_t analog = silentLast ? 2 + random() % 2 : 1 + random() % 3;
        const size_t delivering = silentLast ? analog - 1 : analog;
        const size_t digital = random() % 3;
        Model model;
        model.mRequired = 1 + random() % 6;
        model.mLag = 0.001 * static_cast<double>(random() % 4);
        model.mWhole.resize(analog);
        model.mTaken.resize(analog);
        model.mProgress.assign(analog, 0);
        model.mDigital.resize(digital);
        TriggerLedger ledger(analog, model.mRequired, model.mLag);
        std::vector<uint32_t> lossEvery(analog);
        for (uint32_t& every : lossEvery)
            every = random() % 3 == 0 ? 0 : 2 + random() % 8;
        const uint64_t analogLag = random() % 4;
        std::vector<DigitalKind> kinds;
        std::vector<uint64_t> at;  // where a digital channel stops or starts, and how far it lags
        std::vector<uint64_t> lag;
        for (size_t j = 0; j < digital; ++j)
        {
            kinds.push_back(EnumValueAt<DigitalKind>(random() % 4));
            at.push_back(random() % 200);
            lag.push_back(random() % 6);
        }
        std::map<uint64_t, size_t> handedOut;
        const auto progress = model.mProgress.begin();
        while (std::any_of(progress, progress + delivering, [&](uint64_t k) { return k < kTriggers; }))
        {
            const uint64_t slowest = *std::min_element(progress, progress + delivering);
            const size_t i = random() % delivering;
            uint64_t& k = model.mProgress[i];
            if (k >= kTriggers || k > slowest + analogLag)
                continue;
            const bool whole = lossEvery[i] == 0 || random() % lossEvery[i] != 0;
            ledger.TakeChunk(i, LastChunk(k));
            if (whole)
            {
                ledger.TakeWhole(i, TriggerSpan(k));
                model.mWhole[i].insert(k);
            }
            ++k;
            // Each digital channel reaches up to `lag` triggers behind the fastest analog one.
            const uint64_t fastest = *std::max_element(model.mProgress.begin(), model.mProgress.end());
            for (size_t j = 0; j < digital; ++j)
            {
                const uint64_t end = fastest > lag[j] ? fastest - lag[j] : 0;
                const GraphTime reachEnd = TriggerStart(end) + 0.0003 * static_cast<double>(random() % 2);
                switch (kinds[j])
                {
                case DigitalKind::Lags: model.mDigital[j] = GraphInterval{kTriggerZero, reachEnd}; break;
                case DigitalKind::Stops:
                    model.mDigital[j] = GraphInterval{kTriggerZero, end > at[j] ? TriggerSpan(at[j]).mEnd : reachEnd};
                    break;
                case DigitalKind::StartsLate:
                    if (end > at[j])
                        model.mDigital[j] = GraphInterval{TriggerStart(at[j]) + 0.0005, reachEnd};
                    break;
                case DigitalKind::Silent: break;
                }
            }
            const std::vector<Trigger> decided = ledger.Update(model.mDigital);
            const std::vector<std::pair<uint64_t, bool>> expected = model.Step();
            ASSERT_EQ(decided.size(), expected.size())
                << (decided.empty() ? 0.0 : (decided[0].mSpan.mBegin - kTriggerZero) * 1000.0) << " fate "
                << (decided.empty() ? "" : fmt::format("{} {}", decided[0].mFate, decided[0].mWhy)) << " analog "
                << analog << " digital " << digital << " required " << model.mRequired << " lag " << model.mLag
                << " progress " << fmt::format("{}", fmt::join(model.mProgress, ",")) << " expected "
                << (expected.empty() ? -1 : static_cast<int64_t>(expected[0].first));
            for (size_t d = 0; d < decided.size(); ++d)
            {
                ASSERT_EQ(decided[d].mSpan, TriggerSpan(expected[d].first)) << d;
                ASSERT_EQ(decided[d].mFate == TriggerFate::Common, expected[d].second) << expected[d].first;
                if (decided[d].mFate == TriggerFate::Common)
                {
                    ASSERT_EQ(++handedOut[expected[d].first], 1u) << "counted twice: " << expected[d].first;
                }
            }
            ASSERT_EQ(ledger.CommonCount(), model.mCommon.size());
            ASSERT_EQ(ledger.IsComplete(), model.mCommon.size() >= model.mRequired);
            // No waveform of a lost trigger is held.
            for (size_t list = 0; list < analog; ++list)
                for (const GraphInterval& waveform : ledger.Waveforms(list))
                    for (const Trigger& trigger : decided)
                        ASSERT_FALSE(trigger.mFate == TriggerFate::Lost && trigger.mSpan == waveform);
        }
    }
}

// A waveform that begins before where every digital channel has data never counts, though its
// last chunk comes after that was known: on one channel or on every one.
TEST(TriggerLedger, AWaveformThatBeginsBeforeFromNeverCounts)
{
    TriggerLedger ledger(2, 1, 0.0);
    const std::vector<DigitalReach> digital{GraphInterval{TriggerStart(0) + 0.00005, TriggerSpan(1).mEnd}};
    ledger.TakeChunk(0, {TriggerStart(0), TriggerStart(0) + 0.0001});
    ledger.TakeChunk(1, {TriggerStart(0), TriggerStart(0) + 0.0001});
    ledger.Update(digital);
    for (size_t i = 0; i < 2; ++i)
    {
        ledger.TakeChunk(i, LastChunk(0));
        ledger.TakeWhole(i, TriggerSpan(0));
        EXPECT_TRUE(ledger.Update(digital).empty()) << i;
        EXPECT_EQ(ledger.CommonCount(), 0u) << i;
    }
    for (size_t i = 0; i < 2; ++i)
    {
        ledger.TakeChunk(i, LastChunk(1));
        ledger.TakeWhole(i, TriggerSpan(1));
    }
    const std::vector<Trigger> decided = ledger.Update(digital);
    ASSERT_EQ(decided.size(), 1u);
    EXPECT_EQ(decided[0].mSpan, TriggerSpan(1));
    EXPECT_TRUE(ledger.IsComplete());
    EXPECT_EQ(ledger.Completing(), std::vector<GraphInterval>{TriggerSpan(1)});
}

// However long a digital channel stays silent or stopped, the ledger holds the latest `required`
// triggers and those of the last lag, no more; and once the silent one delivers, the capture
// completes with the triggers from its data on.
TEST(TriggerLedger, HoldsNoMoreThanTheBoundWhileADigitalChannelIsQuiet)
{
    constexpr size_t kRequired = 3;
    constexpr double kLag = 0.0045;  // four and a half triggers
    struct Case
    {
        const char* mName;
        std::vector<DigitalReach> mDigital;
        LostBecause mWhy;
        size_t mStoppedAfter;  // the Common triggers let go once the cable is found stopped
    };
    const GraphInterval stopped{kTriggerZero, TriggerSpan(1).mEnd};
    const Case cases[] = {
        {"a cable that never delivers", {DigitalReach{}}, LostBecause::DigitalSilent, 0},
        {"a cable that stops after two triggers", {stopped}, LostBecause::DigitalLacked, 2},
        // The other one keeps pace with the oscilloscope (a null reach stands for it).
        {"one of two, the other covering", {stopped, std::nullopt}, LostBecause::DigitalLacked, 2},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.mName);
        TriggerLedger ledger(2, kRequired, kLag);
        size_t lost = 0;
        size_t stoppedAfter = 0;
        for (uint64_t k = 0; k < 2000; ++k)
        {
            for (size_t i = 0; i < 2; ++i)
            {
                ledger.TakeChunk(i, LastChunk(k));
                ledger.TakeWhole(i, TriggerSpan(k));
            }
            std::vector<DigitalReach> digital = c.mDigital;
            if (digital.size() > 1)
                digital[1] = GraphInterval{kTriggerZero, TriggerSpan(k).mEnd};
            for (const Trigger& trigger : ledger.Update(digital))
                if (trigger.mFate == TriggerFate::Lost)
                {
                    ++lost;
                    EXPECT_EQ(trigger.mHeldBy, 3u);
                    if (trigger.mWhy == LostBecause::DigitalStopped)
                    {
                        EXPECT_EQ(trigger.mDigitalLacking, 1u);
                        ++stoppedAfter;
                    }
                    else
                        EXPECT_EQ(trigger.mWhy, c.mWhy);
                }
            // The ones it covers, until it is found stopped, and the latest: more than kRequired
            // after them and ending more than kLag before the newest data goes.
            ASSERT_LE(ledger.Waveforms(0).size(), 2 + 5u) << k;
            if (k > 10)
            {
                ASSERT_LE(ledger.Waveforms(0).size(), 5u) << k;
            }
            ASSERT_EQ(ledger.Waveforms(0).size(), ledger.Waveforms(1).size());
        }
        EXPECT_GT(lost, 1990u);
        EXPECT_EQ(stoppedAfter, c.mStoppedAfter);
        EXPECT_FALSE(ledger.IsComplete());
    }
}

// Each cable that lacks a trigger is waited for by its own bound. Cable 0 arrives 10 ms behind the
// oscilloscope and its data stops at 20 ms; cable 1 never delivers. From trigger 20 on both lack
// every trigger. Once trigger 20 ends more than the 50 ms allowance before the newest data, cable 1
// can no longer hold it, though cable 0, whose last data came when the newest was at 30 ms, is
// still waited for: it goes then, named for cable 1, and so does each later one as it falls out of
// the allowance, while cable 0 is still waited for.
TEST(TriggerLedger, ACableThatNeverDeliversLetsATriggerGoThoughACableBesideItIsStillWaitedFor)
{
    TriggerLedger ledger(1, 1, 0.05);
    std::vector<DigitalReach> digital{DigitalReach{}, DigitalReach{}};
    std::map<uint64_t, std::string> lost;  // by the trigger: at which one it went, and why
    for (uint64_t k = 0; k < 80; ++k)
    {
        ledger.TakeChunk(0, LastChunk(k));
        ledger.TakeWhole(0, TriggerSpan(k));
        if (k > 10)
            digital[0] = GraphInterval{kTriggerZero, TriggerStart(std::min<uint64_t>(k - 10, 20))};
        for (const Trigger& trigger : ledger.Update(digital))
            if (trigger.mFate == TriggerFate::Lost)
                lost[static_cast<uint64_t>(std::lround((trigger.mSpan.mBegin - kTriggerZero) * 1000.0))] =
                    fmt::format("{} {} {}", k, trigger.mWhy, trigger.mDigitalLacking);
        ASSERT_FALSE(ledger.Lag().Stopped(1)) << k;  // cable 0, the stream after the analog list's
    }
    // Trigger 20 ends at 20.2 ms; the newest data passes 70.2 ms with trigger 71's waveform.
    EXPECT_EQ(lost[20], "71 DigitalSilent 2");
    EXPECT_EQ(lost[28], "79 DigitalSilent 2");
    EXPECT_EQ(lost.count(29), 0u);
    EXPECT_EQ(ledger.Waveforms(0).front(), TriggerSpan(29));
}

// A trigger some analog channel has passed goes at once, though an earlier one is still open: its
// waveforms can no longer be part of the result, so they do not count among the waveforms held
// after the open one, which would let that one go before minWaveforms later triggers are held.
TEST(TriggerLedger, ATriggerAnAnalogChannelPassedGoesThoughAnEarlierOneIsOpen)
{
    TriggerLedger ledger(2, 2, 0.0);
    const std::vector<DigitalReach> silent{DigitalReach{}};
    std::string handedOut;  // trigger number, then C common or L lost and why (a analog, q digital silent)
    for (uint64_t k = 0; k < 5; ++k)
    {
        for (size_t i = 0; i < 2; ++i)
        {
            ledger.TakeChunk(i, LastChunk(k));
            // Analog channel 1's waveform of trigger 1 was cut short.
            if (i == 0 || k != 1)
                ledger.TakeWhole(i, TriggerSpan(k));
        }
        for (const Trigger& trigger : ledger.Update(silent))
        {
            handedOut += fmt::format("{}", std::lround((trigger.mSpan.mBegin - kTriggerZero) * 1000.0));
            handedOut += trigger.mFate == TriggerFate::Common ? "C" : "L";
            if (trigger.mFate == TriggerFate::Lost)
                handedOut += trigger.mWhy == LostBecause::AnalogLacked ? "a" : "q";
        }
        handedOut += ' ';
    }
    // Trigger 0 goes only once more than two whole waveforms of later triggers are held: 2, 3, 4.
    EXPECT_EQ(handedOut, "  1La  0Lq ");
}

// The same for the triggers a digital channel has passed: cable 1 covers triggers 0 to 3, then
// its data breaks off while its stream goes on past the later ones. Those go at once, so trigger 0,
// which only the silent cable 0 lacks, is not let go for the waveforms held after it; once cable 0
// delivers, triggers 0 to 2 complete the capture.
TEST(TriggerLedger, ATriggerADigitalChannelPassedGoesThoughAnEarlierOneIsOpen)
{
    constexpr size_t kRequired = 3;
    TriggerLedger ledger(1, kRequired, 0.002);
    std::vector<DigitalReach> digital{DigitalReach{}, GraphInterval{kTriggerZero, TriggerStart(3) + 0.0005}};
    std::string handedOut;  // trigger number, then C common or L lost and why (d digital lacked, q silent)
    const auto update = [&](const std::vector<std::optional<GraphTime>>& passedTo) {
        for (const Trigger& trigger : ledger.Update(digital, passedTo))
        {
            handedOut += fmt::format("{}", std::lround((trigger.mSpan.mBegin - kTriggerZero) * 1000.0));
            handedOut += trigger.mFate == TriggerFate::Common ? "C" : "L";
            if (trigger.mFate == TriggerFate::Lost)
                handedOut += trigger.mWhy == LostBecause::DigitalLacked   ? "d"
                             : trigger.mWhy == LostBecause::DigitalSilent ? "q"
                                                                          : "?";
        }
    };
    for (uint64_t k = 0; k < 10; ++k)
    {
        ledger.TakeChunk(0, LastChunk(k));
        ledger.TakeWhole(0, TriggerSpan(k));
        update({std::nullopt, k < 4 ? std::nullopt : std::optional<GraphTime>(TriggerSpan(k).mEnd)});
    }
    EXPECT_EQ(handedOut, "4Ld5Ld6Ld7Ld8Ld9Ld");
    digital[0] = GraphInterval{kTriggerZero, TriggerStart(5)};
    update({std::nullopt, TriggerSpan(9).mEnd});
    EXPECT_TRUE(ledger.IsComplete()) << handedOut;
    EXPECT_EQ(ledger.Completing(), (std::vector<GraphInterval>{TriggerSpan(0), TriggerSpan(1), TriggerSpan(2)}));
}

// A cable that delivered its first data before the oscilloscope started, and lags it far: the
// oscilloscope's first data lies ahead of the cable's by a lag the cable has not shown yet, so the
// cable is not taken for stopped before it could move on again, and the first triggers it comes
// to cover complete the capture.
TEST(TriggerLedger, ACableAheadOfWhichTheOscilloscopeStartsIsNotTakenForStopped)
{
    constexpr uint64_t kFirst = 150;  // the oscilloscope's first trigger, ms after the cable's start
    TriggerLedger ledger(1, 2, 0.1);
    std::vector<DigitalReach> digital{GraphInterval{kTriggerZero, TriggerStart(5)}};
    ledger.Update(digital);
    std::string lost;
    for (uint64_t k = kFirst; k < kFirst + 20 && !ledger.IsComplete(); ++k)
    {
        ledger.TakeChunk(0, LastChunk(k));
        ledger.TakeWhole(0, TriggerSpan(k));
        // Its data comes in pieces of 5 ms, 145 ms behind.
        if (k % 5 == 0)
            digital[0] = GraphInterval{kTriggerZero, TriggerStart(k - 145)};
        for (const Trigger& trigger : ledger.Update(digital))
            if (trigger.mFate == TriggerFate::Lost)
                lost += fmt::format(" {}", std::lround((trigger.mSpan.mBegin - kTriggerZero) * 1000.0));
    }
    EXPECT_EQ(lost, "");
    EXPECT_FALSE(ledger.IsComplete());
    // It comes to cover them.
    digital[0] = GraphInterval{kTriggerZero, TriggerStart(kFirst + 2)};
    ledger.Update(digital);
    EXPECT_EQ(ledger.Completing(), (std::vector<GraphInterval>{TriggerSpan(kFirst), TriggerSpan(kFirst + 1)}));
}

TEST(TriggerLedger, ACableThatStartsLateCompletesFromItsData)
{
    for (const uint64_t late : {1u, 50u, 1000u})
    {
        SCOPED_TRACE(late);
        TriggerLedger ledger(1, 3, 0.002);
        std::vector<DigitalReach> digital{DigitalReach{}};
        for (uint64_t k = 0; k < late + 10 && !ledger.IsComplete(); ++k)
        {
            ledger.TakeChunk(0, LastChunk(k));
            ledger.TakeWhole(0, TriggerSpan(k));
            // Its data begins halfway through trigger `late` and reaches the newest one.
            if (k >= late)
                digital[0] = GraphInterval{TriggerStart(late) + 0.0001, TriggerSpan(k).mEnd};
            ledger.Update(digital);
            if (const auto held = ledger.HeldFrom())
                ledger.ReleaseBefore(*held);
            ASSERT_LE(ledger.Waveforms(0).size(), 3 + 3u) << k;
        }
        ASSERT_TRUE(ledger.IsComplete());
        EXPECT_EQ(ledger.Completing(),
                  (std::vector<GraphInterval>{TriggerSpan(late + 1), TriggerSpan(late + 2), TriggerSpan(late + 3)}));
    }
}

// A digital channel covers the triggers a recording writes together with one run: its file holds
// its data from the first to the last one's end. The Common triggers before a gap that has ended go
// once a trigger lies in the gap or one after it is Common, and the capture completes with those of
// one run; one that does not complete keeps the latest of one run.
TEST(TriggerLedger, TheTriggersWrittenTogetherLieInOneRunOfEveryDigitalChannel)
{
    struct Case
    {
        const char* mName;
        size_t mRequired;
        std::vector<GraphInterval> mRuns;  // the cable's, once it has delivered them all
        std::string mHandedOut;            // C common, L lost and why (b broke off, d lacked)
        std::vector<uint64_t> mKept;       // what completed it
    };
    const GraphTime end = TriggerSpan(9).mEnd;
    const Case cases[] = {
        {"enough before the gap", 2, {{kTriggerZero, TriggerSpan(1).mEnd}, {TriggerStart(3), end}}, "CC", {0, 1}},
        {"too few before a gap with a trigger in it",
         3,
         {{kTriggerZero, TriggerSpan(1).mEnd}, {TriggerStart(3), end}},
         "CCLbLbLdCCC",
         {3, 4, 5}},
        {"too few before a gap between two triggers",
         3,
         {{kTriggerZero, TriggerSpan(1).mEnd}, {TriggerStart(2), end}},
         "CCLbLbCCC",
         {2, 3, 4}},
        {"a run too short between two gaps",
         3,
         {{kTriggerZero, TriggerSpan(0).mEnd}, {TriggerStart(1), TriggerSpan(2).mEnd}, {TriggerStart(3), end}},
         "CLbCCLbLbCCC",
         {3, 4, 5}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.mName);
        TriggerLedger ledger(1, c.mRequired, 1.0);
        std::string handedOut;
        for (uint64_t k = 0; k < 10 && !ledger.IsComplete(); ++k)
        {
            ledger.TakeChunk(0, LastChunk(k));
            ledger.TakeWhole(0, TriggerSpan(k));
            // The cable's runs as far as trigger k's end.
            std::vector<GraphInterval> runs;
            for (const GraphInterval& run : c.mRuns)
                if (!(run.mBegin > TriggerSpan(k).mEnd))
                    runs.push_back({run.mBegin, std::min(run.mEnd, TriggerSpan(k).mEnd)});
            for (const Trigger& trigger : ledger.Update({DigitalRuns(kTriggerZero, runs)}))
            {
                handedOut += trigger.mFate == TriggerFate::Common ? "C" : "L";
                if (trigger.mFate == TriggerFate::Lost)
                    handedOut += trigger.mWhy == LostBecause::DigitalBrokeOff ? "b" : "d";
            }
        }
        EXPECT_EQ(handedOut, c.mHandedOut);
        std::vector<GraphInterval> kept;
        for (const uint64_t k : c.mKept)
            kept.push_back(TriggerSpan(k));
        EXPECT_EQ(ledger.Completing(), kept);
    }

    // Analog channel 1 delivers nothing: the capture cannot complete, and keeps the latest of the
    // triggers analog channel 0 holds that lie in one run, not the latest three across the gap.
    TriggerLedger ledger(2, 3, 1.0);
    const std::vector<DigitalReach> digital{
        DigitalRuns(kTriggerZero, {{kTriggerZero, TriggerSpan(7).mEnd}, {TriggerStart(8), end}})};
    for (uint64_t k = 0; k < 10; ++k)
    {
        ledger.TakeChunk(0, LastChunk(k));
        ledger.TakeWhole(0, TriggerSpan(k));
        ledger.Update(digital);
    }
    EXPECT_EQ(ledger.HeldTogether(1, digital), (std::vector<GraphInterval>{TriggerSpan(8), TriggerSpan(9)}));
}

}  // namespace
}  // namespace Zelkor::Testing::TriggerLedgerTests
