#pragma once
// "analog_{}.bin": one oscilloscope channel's waveforms.
//
// Header (version 1, WaveformAdc or Analog), int64 waveform count, then per waveform:
// double begin, double trigger time, double rate, int64 downsample d, for WaveformAdc the
// first chunk's double scale, double translation, int16 lowest and highest code; int64
// sample count m, then m int16 codes (WaveformAdc) or m float volts (Analog). Every d-th
// stored sample is taken, counted from the waveform's first sample in the interval and
// across its chunks. m is the number of samples written (ceil(n / d) for a waveform
// without missing chunks). A channel without waveforms gives the header and a count of 0.
// A channel that names its triggers writes only the waveforms of those, and counts only them.

#include "export_node/ExportTypes.h"
#include "export_node/ExportWriter.h"

namespace Zelkor::Graph {

class WaveformBinaryWriter : public ExportWriter
{
public:
    // type is WaveformAdc or Analog.
    WaveformBinaryWriter(const WaveformChannelInfo& channel, ZelkorBinaryDataType type);
    void Write(ExportStream& out, const ExportContext& context) override;

private:
    void WriteWaveform(ExportStream& out, const ExportContext& context,
                       const WaveformDataCollection::WaveformIterator& waveform);

    const WaveformChannelInfo& mChannel;
    ZelkorBinaryDataType mType;
};

}  // namespace Zelkor::Graph
