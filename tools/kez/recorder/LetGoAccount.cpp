/*
 * Tallies the triggers a capture let go, by list and by reason, and words the tallies as notes.
 * Until every digital channel has delivered, it is open whether a trigger counts, so Add only
 * keeps it waiting. Settle folds waiting triggers that have grown old into totals, and decides
 * about all of them once the channels have delivered; Finish counts what is still undecided at the
 * end.
 */
#include "kez/recorder/LetGoAccount.h"
#include "kez/recorder/Counting.h"

#include <fmt/format.h>

#include <algorithm>

namespace Zelkor {

using Graph::GraphTime;

namespace {

// Bit j of the mask stands for names[j], so a mask of 5 over A, B, C gives "A and C". Names from
// the 65th on have no bit and are left out, as a shift by 64 or more is undefined.
std::string Names(uint64_t mask, const std::vector<std::string>& names)
{
    std::vector<std::string> named;
    for (size_t j = 0; j < names.size() && j < 64; ++j)
        if ((mask >> j & 1) != 0)
            named.push_back(names[j]);
    return named.empty() ? std::string("a digital channel") : fmt::format("{}", fmt::join(named, " and "));
}

}  // namespace

LetGoAccount::LetGoAccount(size_t lists)
    : mCounts(lists, Counts{}), mBeganBefore(lists, 0), mWaitingCounts(lists, Counts{})
{
}

// One trigger raises the count of every list whose bit is set in mHeldBy, so the sum over the
// lists can exceed the number of triggers. The lacking digital channels are merged by reason, not
// by list.
void LetGoAccount::Count(const Trigger& trigger, std::vector<Counts>& counts, std::array<uint64_t, kWhys>& digital)
{
    const auto why = static_cast<size_t>(trigger.mWhy);
    for (size_t i = 0; i < counts.size() && i < 64; ++i)
        if ((trigger.mHeldBy >> i & 1) != 0)
            ++counts[i][why];
    digital[why] |= trigger.mDigitalLacking;
}

void LetGoAccount::Add(const Trigger& trigger)
{
    if (mAllDelivered)
        Count(trigger, mCounts, mDigital);
    else
        mWaiting.push_back(trigger);
}

void LetGoAccount::Settle(const std::optional<GraphTime>& from, bool allDelivered,
                          const std::optional<GraphTime>& reach, double lagSeconds)
{
    if (mAllDelivered)
        return;
    if (allDelivered)
    {
        // Where every digital channel has data is known now: what lies before it never counted,
        // nor did what was older than the lag allowance when it was let go.
        mAllDelivered = true;
        // The folded triggers kept only their earliest begin, so they are decided together: with
        // an earliest begin of 10 and `from` at 12, all go to mBeganBefore, even one that began at
        // 13. Without `from`, all count.
        if (mWaitingCountedFrom && (!from || !(*mWaitingCountedFrom < *from)))
        {
            for (size_t i = 0; i < mCounts.size(); ++i)
                for (size_t why = 0; why < kWhys; ++why)
                    mCounts[i][why] += mWaitingCounts[i][why];
            for (size_t why = 0; why < kWhys; ++why)
                mDigital[why] |= mWaitingDigital[why];
        }
        else
            for (size_t i = 0; i < mBeganBefore.size(); ++i)
                for (const uint64_t count : mWaitingCounts[i])
                    mBeganBefore[i] += count;
        // Triggers still kept one by one are judged by their own begin; one that begins exactly at
        // `from` counts.
        for (const Trigger& trigger : mWaiting)
        {
            if (!from || !(trigger.mSpan.mBegin < *from))
            {
                Count(trigger, mCounts, mDigital);
                continue;
            }
            for (size_t i = 0; i < mBeganBefore.size() && i < 64; ++i)
                mBeganBefore[i] += trigger.mHeldBy >> i & 1;
        }
        mWaiting.clear();
        // The list isn't filled again, since Add now counts directly, so its memory can be given
        // back.
        mWaiting.shrink_to_fit();
        return;
    }
    if (!reach)
        return;
    // With the newest data at 100 and a lag of 5, a trigger that ended at 94 is folded into the
    // totals and one that ended at 95 stays in the list. Folding keeps the list from growing while
    // a digital channel stays silent.
    const GraphTime recent = *reach - lagSeconds;
    const auto old = std::partition(mWaiting.begin(), mWaiting.end(),
                                    [&](const Trigger& trigger) { return !(trigger.mSpan.mEnd < recent); });
    for (auto trigger = old; trigger != mWaiting.end(); ++trigger)
    {
        Count(*trigger, mWaitingCounts, mWaitingDigital);
        if (!mWaitingCountedFrom || trigger->mSpan.mBegin < *mWaitingCountedFrom)
            mWaitingCountedFrom = trigger->mSpan.mBegin;
    }
    mWaiting.erase(old, mWaiting.end());
}

// Without data from every digital channel there is no begin to judge by, so everything waiting
// counts as let go.
void LetGoAccount::Finish()
{
    if (mAllDelivered)
        return;
    for (const Trigger& trigger : mWaiting)
        Count(trigger, mCounts, mDigital);
    for (size_t i = 0; i < mCounts.size(); ++i)
        for (size_t why = 0; why < kWhys; ++why)
            mCounts[i][why] += mWaitingCounts[i][why];
    for (size_t why = 0; why < kWhys; ++why)
        mDigital[why] |= mWaitingDigital[why];
    mWaiting.clear();
    // Zeroed once added, so that a second call adds nothing.
    mWaitingCounts.assign(mWaitingCounts.size(), Counts{});
    mWaitingDigital = {};
}

uint64_t LetGoAccount::SoFar(size_t list) const
{
    uint64_t count = 0;
    for (size_t why = 0; why < kWhys; ++why)
        count += mCounts.at(list)[why] + mWaitingCounts.at(list)[why];
    for (const Trigger& trigger : mWaiting)
        count += list < 64 ? (trigger.mHeldBy >> list & 1) : 0;
    return count;
}

// Gives one note per reason with a count, in the order of the enum. Only mCounts is read, so
// triggers still waiting appear only after Settle or Finish has moved them there. The digital
// names are those gathered for the reason over all lists.
std::vector<std::string> LetGoAccount::Notes(size_t list, const std::string& analogName,
                                             const std::vector<std::string>& digitalNames) const
{
    const auto since = [&](LostBecause why, uint64_t count) -> std::string {
        const uint64_t digital = mDigital[static_cast<size_t>(why)];
        switch (why)
        {
        case LostBecause::AnalogLacked: return "another analog channel did not hold their triggers whole";
        case LostBecause::AnalogSilent: return "an analog channel had not delivered any data by then";
        case LostBecause::DigitalLacked:
            return fmt::format("the data of {} did not reach them in time", Names(digital, digitalNames));
        case LostBecause::DigitalSilent:
            return fmt::format("{} had not delivered any data by then", Names(digital, digitalNames));
        case LostBecause::DigitalStopped:
            return fmt::format("the data of {} stopped after {}, before the capture could complete",
                               Names(digital, digitalNames), Counting::ItOrThem(count));
        case LostBecause::DigitalBrokeOff:
            return fmt::format("the data of {} broke off after {}, before the capture could complete",
                               Names(digital, digitalNames), Counting::ItOrThem(count));
        // Leaves the switch for the general wording below it.
        case LostBecause::IntakeStopped: break;
        }
        return "the capture ended before every channel held them";
    };
    std::vector<std::string> notes;
    for (size_t why = 0; why < kWhys; ++why)
        if (const uint64_t count = mCounts.at(list)[why]; count > 0)
            notes.push_back(fmt::format("{}: {} {} let go as the capture went on, since {}", analogName,
                                        Counting::CountOf(count, "whole waveform"), Counting::WasOrWere(count),
                                        since(EnumValueAt<LostBecause>(why), count)));
    return notes;
}

}  // namespace Zelkor
