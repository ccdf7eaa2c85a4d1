#include "kez/recorder/RecordingTrim.h"
#include "kez/recorder/ChannelsTogether.h"
#include "kez/recorder/Overloaded.h"

#include "zelkor_base/Logging.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>

namespace Zelkor {

using Graph::GraphInterval;
using Graph::GraphTime;

RecordingTrim::RecordingTrim(const CaptureSettings& capture, std::vector<RecordedChannel>& channels)
    : mCapture(capture), mChannels(channels)
{
}

void RecordingTrim::Trim(Completeness completeness, const std::vector<GraphInterval>& keptTriggers,
                         const std::optional<GraphInterval>& heldBefore)
{
    std::visit(
        Overloaded{[&](const TimedCaptureSettings& timed) { TrimTimed(completeness, timed.mDurationSec, heldBefore); },
                   [&](const TriggeredCaptureSettings&) { TrimTriggered(completeness, keptTriggers); }},
        mCapture);
}

void RecordingTrim::TrimTimed(Completeness completeness, double durationSec,
                              const std::optional<GraphInterval>& heldBefore)
{
    const bool partial = completeness == Completeness::Incomplete;
    const std::optional<GraphInterval> stretch = GaplessStretch(completeness, durationSec, heldBefore);
    if (partial && !stretch)
    {
        // Every file writes the same span: where the channels that delivered hold no time
        // together, none.
        ZLOG_WARN(Loggers::main, "the channels that delivered data have no time in common; nothing is kept");
        mTrimSpan = GraphInterval{};
        for (RecordedChannel& channel : mChannels)
            channel.KeepNothing();
        return;
    }
    const GraphInterval common =
        stretch ? *stretch
                : CommonCollectedInterval(mChannels, partial ? ChannelsCounted::DeliveredOnly : ChannelsCounted::Every);
    const GraphTime start = common.mBegin;
    GraphTime end = common.mEnd;
    const GraphTime wanted = start + GraphTime::FractionalMilliseconds(durationSec * 1000.0);
    if (wanted > common.mEnd && !partial)
        throw std::runtime_error("not enough data to trim");
    if (!(wanted > common.mEnd))
        end = wanted;
    if (end <= start)
    {
        if (!partial)
            throw std::runtime_error("trim interval is zero or negative");
        ZLOG_WARN(Loggers::main, "the channels that delivered data have no time in common; nothing is trimmed");
        return;
    }
    if (partial && stretch)
    {
        // The result's note says so, with what the files hold, from their first sample.
        mLongestStretchKept = true;
        if (HoldsDuration(*stretch, durationSec))
            ZLOG_INFO(Loggers::main,
                      "the channels that delivered data hold the {:.9g} seconds asked for without a gap; the first "
                      "such stretch is kept",
                      durationSec);
        else
            ZLOG_INFO(Loggers::main,
                      "the channels hold {:.9g} of the {:.9g} seconds asked for without a gap; the longest such "
                      "stretch is kept",
                      end.GetDifferenceSeconds(start), durationSec);
    }
    TrimChannels(start, end);
}

std::optional<GraphInterval> RecordingTrim::GaplessStretch(Completeness completeness, double durationSec,
                                                           const std::optional<GraphInterval>& heldBefore) const
{
    // A complete recording keeps the gap-free stretch that completed it; one that did not
    // complete what a recording without the channels that delivered nothing would have kept:
    // the first duration its channels hold together without a gap, or the longest such stretch.
    if (completeness == Completeness::Complete)
        return CompletingStretch(mChannels, durationSec, Intake::Stopped);
    if (const std::optional<CommonProgress> common = GetCommonProgress(mChannels, ChannelsCounted::DeliveredOnly))
        return HeldStretch(heldBefore, common->mRuns, durationSec);
    return std::nullopt;
}

std::optional<GraphInterval> RecordingTrim::TimedStretch(Completeness completeness,
                                                         const std::optional<GraphInterval>& heldBefore) const
{
    const auto* timed = std::get_if<TimedCaptureSettings>(&mCapture);
    if (!timed)
        return std::nullopt;
    std::optional<GraphInterval> stretch = GaplessStretch(completeness, timed->mDurationSec, heldBefore);
    if (stretch)
        stretch->mEnd =
            std::min(stretch->mEnd, stretch->mBegin + GraphTime::FractionalMilliseconds(timed->mDurationSec * 1000.0));
    return stretch;
}

void RecordingTrim::TrimTriggered(Completeness completeness, const std::vector<GraphInterval>& keptTriggers)
{
    // Every channel keeps the time from the first kept trigger's begin to the last one's end, the
    // digital ones too: without a trigger kept, nothing, however the capture ended.
    if (!keptTriggers.empty())
    {
        TrimChannels(keptTriggers.front().mBegin, keptTriggers.back().mEnd);
        return;
    }
    if (completeness == Completeness::Complete)
        throw std::runtime_error("trim interval is zero or negative");
    ZLOG_INFO(Loggers::main, "Trim Span: none, no trigger is kept; every channel keeps nothing");
    mTrimSpan = GraphInterval{};
    for (RecordedChannel& channel : mChannels)
        channel.KeepNothing();
}

void RecordingTrim::TrimChannels(const GraphTime& start, const GraphTime& end)
{
    ZLOG_INFO(Loggers::main, "Trim Span: {} to {}, {} seconds", start, end, end.GetDifferenceSeconds(start));
    // The storage keeps whole analog chunks; what the recording holds ends here all the same.
    mTrimSpan = GraphInterval{start, end};
    for (RecordedChannel& channel : mChannels)
        channel.TrimTo(start, end);
}

void RecordingTrim::PrintChannelSummary() const
{
    // The summary's order: derived channels, then smart-cable channels, then analog channels.
    std::vector<const RecordedChannel*> ordered;
    for (const RecordedChannel::Kind kind :
         {RecordedChannel::Kind::Derived, RecordedChannel::Kind::SmartCable, RecordedChannel::Kind::Analog})
        for (const RecordedChannel& channel : mChannels)
            if (channel.GetKind() == kind)
                ordered.push_back(&channel);
    for (const RecordedChannel* each : ordered)
    {
        const RecordedChannel& channel = *each;
        const GraphInterval c = channel.CollectedInterval();
        if (!channel.HasStorage() || (channel.GetKind() == RecordedChannel::Kind::SmartCable && !channel.Delivered()))
        {
            ZLOG_INFO(Loggers::main, "{} collected no data", channel.LogName());
            continue;
        }
        std::string held = "collection holds nothing";
        if (Graph::DigitalDataCollection2* digital = channel.DigitalCollection())
        {
            if (digital->IsReady())
            {
                auto reader = digital->GetReader();
                const GraphInterval stored = reader.GetGraphInterval();
                held = fmt::format("collection holds from {} to {}, {} seconds, and {} transitions", stored.mBegin,
                                   stored.mEnd, stored.mEnd.GetDifferenceSeconds(stored.mBegin),
                                   reader.CountTransitions());
            }
        }
        else
        {
            const GraphInterval stored = channel.StoredInterval();
            held = fmt::format("collection holds from {} to {}, {} seconds", stored.mBegin, stored.mEnd,
                               stored.mEnd.GetDifferenceSeconds(stored.mBegin));
        }
        ZLOG_INFO(Loggers::main, "{} collected data from {} to {}, {} seconds. {}", channel.LogName(), c.mBegin, c.mEnd,
                  c.mEnd.GetDifferenceSeconds(c.mBegin), held);
    }
}

GraphInterval RecordingTrim::GetRecordedInterval() const
{
    // Every channel that holds data counts alike: what they hold together, inside the trim
    // span (an analog collection keeps the whole chunks at its ends).
    std::vector<GraphInterval> stored;
    for (const RecordedChannel& channel : mChannels)
        if (channel.HoldsData())
            stored.push_back(channel.StoredInterval());
    if (stored.empty())
        return {};
    if (mTrimSpan)
        stored.push_back(*mTrimSpan);
    return Graph::ComputeCommonInterval(stored);
}

}  // namespace Zelkor
