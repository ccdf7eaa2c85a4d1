#pragma once
// Which waveforms of a channel an export writes, by their trigger: every one when the channel
// names no triggers, else only those whose trigger is one it names.

#include "export_node/ExportTypes.h"

namespace Zelkor::Graph {

// Whether the waveform that `chunk` belongs to is written: its trigger lies within half a
// sample of one of channel.mTriggers, or the channel names none.
bool ExportsWaveform(const WaveformChannelInfo& channel, const PackedWaveformData& chunk);

}  // namespace Zelkor::Graph
