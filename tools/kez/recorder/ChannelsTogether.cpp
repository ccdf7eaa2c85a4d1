#include "kez/recorder/ChannelsTogether.h"

#include <algorithm>

namespace Zelkor {

using Graph::GraphInterval;
using Graph::GraphTime;

const char* ChannelsCountedName(ChannelsCounted counted)
{
    switch (counted)
    {
    case ChannelsCounted::Every: return "Every";
    case ChannelsCounted::DeliveredOnly: return "DeliveredOnly";
    }
    return "?";
}

const char* IntakeName(Intake intake)
{
    switch (intake)
    {
    case Intake::Running: return "Running";
    case Intake::Stopped: return "Stopped";
    }
    return "?";
}

std::optional<CommonProgress> GetCommonProgress(const std::vector<RecordedChannel>& channels, ChannelsCounted counted)
{
    // Every enabled channel of every kind counts from the start: one that has delivered
    // nothing holds nothing, whatever its kind.
    std::optional<CommonProgress> common;
    for (const RecordedChannel& channel : channels)
    {
        const GraphInterval collected = channel.CollectedInterval();
        if (counted == ChannelsCounted::DeliveredOnly && !HasLength(collected))
            continue;
        if (!common)
            common = CommonProgress{channel.CollectedRuns(), collected.mEnd};
        else
        {
            common->mRuns = IntersectRuns(common->mRuns, channel.CollectedRuns());
            common->mFrontier = std::min(common->mFrontier, collected.mEnd);
        }
    }
    return common;
}

std::optional<GraphInterval> CompletingStretch(const std::vector<RecordedChannel>& channels, double durationSec,
                                               Intake intake)
{
    const std::optional<CommonProgress> common = GetCommonProgress(channels, ChannelsCounted::Every);
    if (!common)
        return std::nullopt;
    // The last chunk of a whole waveform closes the stretch it ends: the next waveform may
    // come much later, and the one that ended is as long as the duration.
    const auto endsWithWholeWaveform = [&](const GraphInterval& run) {
        return std::any_of(channels.begin(), channels.end(), [&](const RecordedChannel& channel) {
            const AnalogRecorder* analog = channel.Analog();
            return analog && !analog->mWholeWaveforms.empty() && analog->mWholeWaveforms.back().mEnd == run.mEnd;
        });
    };
    const GraphTime::FractionalMilliseconds duration(durationSec * 1000.0);
    for (const GraphInterval& run : common->mRuns)
    {
        if (run.mEnd.GetDifferenceSeconds(run.mBegin) > durationSec)
            return run;
        // A stretch that a later one follows ended at a gap and cannot grow any more, nor can
        // any once the intake has stopped: one as long as the duration (the trim's measure)
        // holds what was asked for. Waiting on would only wait out the limit.
        const bool closed = intake == Intake::Stopped || &run != &common->mRuns.back() || endsWithWholeWaveform(run);
        if (closed && !(run.mBegin + duration > run.mEnd))
            return run;
    }
    return std::nullopt;
}

DigitalBegin GetDigitalBegin(const std::vector<RecordedChannel>& channels)
{
    DigitalBegin result;
    for (const RecordedChannel& channel : channels)
    {
        if (!channel.IsDigital())
            continue;
        const GraphInterval collected = channel.CollectedInterval();
        if (!HasLength(collected))
        {
            result.mAllDelivered = false;
            continue;
        }
        result.mBegin = result.mBegin ? std::max(*result.mBegin, collected.mBegin) : collected.mBegin;
    }
    return result;
}

std::optional<GraphTime> BrokenOffEnd(const std::vector<RecordedChannel>& channels, ChannelsCounted counted)
{
    std::optional<GraphTime> end;
    for (const RecordedChannel& channel : channels)
    {
        const std::optional<GraphTime> at = channel.BrokenOffAt();
        if (!at || (counted == ChannelsCounted::DeliveredOnly && !channel.Delivered()))
            continue;
        end = end ? std::min(*end, *at) : *at;
    }
    return end;
}

GraphInterval CommonCollectedInterval(const std::vector<RecordedChannel>& channels, ChannelsCounted counted)
{
    std::vector<GraphInterval> intervals;
    for (const RecordedChannel& channel : channels)
    {
        const GraphInterval collected = channel.CollectedInterval();
        if (counted == ChannelsCounted::Every || HasLength(collected))
            intervals.push_back(collected);
    }
    return Graph::ComputeCommonInterval(intervals);
}

std::vector<GraphInterval>::const_iterator FirstWaveformFrom(const std::vector<GraphInterval>& waveforms,
                                                             const std::optional<GraphTime>& from)
{
    if (!from)
        return waveforms.begin();
    return std::partition_point(waveforms.begin(), waveforms.end(),
                                [&](const GraphInterval& waveform) { return waveform.mBegin < *from; });
}

std::vector<GraphInterval> CommonWaveforms(const std::vector<const std::vector<GraphInterval>*>& lists,
                                           const std::optional<GraphTime>& from, size_t limit)
{
    std::vector<GraphInterval> common;
    if (lists.empty())
        return common;
    std::vector<std::vector<GraphInterval>::const_iterator> heads;
    for (const auto* list : lists)
        heads.push_back(FirstWaveformFrom(*list, from));
    const auto exhausted = [&] {
        for (size_t i = 0; i < lists.size(); ++i)
            if (heads[i] == lists[i]->end())
                return true;
        return false;
    };
    while (common.size() < limit && !exhausted())
    {
        GraphTime latestBegin = heads.front()->mBegin;
        GraphTime earliestEnd = heads.front()->mEnd;
        GraphInterval span = *heads.front();
        for (const auto& head : heads)
        {
            latestBegin = std::max(latestBegin, head->mBegin);
            earliestEnd = std::min(earliestEnd, head->mEnd);
            span = {std::min(span.mBegin, head->mBegin), std::max(span.mEnd, head->mEnd)};
        }
        if (latestBegin < earliestEnd)
        {
            // Every channel's next waveform overlaps the others': one trigger.
            common.push_back(span);
            for (auto& head : heads)
                ++head;
            continue;
        }
        // A waveform that ends before the latest head begins has no partner in that channel.
        for (auto& head : heads)
            if (!(head->mEnd > latestBegin))
                ++head;
    }
    return common;
}

}  // namespace Zelkor
