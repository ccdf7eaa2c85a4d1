#include "kez/recorder/testing/CapturePlans.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <random>
#include <tuple>

namespace Zelkor::Testing::CaptureModel {

namespace {

constexpr int64_t kGridUs = 100;  // a waveform chunk: 100 samples at 1 MHz
constexpr int64_t kNever = std::numeric_limits<int64_t>::max() / 4;

// The engine's own output only: the distributions of the standard library differ between
// implementations, and a seed must make the same plan everywhere.
class Draw
{
public:
    explicit Draw(uint64_t seed) : mEngine(seed) {}
    int64_t Below(int64_t n) { return n <= 1 ? 0 : static_cast<int64_t>(mEngine() % static_cast<uint64_t>(n)); }
    bool Percent(int64_t p) { return Below(100) < p; }
    template <class T>
    T OneOf(const std::vector<T>& values)
    {
        return values[static_cast<size_t>(Below(static_cast<int64_t>(values.size())))];
    }
    // A time on the grid in [from, to).
    int64_t Between(int64_t from, int64_t to) { return from + kGridUs * Below((to - from) / kGridUs); }

private:
    std::mt19937_64 mEngine;
};

int64_t UpToGrid(int64_t us) { return (us + kGridUs - 1) / kGridUs * kGridUs; }

// One of `values` that keeps `span / value` at most `most` (drawn), else the largest one.
int64_t AnyFitting(const std::vector<int64_t>& values, int64_t span, int64_t most, Draw& draw)
{
    std::vector<int64_t> fitting;
    for (const int64_t value : values)
        if (span / value <= most)
            fitting.push_back(value);
    return fitting.empty() ? values.back() : draw.OneOf(fitting);
}

// Half the cables keep pace; the others lag up to 1.5 s, seldom more than 0.3 s beside a timed
// capture, whose waveforms fill all the time the lag adds.
int64_t DrawLag(Draw& draw, bool timed)
{
    const int64_t kind = draw.Below(100);
    if (kind < 50)
        return 0;
    if (kind < 75)
        return draw.Between(kGridUs, 50'000);
    if (kind < (timed ? 96 : 90))
        return draw.Between(50'000, 300'000);
    return draw.Between(300'000, 1'500'000);
}

// Restarts that skip nothing, drawn apart from the rest of the plan so that a seed makes the plan
// it made before streams could restart so: a fifth of the digital channels that deliver restart
// once to three times, half of them in place, half 1 to 510 µs back over what they sent (in place
// too unless `backOver`). Each lies where the stream sent placed data since its first and through
// the time it goes back over, so that the restart is all that happens there.
void DrawRestartsInPlace(Scenario& s, bool backOver)
{
    Draw draw(s.mSeed ^ 0x2e57'a27'1aceULL);
    for (DigitalScenario& digital : s.mDigital)
    {
        if (digital.mSilent || !draw.Percent(20))
            continue;
        const int64_t packets = std::max<int64_t>(1, (s.mEndUs - digital.mFromUs) / s.mPacketUs);
        for (int64_t count = 1 + draw.Below(3); count > 0; --count)
        {
            DigitalScenario::Restart restart;
            restart.mAtUs = digital.mFromUs + s.mPacketUs * (1 + draw.Below(packets));
            restart.mBackUs = draw.Percent(50) ? 0 : 1 + draw.Below(510);
            if (!backOver)
                restart.mBackUs = 0;
            const int64_t from = restart.mAtUs - restart.mBackUs;
            bool placed = from >= digital.mFromUs && restart.mAtUs < digital.mStopUs.value_or(kNever);
            for (const DigitalScenario::Break& at : digital.mBreaks)
                placed =
                    placed && (restart.mAtUs < at.mAtUs || (restart.mAtUs > at.mRestartUs && from >= at.mRestartUs));
            const bool again = std::any_of(digital.mRestarts.begin(), digital.mRestarts.end(),
                                           [&](const auto& other) { return other.mAtUs == restart.mAtUs; });
            if (placed && !again)
                digital.mRestarts.push_back(restart);
        }
        std::sort(digital.mRestarts.begin(), digital.mRestarts.end(),
                  [](const auto& a, const auto& b) { return a.mAtUs < b.mAtUs; });
    }
}

// The packet of [from, from + packet) where a restart lies carries its data from there.
void RestartInPlace(const DigitalScenario& digital, int64_t from, Delivery& delivery)
{
    for (const DigitalScenario::Restart& restart : digital.mRestarts)
        if (restart.mAtUs == from && delivery.mPlace == Delivery::Place::Placed && !delivery.mData.Empty())
        {
            delivery.mData.mFrom -= restart.mBackUs;
            delivery.mRestart = true;
        }
}

struct Arrival
{
    int64_t mAtUs;
    int mOrder;  // a digital packet before a waveform that arrives with it
    size_t mChannel;
    Batch mBatch;
};

}  // namespace

std::string MsText(int64_t us)
{
    return us >= kNever ? std::string("never") : fmt::format("{:g} ms", static_cast<double>(us) / 1000.0);
}

std::string NameOf(const Channel& channel)
{
    switch (channel.mKind)
    {
    case Kind::Cable: return fmt::format("LA {}.{}", channel.mPort, channel.mNumber);
    case Kind::Derived: return fmt::format("derived {}", channel.mNumber);
    case Kind::Analog: break;
    }
    return fmt::format("analog {}", channel.mNumber);
}

namespace {

// Now and then, beside an oscilloscope that lags steadily by more than half the floor of the lag
// allowance, triggers further apart than twice its lag: between two of them it sends nothing for
// longer than a lag shown once counts, and its waveforms are held all the same once its lag has
// shown. Drawn from the oscilloscope's own draw, so that no other plan changes.
void SparseBesideASteadilyLaggingScope(Scenario& s, Draw& late)
{
    if (s.mScopeLagUs < 50'000 || s.mScopeFallsBehindPercent > 0 || !late.Percent(50))
        return;
    s.mPaceUs = UpToGrid(2 * s.mScopeLagUs + late.Between(kGridUs, s.mScopeLagUs));
}

}  // namespace

Scenario RandomScenario(uint64_t seed, bool scopeMayLag, Restarts restarts)
{
    Draw draw(seed);
    Scenario s;
    s.mSeed = seed;
    // Drawn apart, so that a plan whose oscilloscope keeps pace is the one the seed made before it
    // could lag: a quarter of the plans, a third of those falling further behind.
    Draw late(seed ^ 0x1a7e'5c0e'0fULL);
    if (scopeMayLag && late.Percent(25))
    {
        const int64_t kind = late.Below(100);
        s.mScopeLagUs = kind < 40   ? late.Between(kGridUs, 50'000)
                        : kind < 85 ? late.Between(50'000, 300'000)
                                    : late.Between(300'000, 1'500'000);
        if (late.Percent(33))
            s.mScopeFallsBehindPercent = late.OneOf<int64_t>({10, 30, 100});
    }
    const bool timed = draw.Percent(50);
    if (timed)
        s.mDurationUs = draw.Between(2'000, 40'000);
    else
        s.mMinWaveforms = static_cast<int32_t>(1 + draw.Below(3));

    std::vector<int32_t> numbers{0, 1, 2, 3};
    for (int64_t count = 1 + draw.Below(3); count > 0; --count)
    {
        const auto at = numbers.begin() + draw.Below(static_cast<int64_t>(numbers.size()));
        s.mAnalog.push_back(*at);
        numbers.erase(at);
    }
    std::sort(s.mAnalog.begin(), s.mAnalog.end());
    s.mCutPercent = static_cast<int32_t>(draw.OneOf<int64_t>({0, 0, 2, 10, 30}));

    const auto add = [&](Channel channel) {
        DigitalScenario digital;
        digital.mChannel = channel;
        s.mDigital.push_back(digital);
    };
    if (draw.Percent(30))
        add(Channel{Kind::Derived, 0, static_cast<int32_t>(draw.Below(2))});
    std::vector<int32_t> ports{0, 1, 2, 3, 4};
    for (int64_t count = draw.Below(3); count > 0; --count)
    {
        const auto at = ports.begin() + draw.Below(static_cast<int64_t>(ports.size()));
        add(Channel{Kind::Cable, *at, static_cast<int32_t>(draw.Below(2))});
        ports.erase(at);
    }
    int64_t maxLag = 0;
    for (DigitalScenario& digital : s.mDigital)
    {
        digital.mSilent = draw.Percent(8);
        digital.mLate = !digital.mSilent && draw.Percent(15);
        if (digital.mChannel.mKind == Kind::Cable)
            digital.mLagUs = DrawLag(draw, timed);
        if (!digital.mSilent)
            maxLag = std::max(maxLag, digital.mLagUs);
    }

    // Small enough that a plan runs in milliseconds: a few hundred waveforms and a thousand
    // packets at most. The oscilloscope behind adds its lag to what the plan spans.
    maxLag = std::max(maxLag, s.mScopeLagUs);
    int64_t span = 0;
    if (timed)
    {
        s.mWaveformUs = AnyFitting({200, 500, 1000, 2000}, *s.mDurationUs + maxLag, 600, draw);
        span = *s.mDurationUs + maxLag;
    }
    else
    {
        s.mPaceUs = AnyFitting({300, 1000, 2000, 5000, 20'000, 50'000}, maxLag, 250, draw);
        SparseBesideASteadilyLaggingScope(s, late);
        span = (s.mMinWaveforms + 2) * s.mPaceUs + maxLag;
    }
    s.mPacketUs = AnyFitting({200, 500, 1000, 2000, 5000}, span, 800, draw);

    // The oscilloscope starts once every cable that delivers from the start has.
    for (const DigitalScenario& digital : s.mDigital)
        if (digital.mChannel.mKind == Kind::Cable && !digital.mSilent && !digital.mLate)
            s.mScopeFromUs = std::max(s.mScopeFromUs, UpToGrid(s.mPacketUs + digital.mLagUs));
    s.mScopeFromUs += kGridUs * draw.Below(5);
    if (!timed)
    {
        if (draw.Percent(8))
            s.mPaceUs = 0;
        s.mFirstTriggerUs = s.mScopeFromUs + draw.Between(0, std::max<int64_t>(s.mPaceUs, kGridUs));
    }
    const int64_t extra = timed ? *s.mDurationUs : 3 * std::max<int64_t>(s.mPaceUs, 1000);
    s.mEndUs = draw.Percent(75) ? s.mScopeFromUs + span + s.mPacketUs + s.mWaveformUs + draw.Between(0, extra)
                                : s.mScopeFromUs + draw.Between(kGridUs, span);
    // An oscilloscope falling behind still brings what the plan spans.
    if (s.mScopeFallsBehindPercent > 0)
        s.mEndUs += s.mScopeFallsBehindPercent * (s.mEndUs - s.mScopeFromUs) / 100;

    for (DigitalScenario& digital : s.mDigital)
    {
        if (digital.mChannel.mKind == Kind::Derived || digital.mLate)
            digital.mFromUs = s.mScopeFromUs;
        if (digital.mLate)
            digital.mFromUs += draw.Between(kGridUs, timed ? *s.mDurationUs : 3 * std::max<int64_t>(s.mPaceUs, 1000));
        if (digital.mSilent)
            continue;
        const int64_t packets = std::max<int64_t>(1, (s.mEndUs - digital.mFromUs) / s.mPacketUs);
        if (draw.Percent(12))
            digital.mStopUs = digital.mFromUs + s.mPacketUs * draw.Below(packets);
        if (draw.Percent(25))
            for (int64_t count = 1 + draw.Below(2); count > 0; --count)
            {
                DigitalScenario::Break at;
                at.mAtUs = digital.mFromUs + s.mPacketUs * (1 + draw.Below(packets));
                at.mUndecodable = draw.Percent(60);
                at.mRestartUs = draw.Percent(15) ? kNever : at.mAtUs + s.mPacketUs * (1 + draw.Below(30));
                digital.mBreaks.push_back(at);
            }
        std::sort(digital.mBreaks.begin(), digital.mBreaks.end(),
                  [](const auto& a, const auto& b) { return a.mAtUs < b.mAtUs; });
        // A break inside another is none.
        for (size_t i = 1; i < digital.mBreaks.size(); ++i)
            if (digital.mBreaks[i].mAtUs < digital.mBreaks[i - 1].mRestartUs)
                digital.mBreaks.erase(digital.mBreaks.begin() + static_cast<std::ptrdiff_t>(i--));
    }
    if (restarts != Restarts::None)
        DrawRestartsInPlace(s, restarts == Restarts::InPlaceOrBackOver);
    return s;
}

Plan PlanOf(const Scenario& s)
{
    Plan plan;
    plan.mDurationUs = s.mDurationUs;
    plan.mMinWaveforms = s.mMinWaveforms;
    std::vector<Arrival> arrivals;

    for (const DigitalScenario& digital : s.mDigital)
    {
        const size_t c = plan.mChannels.size();
        plan.mChannels.push_back(digital.mChannel);
        if (digital.mSilent)
            continue;
        for (int64_t from = digital.mFromUs; from < digital.mStopUs.value_or(kNever); from += s.mPacketUs)
        {
            const int64_t lag =
                digital.mChannel.mKind == Kind::Derived ? s.ScopeLagAt(from + s.mPacketUs) : digital.mLagUs;
            const int64_t arrives = from + s.mPacketUs + lag;
            if (arrives > s.mEndUs)
                break;
            Delivery delivery{c, {from, from + s.mPacketUs}};
            for (const DigitalScenario::Break& at : digital.mBreaks)
            {
                if (from >= at.mAtUs && from < at.mRestartUs)
                    delivery.mPlace = !at.mUndecodable   ? Delivery::Place::Placed
                                      : from == at.mAtUs ? Delivery::Place::Undecodable
                                                         : Delivery::Place::Unplaced;
                if (!at.mUndecodable && from >= at.mAtUs && from < at.mRestartUs)
                    delivery.mData = {};  // silence: nothing is sent
            }
            RestartInPlace(digital, from, delivery);
            if (!delivery.mData.Empty())
                arrivals.push_back({arrives, 0, c, {delivery}});
        }
    }

    const size_t firstAnalog = plan.mChannels.size();
    for (const int32_t number : s.mAnalog)
        plan.mChannels.push_back(Channel{Kind::Analog, 0, number});
    Draw cuts(s.mSeed ^ 0x5eed'0f'c075ULL);
    const bool timed = s.mDurationUs.has_value();
    if (timed || s.mPaceUs > 0)
        for (int64_t from = timed ? s.mScopeFromUs : s.mFirstTriggerUs;; from += timed ? s.mWaveformUs : s.mPaceUs)
        {
            const int64_t end = from + s.mWaveformUs;
            if (end + s.ScopeLagAt(end) > s.mEndUs)
                break;
            Batch waveform;
            for (size_t c = firstAnalog; c < plan.mChannels.size(); ++c)
            {
                Delivery delivery{c, {from, end}};
                delivery.mWaveformEnd = end;
                if (cuts.Percent(s.mCutPercent))
                    delivery.mData.mTo = from + kGridUs * (1 + cuts.Below(s.mWaveformUs / kGridUs - 1));
                waveform.push_back(delivery);
            }
            arrivals.push_back({end + s.ScopeLagAt(end), 1, firstAnalog, waveform});
        }

    std::stable_sort(arrivals.begin(), arrivals.end(), [](const Arrival& a, const Arrival& b) {
        return std::tie(a.mAtUs, a.mOrder, a.mChannel) < std::tie(b.mAtUs, b.mOrder, b.mChannel);
    });
    for (Arrival& arrival : arrivals)
        plan.mArrivals.push_back(std::move(arrival.mBatch));
    return plan;
}

std::string Describe(const Scenario& s)
{
    std::string text = fmt::format("seed {}: ", s.mSeed);
    if (s.mDurationUs)
        text += fmt::format("timed {}, waveforms of {}", MsText(*s.mDurationUs), MsText(s.mWaveformUs));
    else if (s.mPaceUs == 0)
        text += fmt::format("triggered, minWaveforms {}, a trigger that never fires", s.mMinWaveforms);
    else
        text += fmt::format("triggered, minWaveforms {}, a trigger every {} from {}", s.mMinWaveforms,
                            MsText(s.mPaceUs), MsText(s.mFirstTriggerUs));
    text += "; analog";
    for (const int32_t number : s.mAnalog)
        text += fmt::format(" {}", number);
    if (s.mCutPercent > 0)
        text += fmt::format(" ({}% of waveforms cut short)", s.mCutPercent);
    for (const DigitalScenario& d : s.mDigital)
    {
        text += "; " + NameOf(d.mChannel);
        if (d.mSilent)
        {
            text += " silent";
            continue;
        }
        text += d.mLate ? fmt::format(" late, from {}", MsText(d.mFromUs)) : fmt::format(" from {}", MsText(d.mFromUs));
        if (d.mLagUs > 0)
            text += fmt::format(", {} behind", MsText(d.mLagUs));
        if (d.mStopUs)
            text += fmt::format(", stops at {}", MsText(*d.mStopUs));
        for (const DigitalScenario::Break& at : d.mBreaks)
            text += fmt::format(", {} at {} (again from {})", at.mUndecodable ? "breaks off" : "a gap",
                                MsText(at.mAtUs), MsText(at.mRestartUs));
        for (const DigitalScenario::Restart& restart : d.mRestarts)
            text += restart.mBackUs == 0
                        ? fmt::format(", restarts in place at {}", MsText(restart.mAtUs))
                        : fmt::format(", restarts at {} from {} back", MsText(restart.mAtUs), MsText(restart.mBackUs));
    }
    text += fmt::format("; packets of {}; oscilloscope from {}", MsText(s.mPacketUs), MsText(s.mScopeFromUs));
    if (s.mScopeLagUs > 0)
        text += fmt::format(", {} behind", MsText(s.mScopeLagUs));
    if (s.mScopeFallsBehindPercent > 0)
        text += fmt::format(" and falling {}% behind", s.mScopeFallsBehindPercent);
    text += fmt::format("; until {}", MsText(s.mEndUs));
    return text;
}

std::string DescribeDeliveries(const Plan& plan)
{
    // A restart back over what the stream sent goes on with the run.
    const auto extend = [](Runs& runs, const Span& span) {
        if (!runs.empty() && span.mFrom <= runs.back().mTo && runs.back().mFrom <= span.mFrom)
            runs.back().mTo = std::max(runs.back().mTo, span.mTo);
        else
            runs.push_back(span);
    };
    // The first runs and the last, and how many lie between.
    const auto list = [](const Runs& runs) {
        std::string text;
        for (size_t r = 0; r < runs.size(); ++r)
            if (r < 4 || r + 2 >= runs.size())
                text += fmt::format(" {}-{}", MsText(runs[r].mFrom), MsText(runs[r].mTo));
            else if (r == 4)
                text += fmt::format(" ({} more)", runs.size() - 6);
        return text.empty() ? std::string(" none") : text;
    };
    std::string text;
    for (size_t c = 0; c < plan.mChannels.size(); ++c)
    {
        Runs runs;
        Runs unplaced;
        std::vector<std::string> events;
        for (const Batch& batch : plan.mArrivals)
            for (const Delivery& d : batch)
            {
                if (d.mChannel != c)
                    continue;
                if (d.mPlace == Delivery::Place::Undecodable)
                    events.push_back(fmt::format("undecodable {}-{}", MsText(d.mData.mFrom), MsText(d.mData.mTo)));
                else if (d.mPlace == Delivery::Place::Unplaced)
                    extend(unplaced, d.mData);
                else if (d.mWaveformEnd > 0 && !d.Whole())
                    events.push_back(fmt::format("cut {}-{} to {}", MsText(d.mData.mFrom), MsText(d.mWaveformEnd),
                                                 MsText(d.mData.mTo)));
                else
                    extend(runs, d.mData);
            }
        text += fmt::format("\n    {}: whole{}", NameOf(plan.mChannels[c]), list(runs));
        if (!unplaced.empty())
            text += "; without a place" + list(unplaced);
        for (size_t e = 0; e < events.size() && e < 6; ++e)
            text += "; " + events[e];
        if (events.size() > 6)
            text += fmt::format("; {} more cut", events.size() - 6);
    }
    return text;
}

}  // namespace Zelkor::Testing::CaptureModel
