// The ledger decides each trigger once and must agree with a walk over everything held: fed
// random losses in random channel orders, while where every digital channel has data moves on
// into triggers some channels have yet to complete, after every message it counts the Common
// triggers a fresh walk from there counts, and holds no lost trigger before the first one still
// open.
#include "kez/recorder/ChannelsTogether.h"
#include "kez/recorder/TriggerLedger.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <random>
#include <vector>

namespace Zelkor::Testing::TriggerLedgerTests {
namespace {

using Graph::GraphInterval;
using Graph::GraphTime;

const GraphTime T0(1'700'000'000'000, 0.0);

// Trigger k: a 200 µs waveform k ms after T0; its last chunk begins 100 µs in.
GraphInterval Span(uint64_t k)
{
    const GraphTime begin = T0 + 0.001 * static_cast<double>(k);
    return {begin, begin + 0.0002};
}
GraphTime LastChunkBegin(uint64_t k) { return Span(k).mBegin + 0.0001; }

struct Channels
{
    explicit Channels(size_t count) : mWaveforms(count), mLatest(count) {}

    TriggerLedger Ledger(size_t required)
    {
        std::vector<TriggerLedger::List> lists;
        for (size_t i = 0; i < mWaveforms.size(); ++i)
            lists.push_back({&mWaveforms[i], &mLatest[i]});
        return TriggerLedger(std::move(lists), required);
    }

    // Channel `i`'s last chunk of trigger k came; `whole` when its waveform is whole.
    void Deliver(size_t i, uint64_t k, bool whole)
    {
        mLatest[i] = LastChunkBegin(k);
        if (whole)
            mWaveforms[i].push_back(Span(k));
    }

    // Each list from its first waveform that begins at or after `from`.
    std::vector<TriggerList> ListsFrom(const std::optional<GraphTime>& from) const
    {
        std::vector<TriggerList> lists;
        for (size_t i = 0; i < mWaveforms.size(); ++i)
            lists.push_back({&mWaveforms[i],
                             static_cast<size_t>(FirstWaveformFrom(mWaveforms[i], from) - mWaveforms[i].begin()),
                             mLatest[i]});
        return lists;
    }

    // The Common triggers a walk over everything held from `from` finds, up to `limit`.
    size_t WalkCommon(size_t limit, const std::optional<GraphTime>& from = std::nullopt) const
    {
        return CommonSpans(TriggersUntilCommon(ListsFrom(from), Intake::Running, limit, limit)).size();
    }
    // Whether a walk over everything held from `from` finds a lost trigger before the first open
    // one (those after it wait for it).
    bool HoldsLost(size_t lagLimit, const std::optional<GraphTime>& from = std::nullopt) const
    {
        const auto triggers =
            TriggersUntilCommon(ListsFrom(from), Intake::Running, std::numeric_limits<size_t>::max(), lagLimit);
        const auto open = std::find_if(triggers.begin(), triggers.end(),
                                       [](const Trigger& trigger) { return trigger.mFate == TriggerFate::Open; });
        return std::any_of(triggers.begin(), open,
                           [](const Trigger& trigger) { return trigger.mFate == TriggerFate::Lost; });
    }

    std::vector<std::vector<GraphInterval>> mWaveforms;
    std::vector<std::optional<GraphTime>> mLatest;
};

TEST(TriggerLedger, AgreesWithAWalkOverEverythingHeld)
{
    constexpr size_t kChannels = 3;
    constexpr uint64_t kTriggers = 400;
    for (uint32_t seed = 1; seed <= 40; ++seed)
    {
        SCOPED_TRACE(seed);
        std::mt19937 random(seed);
        const size_t required = 1 + random() % 50;
        // Each channel loses one waveform in `lossEvery` (none at 0); a channel runs up to `lag`
        // triggers behind the first.
        std::vector<uint32_t> lossEvery(kChannels);
        for (uint32_t& every : lossEvery)
            every = random() % 3 == 0 ? 0 : 2 + random() % 8;
        const uint64_t lag = random() % 4;
        // Where every digital channel has data moves on once in `fromEvery` messages (never at 0):
        // to the begin of a trigger near the channels' progress, or into it, so that channels
        // complete waveforms that begin before it after it moved.
        const uint32_t fromEvery = random() % 4 == 0 ? 0 : 1 + random() % 60;
        std::optional<GraphTime> from;
        Channels channels(kChannels);
        TriggerLedger ledger = channels.Ledger(required);
        std::vector<uint64_t> next(kChannels, 0);
        while (std::any_of(next.begin(), next.end(), [&](uint64_t k) { return k < kTriggers; }))
        {
            // A channel in turn, at random, no more than `lag` ahead of the slowest.
            const uint64_t slowest = *std::min_element(next.begin(), next.end());
            const uint64_t fastest = *std::max_element(next.begin(), next.end());
            const size_t i = random() % kChannels;
            if (next[i] >= kTriggers || next[i] > slowest + lag)
                continue;
            const bool lost = lossEvery[i] != 0 && random() % lossEvery[i] == 0;
            channels.Deliver(i, next[i]++, !lost);
            if (fromEvery != 0 && random() % fromEvery == 0)
            {
                const uint64_t k = slowest + random() % (fastest - slowest + 2);
                const GraphTime at = Span(k).mBegin + 0.00005 * static_cast<double>(random() % 3);
                if (!from || at > *from)
                    from = at;
            }
            ledger.Update(from, std::nullopt);

            const TriggerLedger::CommonCount count = ledger.CountCommon();
            ASSERT_EQ(std::min(count.mCount, required), channels.WalkCommon(required, from));
            ASSERT_EQ(count.mRequiredEnd.has_value(), count.mCount >= required);
            ASSERT_FALSE(channels.HoldsLost(required, from));
        }
    }
}

// Only a channel that has delivered nothing lacks them: the latest `required` that the digital
// channels cover stay, the earlier go, and those past the digital end wait for it.
TEST(TriggerLedger, KeepsTheLatestRequiredThatTheOthersHoldAndTheDigitalChannelsCover)
{
    Channels channels(2);
    TriggerLedger ledger = channels.Ledger(3);
    for (uint64_t k = 0; k < 6; ++k)
        channels.Deliver(0, k, true);
    const TriggerLedger::LetGo gone = ledger.Update(std::nullopt, Span(4).mEnd);
    // Triggers 0 and 1 go; 2, 3, 4 are the latest covered; 5 waits for the cable.
    EXPECT_EQ(gone.Spans(), (std::vector<GraphInterval>{Span(0), Span(1)}));
    EXPECT_EQ(gone.mWaveforms, (std::vector<uint64_t>{2, 0}));
    for (const TriggerLedger::GoneTrigger& trigger : gone.mTriggers)
        EXPECT_TRUE(trigger.mWhileSilent && trigger.mLists == 1u);
    EXPECT_EQ(channels.mWaveforms[0], (std::vector<GraphInterval>{Span(2), Span(3), Span(4), Span(5)}));
    EXPECT_EQ(ledger.CountCommon().mCount, 0u);

    // Channel 1's first data comes past them all: none of them can be common any more.
    channels.Deliver(1, 6, true);
    channels.Deliver(0, 6, true);
    const TriggerLedger::LetGo after = ledger.Update(std::nullopt, Span(6).mEnd);
    EXPECT_EQ(after.Spans(), (std::vector<GraphInterval>{Span(2), Span(3), Span(4), Span(5)}));
    for (const TriggerLedger::GoneTrigger& trigger : after.mTriggers)
        EXPECT_FALSE(trigger.mWhileSilent);
    EXPECT_EQ(ledger.CountCommon().mCount, 1u);
    EXPECT_EQ(ledger.DecidedUpTo(), Span(6).mEnd);
}

// A later `from` leaves out the triggers before it, even those counted already.
TEST(TriggerLedger, CountsFromWhereEveryDigitalChannelHasData)
{
    Channels channels(2);
    TriggerLedger ledger = channels.Ledger(3);
    for (uint64_t k = 0; k < 3; ++k)
    {
        channels.Deliver(0, k, true);
        channels.Deliver(1, k, true);
    }
    ledger.Update(std::nullopt, std::nullopt);
    EXPECT_EQ(ledger.CountCommon().mRequiredEnd, Span(2).mEnd);
    ledger.Update(Span(1).mBegin, std::nullopt);
    EXPECT_EQ(ledger.CountCommon().mCount, 2u);
    EXPECT_FALSE(ledger.CountCommon().mRequiredEnd.has_value());
}

// A waveform that begins before `from` never counts, though its last chunk comes after `from`
// was set: on one channel or on every one, and whatever came before it.
TEST(TriggerLedger, AWaveformThatBeginsBeforeFromNeverCounts)
{
    Channels channels(2);
    TriggerLedger ledger = channels.Ledger(1);
    channels.mLatest[0] = channels.mLatest[1] = Span(0).mBegin;  // trigger 0's first chunks
    const std::optional<GraphTime> from = Span(0).mBegin + 0.00005;
    ledger.Update(from, std::nullopt);
    for (size_t i = 0; i < 2; ++i)
    {
        channels.Deliver(i, 0, true);
        ledger.Update(from, std::nullopt);
        EXPECT_EQ(ledger.CountCommon().mCount, 0u) << i;
    }
    channels.Deliver(0, 1, true);
    channels.Deliver(1, 1, true);
    ledger.Update(from, std::nullopt);
    EXPECT_EQ(ledger.CountCommon().mCount, 1u);
    EXPECT_EQ(ledger.CountCommon().mRequiredEnd, Span(1).mEnd);
}

}  // namespace
}  // namespace Zelkor::Testing::TriggerLedgerTests
