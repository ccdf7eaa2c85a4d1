#include "kez/recorder/testing/CaptureModel.h"

#include <algorithm>
#include <limits>
#include <map>
#include <set>

namespace Zelkor::Testing::CaptureModel {

namespace {

bool IsDigital(const Channel& channel) { return channel.mKind != Kind::Analog; }

// A span continues the last run when it begins where that one ends, or back over it: a stream
// that restarts without skipping anything (in place, or back over what it sent) leaves no gap.
void Add(Runs& runs, const Span& span)
{
    if (span.Empty())
        return;
    if (!runs.empty() && span.mFrom <= runs.back().mTo && runs.back().mFrom <= span.mTo)
        runs.back() = {std::min(runs.back().mFrom, span.mFrom), std::max(runs.back().mTo, span.mTo)};
    else
        runs.push_back(span);
}

}  // namespace

Runs Together(const std::vector<Runs>& lists)
{
    if (lists.empty())
        return {};
    Runs together = lists.front();
    for (size_t i = 1; i < lists.size(); ++i)
    {
        // Both lists are in time order: step through them side by side.
        Runs both;
        auto a = together.begin();
        auto b = lists[i].begin();
        while (a != together.end() && b != lists[i].end())
        {
            if (const Span common{std::max(a->mFrom, b->mFrom), std::min(a->mTo, b->mTo)}; !common.Empty())
                both.push_back(common);
            if (a->mTo < b->mTo)
                ++a;
            else
                ++b;
        }
        together = std::move(both);
    }
    return together;
}

std::optional<Span> HeldStretch(const Runs& runs, int64_t durationUs)
{
    std::optional<Span> longest;
    for (const Span& run : runs)
    {
        if (run.Length() >= durationUs)
            return Span{run.mFrom, run.mFrom + durationUs};
        if (!run.Empty() && (!longest || run.Length() > longest->Length()))
            longest = run;
    }
    return longest;
}

std::vector<Reading> Readings(const Plan& plan)
{
    bool cut = false;
    for (const Batch& batch : plan.mArrivals)
        for (const Delivery& delivery : batch)
            cut = cut || (plan.mChannels[delivery.mChannel].mKind == Kind::Analog && !delivery.Whole());
    const bool cables = std::any_of(plan.mChannels.begin(), plan.mChannels.end(),
                                    [](const Channel& channel) { return channel.mKind == Kind::Cable; });
    std::vector<Reading> readings{Reading{}};
    // Each question that can matter doubles the readings: as they are, and with it answered
    // the other way.
    const auto both = [&](bool matters, auto flip) {
        if (!matters)
            return;
        for (size_t i = 0, count = readings.size(); i < count; ++i)
        {
            Reading other = readings[i];
            flip(other);
            readings.push_back(other);
        }
    };
    // A waveform cut short asks one question of each kind of capture: flipped together, since
    // a plan is of one kind.
    both(cut, [](Reading& r) {
        r.mCutChunksHold = false;
        r.mDeliveredMeansWhole = false;
    });
    both(cables, [](Reading& r) { r.mLagFromFirstSample = false; });
    const bool digital = std::any_of(plan.mChannels.begin(), plan.mChannels.end(), IsDigital);
    both(!plan.mDurationUs && digital, [](Reading& r) { r.mStoppedLetsGoWhatItCovered = false; });
    return readings;
}

namespace {

// What the streams show now, each channel followed as a stream of its own as the recorder follows
// it (StreamLag.h): channels that arrive together, as the oscilloscope's analog channels do, show
// their stream's lag alike, and one that arrives behind the others of its stream, as a cable's
// channel may, shows its own. "The lag allowance follows what the streams show now: twice the largest lag,
// in the data's own time, with which a stream's data arrived behind the newest data of another
// ..., counted while the newest data has gone on no more than twice that lag since ..., and at
// least 0.1 s". Data without a place shows nothing. And whether a channel has stopped: "not having
// moved on within the lag allowance (nor within it since a stream's first data came ...)", that is,
// the newest data has gone on more than the allowance since the channel last moved on (and since a
// channel last delivered its first data), however far behind it ended. Both are judged once a
// message is taken in (Taken), as the recorder judges them. The rules themselves are said here
// again from the README's words, not taken from the recorder's StreamLag: a fault there (a lag
// never forgotten, a floor missed) would otherwise agree with itself.
class Streams
{
public:
    // "twice the largest lag", and a lag counts for twice its length
    static constexpr int64_t kTwice = 2;

    Streams(const Plan& plan, const Reading& reading) : mPlan(plan), mReading(reading) {}

    void Arrived(const Delivery& delivery)
    {
        const size_t stream = delivery.mChannel;
        const int64_t sample = mReading.mLagFromFirstSample ? delivery.mData.mFrom : delivery.mData.mTo;
        // "(a piece of it as long as the piece, since the others' data of that time may come as late ...)"
        int64_t lag = delivery.mData.Length();
        for (const auto& [other, newest] : mNewest)
            if (other != stream)
                lag = std::max(lag, newest - sample);
        const auto [at, first] = mNewest.try_emplace(stream, delivery.mData.mTo);
        if (first || delivery.mData.mTo > at->second)
            mMovedNow.insert(stream);
        at->second = std::max(at->second, delivery.mData.mTo);
        mNewestOfAll = std::max(mNewestOfAll, at->second);
        mBegunNow = mBegunNow || first;
        if (lag > 0)
            mShown.push_back({Newest(), lag});
        KeepTheOscilloscopesLatest(stream, lag);
        // The newest data only goes on: a lag that no longer counts never counts again.
        std::erase_if(mShown, [&](const Shown& shown) { return !Counts(shown); });
        mLargestCounting = 0;
        for (const Shown& shown : mShown)
            mLargestCounting = std::max(mLargestCounting, shown.mLag);
    }
    // After the deliveries of one message: the channels that moved on did so when the newest data
    // had come this far.
    void Taken()
    {
        for (const size_t stream : mMovedNow)
            mMovedAt[stream] = Newest();
        mMovedNow.clear();
        if (mBegunNow)
            mNewestWhenOneBegan = Newest();
        mBegunNow = false;
    }
    // Whether any stream has shown data.
    bool Any() const { return !mNewest.empty(); }
    // The newest data of any stream.
    int64_t Newest() const { return mNewestOfAll; }
    // "twice the largest lag ... and at least 0.1 s"
    int64_t Allowance() const { return std::max(mPlan.mLagFloorUs, BrokenOffAllowance()); }
    // "A cable whose data broke off has delivered before: it is waited for within the lag the
    // streams show, without that floor."
    int64_t BrokenOffAllowance() const { return kTwice * LargestCounting(); }
    // "not having moved on within the lag allowance (nor within it since a stream's first data
    // came ...)": it delivered, the newest data has gone on more than the allowance since it last
    // moved on, and more than the allowance since a channel last delivered its first data.
    bool Stopped(size_t stream) const
    {
        const auto moved = mMovedAt.find(stream);
        if (moved == mMovedAt.end())
            return false;
        const int64_t sinceMoved = Newest() - moved->second;
        const int64_t sinceOneBegan = Newest() - mNewestWhenOneBegan;
        return sinceMoved > Allowance() && sinceOneBegan > Allowance();
    }

private:
    const Plan& mPlan;
    const Reading& mReading;
    struct Shown
    {
        int64_t mAt;  // the newest data when it was shown
        int64_t mLag;
    };
    // "counted while the newest data has gone on no more than twice that lag since"
    bool Counts(const Shown& shown) const { return Newest() - shown.mAt <= kTwice * shown.mLag; }
    // Only an arrival moves the newest data on, so what counts is judged there.
    int64_t LargestCounting() const { return std::max(mLargestCounting, mLargestOfTheOscilloscope); }
    // "a triggered capture's oscilloscope, which sends nothing between its waveforms however far
    // apart the triggers are, keeps the lag its latest waveform arrived with until its next one
    // shows another"
    void KeepTheOscilloscopesLatest(size_t stream, int64_t lag)
    {
        if (mPlan.mDurationUs || mPlan.mChannels[stream].mKind != Kind::Analog)
            return;
        mLatestOfTheOscilloscope[stream] = lag;
        mLargestOfTheOscilloscope = 0;
        for (const auto& [channel, latest] : mLatestOfTheOscilloscope)
            mLargestOfTheOscilloscope = std::max(mLargestOfTheOscilloscope, latest);
    }

    std::map<size_t, int64_t> mNewest;   // by channel
    int64_t mNewestOfAll = 0;            // the largest of them, asked for at every turn
    std::vector<Shown> mShown;           // the lags that still count
    int64_t mLargestCounting = 0;        // the largest of them
    std::map<size_t, int64_t> mMovedAt;  // by channel: the newest data when it last moved on
    int64_t mNewestWhenOneBegan = 0;     // the newest data when a channel last delivered its first data
    // Of the message being taken in: the channels that moved on, and whether one delivered first.
    std::set<size_t> mMovedNow;
    bool mBegunNow = false;
    std::map<size_t, int64_t> mLatestOfTheOscilloscope;  // by analog channel of a triggered capture
    int64_t mLargestOfTheOscilloscope = 0;
};

// --- timed ----------------------------------------------------------------------------------

// What every channel holds and whether it delivered, as the messages come.
struct TimedChannels
{
    explicit TimedChannels(const Plan& plan)
        : mHeld(plan.mChannels.size()), mDigital(plan.mChannels.size()), mDelivered(plan.mChannels.size()),
          mEnd(plan.mChannels.size())
    {
        for (size_t c = 0; c < plan.mChannels.size(); ++c)
            mDigital[c] = IsDigital(plan.mChannels[c]);
    }

    // "the channels that delivered": "(a digital channel whose data ended before the
    // oscilloscope's first waveform counts as one of them [that delivered nothing]: it holds
    // nothing of any span the recording can write)".
    bool Delivered(size_t c) const
    {
        return mDelivered[c] && !(mDigital[c] && mFirstWaveform && mEnd[c] <= *mFirstWaveform);
    }

    std::vector<Runs> mHeld;
    std::vector<bool> mDigital;
    std::vector<bool> mDelivered;
    std::vector<int64_t> mEnd;  // where its placed data ends
    std::optional<int64_t> mFirstWaveform;
};

// "While a timed capture waits it holds that stretch and what could still complete it (the
// latest durationSec and the lag the streams may show; beside a channel that has delivered
// nothing or has stopped only that lag, since such a channel's data begins no earlier once it
// comes), and lets go of what lies between, on every channel", "stopped" "as a triggered capture
// judges it" (Streams::Stopped).
void LetGoBetween(TimedChannels& channels, const Streams& streams, int64_t durationUs)
{
    std::vector<Runs> delivered;
    bool out = false;
    for (size_t c = 0; c < channels.mHeld.size(); ++c)
    {
        if (channels.Delivered(c))
            delivered.push_back(channels.mHeld[c]);
        out = out || !channels.mDelivered[c] || streams.Stopped(c);
    }
    const std::optional<Span> stretch = HeldStretch(Together(delivered), durationUs);
    const Span recent{streams.Newest() - streams.Allowance() - (out ? 0 : durationUs),
                      std::numeric_limits<int64_t>::max()};
    for (Runs& held : channels.mHeld)
    {
        Runs kept;
        for (const Span& run : held)
        {
            // What the stretch keeps of a run and what the recent part keeps of it may meet.
            for (const Span& keep : {stretch.value_or(Span{}), recent})
            {
                const Span part{std::max(run.mFrom, keep.mFrom), std::min(run.mTo, keep.mTo)};
                if (part.Empty())
                    continue;
                if (!kept.empty() && kept.back().mTo >= part.mFrom && part.mTo >= kept.back().mFrom)
                    kept.back() = {std::min(kept.back().mFrom, part.mFrom), std::max(kept.back().mTo, part.mTo)};
                else
                    kept.push_back(part);
            }
        }
        held = std::move(kept);
    }
}

// "a recording that does not complete keeps no more than a complete one would: a timed one
// what a recording without the channels that delivered nothing would have written (...), the
// first durationSec that the channels that delivered hold together without a gap, whole,
// or, where they never held that long, the longest such stretch (the first of equal ones)"
Expected TimedIncomplete(const TimedChannels& channels, int64_t durationUs)
{
    const size_t n = channels.mHeld.size();
    Expected expected;
    expected.mWritten.assign(n, {});
    std::vector<Runs> delivered;
    for (size_t c = 0; c < n; ++c)
        if (channels.Delivered(c))
            delivered.push_back(channels.mHeld[c]);
    if (delivered.empty())
    {
        expected.mRecordedUs = {0};
        return expected;
    }
    const std::optional<Span> stretch = HeldStretch(Together(delivered), durationUs);
    if (!stretch)
    {
        expected.mJudged = false;
        expected.mLoose = "the channels that delivered hold no time together";
        expected.mRecordedUs = {0};
        return expected;
    }
    for (size_t c = 0; c < n; ++c)
        if (channels.Delivered(c))
            expected.mWritten[c] = *stretch;
    // "recordedDurationSec counts only the time all channels hold together (0 when one holds nothing)"
    expected.mRecordedUs = {delivered.size() == n ? stretch->Length() : 0};
    return expected;
}

// What a timed capture must hold after a message, once it let go of what lies between
// (LetGoBetween): what a recording ending now writes; beside a channel that is out, all that the
// channels that delivered hold together from the lag before the newest data (the channel's data
// begins no earlier once it comes);
// otherwise the stretch the channels hold together that still grows, which may yet complete it.
// And it holds nothing wholly before that region, the held stretch and what could still complete
// it, where what could still complete is measured from the channels still delivering: one that
// keeps delivering is waited for however far behind it runs.
Holding TimedHolding(const TimedChannels& channels, const Streams& streams, int64_t durationUs)
{
    const size_t n = channels.mHeld.size();
    Holding holding;
    holding.mNeeded.assign(n, {});
    if (!streams.Any())
        return holding;
    const int64_t allowance = streams.Allowance();
    const int64_t behind = streams.Newest() - allowance;
    const Expected endingNow = TimedIncomplete(channels, durationUs);
    std::optional<int64_t> begin;
    const auto earliest = [&](int64_t t) { begin = std::min(begin.value_or(t), t); };
    if (endingNow.mJudged)
        for (size_t c = 0; c < n; ++c)
            if (!endingNow.mWritten[c].Empty())
            {
                Add(holding.mNeeded[c], endingNow.mWritten[c]);
                earliest(endingNow.mWritten[c].mFrom);
            }
    std::vector<Runs> delivered;
    std::optional<int64_t> frontier;      // the earliest end of the channels that delivered
    std::optional<int64_t> liveFrontier;  // of those still delivering
    bool out = false;
    for (size_t c = 0; c < n; ++c)
    {
        const bool stopped = streams.Stopped(c);
        // One whose data so far ended before the first waveform is still waited for while it moves on.
        if (channels.mDelivered[c] && !stopped)
            liveFrontier = std::min(liveFrontier.value_or(channels.mEnd[c]), channels.mEnd[c]);
        if (!channels.Delivered(c))
        {
            out = true;
            continue;
        }
        delivered.push_back(channels.mHeld[c]);
        frontier = std::min(frontier.value_or(channels.mEnd[c]), channels.mEnd[c]);
        out = out || stopped;
    }
    const int64_t window = liveFrontier.value_or(streams.Newest()) - allowance - durationUs;
    earliest(window);
    const Runs together = Together(delivered);
    const bool grows = !together.empty() && frontier && together.back().mTo == *frontier;
    if (grows)
        earliest(together.back().mFrom);
    std::optional<Span> written;
    for (const Span& span : endingNow.mWritten)
        if (!span.Empty())
            written = span;
    if (endingNow.mJudged && written)
    {
        const Span between{written->mTo, grows ? std::min(window, together.back().mFrom) : window};
        if (!between.Empty())
            holding.mLetGo = between;
    }
    for (size_t c = 0; c < n; ++c)
    {
        if (!channels.Delivered(c))
            continue;
        if (out)
        {
            for (const Span& run : together)
                Add(holding.mNeeded[c], {std::max(run.mFrom, behind), run.mTo});
        }
        else if (grows)
            Add(holding.mNeeded[c], together.back());
    }
    holding.mNothingBefore = begin;
    return holding;
}

Expected Timed(const Plan& plan, const Reading& reading)
{
    const int64_t duration = *plan.mDurationUs;
    const size_t n = plan.mChannels.size();
    TimedChannels channels(plan);
    Streams streams(plan, reading);
    std::vector<Holding> holding;
    for (size_t i = 0; i < plan.mArrivals.size(); ++i)
    {
        for (const Delivery& delivery : plan.mArrivals[i])
        {
            // A packet without a place leaves a gap where it belongs.
            if (delivery.mPlace != Delivery::Place::Placed)
                continue;
            const size_t c = delivery.mChannel;
            streams.Arrived(delivery);
            channels.mDelivered[c] = true;
            channels.mEnd[c] = delivery.mData.mTo;
            if (!channels.mDigital[c] && !channels.mFirstWaveform)
                channels.mFirstWaveform = delivery.mData.mFrom;
            if (plan.mChannels[c].mKind == Kind::Analog && !delivery.Whole() && !reading.mCutChunksHold)
                continue;
            Add(channels.mHeld[c], delivery.mData);
        }
        streams.Taken();
        // "A recording is successful only when every enabled channel, of every kind, holds the
        // whole span asked for without a gap"; "a timed capture ends at its start plus
        // durationSec".
        const Runs together = Together(channels.mHeld);
        if (const std::optional<Span> held = HeldStretch(together, duration); held && held->Length() == duration)
        {
            Expected expected;
            expected.mCompletesAt = i;
            expected.mCompletionMayWait = std::any_of(together.begin(), together.end(), [&](const Span& run) {
                return run.mFrom == held->mFrom && run.Length() == duration;
            });
            expected.mWritten.assign(n, *held);
            expected.mSuccessful = true;
            expected.mRecordedUs = {duration};
            holding.push_back({std::vector<Runs>(n, Runs{*held}), std::nullopt, std::nullopt});
            expected.mHolding = std::move(holding);
            return expected;
        }
        LetGoBetween(channels, streams, duration);
        holding.push_back(TimedHolding(channels, streams, duration));
    }
    Expected expected = TimedIncomplete(channels, duration);
    expected.mHolding = std::move(holding);
    return expected;
}

// --- triggered ------------------------------------------------------------------------------

struct Trigger
{
    Span mSpan;
    std::vector<bool> mWhole;  // by channel: an analog channel's waveform came whole
    bool mReleased = false;
    // Every channel holds it; then the run of each digital channel that covers it, by index.
    bool mCommon = false;
    std::vector<size_t> mRuns;
};

struct TriggeredChannel
{
    Runs mRuns;  // a digital channel's placed data
    bool mAnyChunk = false;
    bool mAnyWhole = false;
    // A digital channel whose data broke off, and how far the packets without a place have
    // carried its stream since.
    bool mBrokenOff = false;
    int64_t mPassedTo = 0;
    size_t mLatestWaveform = 0;  // an analog channel's latest waveform that brought a chunk, +1
};

class TriggeredCapture
{
public:
    TriggeredCapture(const Plan& plan, const Reading& reading)
        : mPlan(plan), mReading(reading), mStreams(plan, reading), mChannels(plan.mChannels.size())
    {
    }

    void Take(const Batch& batch)
    {
        bool waveform = false;  // every analog channel's waveform of one trigger comes in one batch
        for (const Delivery& delivery : batch)
        {
            TriggeredChannel& channel = mChannels[delivery.mChannel];
            if (!IsDigital(mPlan.mChannels[delivery.mChannel]))
            {
                if (!waveform)
                {
                    Trigger trigger;
                    trigger.mSpan = {delivery.mData.mFrom, delivery.mWaveformEnd};
                    trigger.mWhole.assign(mChannels.size(), false);
                    // "a whole waveform that comes after the capture let go of the time it begins
                    // in ... is let go too, never counted"
                    trigger.mReleased = mLetGoBefore && trigger.mSpan.mFrom < *mLetGoBefore;
                    mTriggers.push_back(std::move(trigger));
                }
                waveform = true;
                mTriggers.back().mWhole[delivery.mChannel] = delivery.Whole();
                channel.mAnyChunk = true;
                channel.mAnyWhole = channel.mAnyWhole || delivery.Whole();
                channel.mLatestWaveform = mTriggers.size();
                mLatestAnalogEnd = std::max(mLatestAnalogEnd.value_or(delivery.mData.mTo), delivery.mData.mTo);
                mStreams.Arrived(delivery);
                continue;
            }
            switch (delivery.mPlace)
            {
            case Delivery::Place::Placed:
                Add(channel.mRuns, delivery.mData);
                channel.mBrokenOff = false;
                mStreams.Arrived(delivery);
                break;
            case Delivery::Place::Undecodable:
                channel.mBrokenOff = true;
                channel.mPassedTo = channel.mRuns.empty() ? delivery.mData.mFrom : channel.mRuns.back().mTo;
                break;
            case Delivery::Place::Unplaced: channel.mPassedTo += delivery.mData.Length(); break;
            }
        }
        mStreams.Taken();
        LetGo();
        // "While a triggered capture waits for a trigger, before its first one or after those it
        // could not keep, it holds of the time behind the newest data only what a waveform still
        // to come could span: its pre- and post-trigger samples and the lag allowance." (A
        // trigger no analog channel holds whole holds nothing; the piece of a waveform that came
        // last can no longer count.)
        const bool holding = std::any_of(mTriggers.begin(), mTriggers.end(), [](const Trigger& trigger) {
            return !trigger.mReleased &&
                   std::find(trigger.mWhole.begin(), trigger.mWhole.end(), true) != trigger.mWhole.end();
        });
        if (!holding && mStreams.Any())
        {
            int64_t point = mStreams.Newest() - mStreams.Allowance() - mPlan.mWaveformHoldUs;
            if (mLatestAnalogEnd)
                point = std::max(point, *mLatestAnalogEnd);
            mLetGoBefore = std::max(mLetGoBefore.value_or(point), point);
        }
    }

    // "minWaveforms whole waveforms of a triggered one, on triggers that every analog channel
    // holds", which every digital channel covers "from the first kept trigger's waveform to
    // the last one's end": the first minWaveforms of the triggers every channel holds that
    // every digital channel covers with one run.
    std::vector<Span> Completing() const
    {
        std::vector<Span> group;
        const std::vector<size_t>* groupRuns = nullptr;
        for (const Trigger& trigger : mTriggers)
        {
            if (trigger.mReleased || !trigger.mCommon)
                continue;
            if (!groupRuns || trigger.mRuns != *groupRuns)
                group.clear();
            groupRuns = &trigger.mRuns;
            group.push_back(trigger.mSpan);
            if (group.size() == static_cast<size_t>(mPlan.mMinWaveforms))
                return group;
        }
        return {};
    }

    Expected Complete(size_t at, const std::vector<Span>& kept) const
    {
        Expected expected;
        expected.mCompletesAt = at;
        expected.mTriggers = kept;
        expected.mWritten.assign(mChannels.size(), {kept.front().mFrom, kept.back().mTo});
        expected.mSuccessful = true;
        expected.mRecordedUs = {kept.back().mTo - kept.front().mFrom, Sum(kept)};
        return expected;
    }

    // "a triggered one the latest minWaveforms triggers the channels that delivered hold
    // together and the digital channels cover"; "A triggered capture that keeps no trigger ...
    // writes every file with nothing in it".
    Expected Incomplete() const
    {
        Expected expected;
        expected.mWritten.assign(mChannels.size(), {});
        expected.mRecordedUs = {0};
        if (mTriggers.empty())
        {
            expected.mNoWaveform = true;
            return expected;
        }
        std::vector<bool> delivered(mChannels.size());
        for (size_t c = 0; c < mChannels.size(); ++c)
        {
            const TriggeredChannel& channel = mChannels[c];
            delivered[c] = IsDigital(mPlan.mChannels[c])
                               ? !channel.mRuns.empty()
                               : (mReading.mDeliveredMeansWhole ? channel.mAnyWhole : channel.mAnyChunk);
            // Where a channel stopped, "one found stopped also lets go the triggers it covered
            // before" and "keeps ... the latest minWaveforms triggers the channels that
            // delivered hold together" say two things.
            if (delivered[c] && IsDigital(mPlan.mChannels[c]) &&
                (channel.mBrokenOff || channel.mRuns.size() > 1 || mStreams.Stopped(c)))
            {
                expected.mJudged = false;
                expected.mLoose = "a digital channel that delivered stopped, broke off or has a gap";
            }
        }
        std::vector<Span> kept;
        for (size_t t = 0; t < mTriggers.size(); ++t)
            if (!mTriggers[t].mReleased && HeldByAll(t, [&](size_t c) { return delivered[c]; }))
                kept.push_back(mTriggers[t].mSpan);
        if (kept.size() > static_cast<size_t>(mPlan.mMinWaveforms))
            kept.erase(kept.begin(), kept.end() - mPlan.mMinWaveforms);
        if (kept.empty())
            return expected;
        expected.mTriggers = kept;
        bool everyChannel = true;
        for (size_t c = 0; c < mChannels.size(); ++c)
        {
            if (delivered[c])
                expected.mWritten[c] = {kept.front().mFrom, kept.back().mTo};
            everyChannel = everyChannel && delivered[c];
        }
        if (everyChannel)
            expected.mRecordedUs = {kept.back().mTo - kept.front().mFrom, Sum(kept)};
        return expected;
    }

    // What the capture must hold now: what a recording ending now writes (an analog channel each
    // waveform whole, a digital one from the first to the last one's end) and every trigger not let
    // go that every channel holds, which may yet complete it. And nothing wholly before the first
    // trigger not let go, nor before what a waveform still to come could span.
    Holding HoldingNow() const
    {
        const size_t n = mChannels.size();
        Holding holding;
        holding.mNeeded.assign(n, {});
        const auto need = [&](size_t c, const std::vector<Span>& spans) {
            if (spans.empty())
                return;
            if (!IsDigital(mPlan.mChannels[c]))
                for (const Span& span : spans)
                    Add(holding.mNeeded[c], span);
            else
                Add(holding.mNeeded[c], {spans.front().mFrom, spans.back().mTo});
        };
        if (const Expected endingNow = Incomplete(); endingNow.mJudged)
            for (size_t c = 0; c < n; ++c)
                if (!endingNow.mWritten[c].Empty())
                    need(c, endingNow.mTriggers);
        std::optional<int64_t> begin;
        for (const Trigger& trigger : mTriggers)
        {
            if (trigger.mReleased)
                continue;
            begin = std::min(begin.value_or(trigger.mSpan.mFrom), trigger.mSpan.mFrom);
            if (trigger.mCommon && MayStillJoin(trigger))
                for (size_t c = 0; c < n; ++c)
                    need(c, {trigger.mSpan});
        }
        if (mStreams.Any())
        {
            const int64_t toCome = mStreams.Newest() - mStreams.Allowance() - mPlan.mWaveformHoldUs;
            begin = std::min(begin.value_or(toCome), toCome);
        }
        holding.mNothingBefore = begin;
        return holding;
    }

private:
    // A trigger every channel holds may still be among those that complete the capture: every
    // digital channel covers it with its latest run and goes on from there (a group that
    // completes is covered by one run of each).
    bool MayStillJoin(const Trigger& trigger) const
    {
        size_t digital = 0;
        for (size_t c = 0; c < mChannels.size(); ++c)
        {
            if (!IsDigital(mPlan.mChannels[c]))
                continue;
            const TriggeredChannel& channel = mChannels[c];
            if (channel.mBrokenOff || digital >= trigger.mRuns.size() ||
                trigger.mRuns[digital] + 1 != channel.mRuns.size())
                return false;
            ++digital;
        }
        return true;
    }

    static int64_t Sum(const std::vector<Span>& spans)
    {
        int64_t sum = 0;
        for (const Span& span : spans)
            sum += span.Length();
        return sum;
    }

    bool Holds(size_t c, const Trigger& trigger) const
    {
        if (!IsDigital(mPlan.mChannels[c]))
            return trigger.mWhole[c];
        return std::any_of(mChannels[c].mRuns.begin(), mChannels[c].mRuns.end(),
                           [&](const Span& run) { return run.Contains(trigger.mSpan); });
    }

    template <class Counted>
    bool HeldByAll(size_t t, Counted counted) const
    {
        for (size_t c = 0; c < mChannels.size(); ++c)
            if (counted(c) && !Holds(c, mTriggers[t]))
                return false;
        return true;
    }

    // The run with which each digital channel covers `span`, by its index.
    std::vector<size_t> CoveringRuns(const Span& span) const
    {
        std::vector<size_t> runs;
        for (size_t c = 0; c < mChannels.size(); ++c)
        {
            if (!IsDigital(mPlan.mChannels[c]))
                continue;
            const Runs& own = mChannels[c].mRuns;
            for (size_t r = 0; r < own.size(); ++r)
                if (own[r].Contains(span))
                    runs.push_back(r);
        }
        return runs;
    }

    // "A channel of any kind ... can no longer hold a trigger once its own data has come past
    // it (an analog channel that delivered also once the trigger ends more than the lag
    // allowance before the newest data of any stream ...; a digital channel whose data broke
    // off also once the packets it still sends, without a place, have carried its stream past
    // the trigger's begin)".
    bool CanNoLongerHold(size_t c, size_t t) const
    {
        const TriggeredChannel& channel = mChannels[c];
        const Span& span = mTriggers[t].mSpan;
        if (!IsDigital(mPlan.mChannels[c]))
            return channel.mLatestWaveform > t + 1 || span.mTo < mStreams.Newest() - mStreams.Allowance();
        if (channel.mBrokenOff)
            return channel.mPassedTo > span.mFrom;
        return !channel.mRuns.empty() && channel.mRuns.back().mFrom > span.mFrom;
    }

    // "or once it lacks the trigger beyond one bound: some analog channel holds more than
    // minWaveforms whole waveforms after it ... and, for a digital channel, the channel is no
    // longer waited for: it has stopped, not having moved on within the lag allowance, and,
    // unless it delivered and its data did not break off (one found stopped covers nothing after
    // its data), the trigger also ends more than the lag allowance before the newest data of any
    // stream." Stopped as Streams::Stopped judges it; one that has delivered nothing, or whose data
    // broke off, lacks it beyond the bound once the trigger ends so.
    bool LacksBeyondTheBound(size_t c, size_t t, int64_t wholeAfter) const
    {
        if (wholeAfter <= mPlan.mMinWaveforms)
            return false;
        if (!IsDigital(mPlan.mChannels[c]))
            return true;
        const TriggeredChannel& channel = mChannels[c];
        if (!channel.mRuns.empty() && !channel.mBrokenOff)
            return mStreams.Stopped(c);
        const int64_t allowance = channel.mBrokenOff ? mStreams.BrokenOffAllowance() : mStreams.Allowance();
        return mTriggers[t].mSpan.mTo < mStreams.Newest() - allowance;
    }

    // "While a capture runs, data that can no longer be part of the result ... is released":
    // a trigger some channel can no longer hold goes, on every channel. Newest first, so that
    // what an older trigger counts after it is what is still held.
    // The triggers before mOldestLive are let go or held by every channel: nothing is decided
    // of them, and none is counted before them.
    void LetGo()
    {
        std::vector<int64_t> wholeAfter(mChannels.size(), 0);
        for (size_t t = mTriggers.size(); t-- > mOldestLive;)
        {
            Trigger& trigger = mTriggers[t];
            if (trigger.mReleased)
                continue;
            if (!trigger.mCommon && HeldByAll(t, [](size_t) { return true; }))
            {
                trigger.mCommon = true;
                trigger.mRuns = CoveringRuns(trigger.mSpan);
            }
            const int64_t after = *std::max_element(wholeAfter.begin(), wholeAfter.end());
            for (size_t c = 0; c < mChannels.size() && !trigger.mReleased; ++c)
            {
                if (Holds(c, trigger))
                    continue;
                const bool beyond = LacksBeyondTheBound(c, t, after);
                if (!beyond && !CanNoLongerHold(c, t))
                    continue;
                trigger.mReleased = true;
                // "one found stopped also lets go the triggers it covered before, which no later
                // one could join across its gap"
                if (mReading.mStoppedLetsGoWhatItCovered && beyond && IsDigital(mPlan.mChannels[c]) &&
                    !mChannels[c].mRuns.empty())
                    for (size_t before = 0; before < t; ++before)
                        if (Holds(c, mTriggers[before]))
                            mTriggers[before].mReleased = true;
            }
            if (!trigger.mReleased)
                for (size_t c = 0; c < mChannels.size(); ++c)
                    wholeAfter[c] += trigger.mWhole[c] ? 1 : 0;
        }
        while (mOldestLive < mTriggers.size() && (mTriggers[mOldestLive].mReleased || mTriggers[mOldestLive].mCommon))
            ++mOldestLive;
    }

    const Plan& mPlan;
    const Reading& mReading;
    Streams mStreams;
    std::vector<TriggeredChannel> mChannels;
    std::vector<Trigger> mTriggers;
    size_t mOldestLive = 0;
    // Where the time the capture let go of ends, and the end of the latest analog data.
    std::optional<int64_t> mLetGoBefore;
    std::optional<int64_t> mLatestAnalogEnd;
};

Expected Triggered(const Plan& plan, const Reading& reading)
{
    TriggeredCapture capture(plan, reading);
    std::vector<Holding> holding;
    for (size_t i = 0; i < plan.mArrivals.size(); ++i)
    {
        capture.Take(plan.mArrivals[i]);
        if (const std::vector<Span> kept = capture.Completing(); !kept.empty())
        {
            Expected expected = capture.Complete(i, kept);
            Holding last;
            for (size_t c = 0; c < plan.mChannels.size(); ++c)
                last.mNeeded.push_back(IsDigital(plan.mChannels[c]) ? Runs{expected.mWritten[c]} : Runs(kept));
            holding.push_back(std::move(last));
            expected.mHolding = std::move(holding);
            return expected;
        }
        holding.push_back(capture.HoldingNow());
    }
    Expected expected = capture.Incomplete();
    expected.mHolding = std::move(holding);
    return expected;
}

}  // namespace

Expected Model(const Plan& plan, const Reading& reading)
{
    return plan.mDurationUs ? Timed(plan, reading) : Triggered(plan, reading);
}

}  // namespace Zelkor::Testing::CaptureModel
