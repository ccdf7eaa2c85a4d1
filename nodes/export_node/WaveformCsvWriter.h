#pragma once
// The waveform CSV ("analog.csv" of a recording): every oscilloscope channel's waveform
// chunks merged in the order of (waveform id, chunk index).
//
// Header "Trigger [s],Time [s],<name>,...". Per d-th sample of each chunk in the interval,
// counted across the chunks of one waveform: the time relative to the waveform's trigger
// (12 decimals), the time cell (12 decimals or ISO 8601 text), then per channel its volts
// (6 decimals), or an empty cell when the channel has no chunk of that key. Channels
// without chunks, or whose chunks end earlier, leave empty cells while the others go on.
// A chunk whose part of the interval holds no sample is skipped; channels whose chunks
// share a key but not a sample range are written one after the other, each its own range,
// all on one grid per waveform (its first written sample plus multiples of d).
// A channel that names its triggers gives rows only for the waveforms of those.

#include "export_node/ExportTypes.h"
#include "export_node/ExportWriter.h"

#include <vector>

namespace Zelkor::Graph {

class WaveformCsvWriter : public ExportWriter
{
public:
    explicit WaveformCsvWriter(const std::vector<WaveformChannelInfo>& channels);
    void Write(ExportStream& out, const ExportContext& context) override;

private:
    const std::vector<WaveformChannelInfo>& mChannels;
};

}  // namespace Zelkor::Graph
