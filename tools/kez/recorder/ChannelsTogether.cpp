#include "kez/recorder/ChannelsTogether.h"
#include "kez/recorder/HoldPlan.h"

#include <algorithm>

namespace Zelkor {

using Graph::GraphInterval;
using Graph::GraphTime;

namespace {

std::vector<TimedChannelView> Views(const std::vector<RecordedChannel>& channels)
{
    std::vector<TimedChannelView> views;
    views.reserve(channels.size());
    for (const RecordedChannel& channel : channels)
        views.push_back({&channel.CollectedRuns(), channel.CollectedInterval(), channel.Analog() != nullptr});
    return views;
}

std::vector<bool> Counted(const std::vector<TimedChannelView>& views, ChannelsCounted counted)
{
    // Every enabled channel of every kind counts from the start: one that has delivered
    // nothing holds nothing, whatever its kind.
    if (counted == ChannelsCounted::Every)
        return std::vector<bool>(views.size(), true);
    return CountedForTheSpan(views);
}

}  // namespace

std::optional<CommonProgress> GetCommonProgress(const std::vector<RecordedChannel>& channels, ChannelsCounted counted)
{
    const std::vector<TimedChannelView> views = Views(channels);
    return CommonProgressOf(views, Counted(views, counted));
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
            return analog && analog->mLastWholeEnd && *analog->mLastWholeEnd == run.mEnd;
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

bool EveryDigitalChannelDelivered(const std::vector<RecordedChannel>& channels)
{
    return std::all_of(channels.begin(), channels.end(),
                       [](const RecordedChannel& channel) { return !channel.IsDigital() || channel.Delivered(); });
}

GraphInterval CommonCollectedInterval(const std::vector<RecordedChannel>& channels, ChannelsCounted counted)
{
    const std::vector<bool> countedChannels = Counted(Views(channels), counted);
    std::vector<GraphInterval> intervals;
    for (size_t i = 0; i < channels.size(); ++i)
        if (countedChannels[i])
            intervals.push_back(channels[i].CollectedInterval());
    return Graph::ComputeCommonInterval(intervals);
}

}  // namespace Zelkor
