#include "export_node/WaveformTriggers.h"

#include <algorithm>

namespace Zelkor::Graph {

bool ExportsWaveform(const WaveformChannelInfo& channel, const PackedWaveformData& chunk)
{
    if (!channel.mTriggers.has_value())
        return true;
    const std::vector<GraphTime>& triggers = *channel.mTriggers;
    const GraphTime trigger = chunk.GetTriggerTime();
    const double halfSample = chunk.mSampleRate > 0 ? 0.5 / chunk.mSampleRate : 0.0;
    // The first named trigger that is not more than half a sample before this one.
    const auto near = std::partition_point(triggers.begin(), triggers.end(), [&](const GraphTime& named) {
        return trigger.GetDifferenceSeconds(named) > halfSample;
    });
    return near != triggers.end() && near->GetDifferenceSeconds(trigger) <= halfSample;
}

}  // namespace Zelkor::Graph
