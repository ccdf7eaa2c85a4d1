#pragma once
// The binary file of one analog-collection channel: header (version 0, Analog), double
// time of the first written sample, int64 rate (truncated), int64 downsample d, int64
// count m, then m float volts of every d-th sample of the interval. m counts the samples
// written, ceil(N / d) for N samples in the interval; an empty interval gives m = 0.

#include "export_node/ExportTypes.h"
#include "export_node/ExportWriter.h"

namespace Zelkor::Graph {

class AnalogBinaryWriter : public ExportWriter
{
public:
    explicit AnalogBinaryWriter(const AnalogChannelInfo& channel) : mChannel(channel) {}
    void Write(ExportStream& out, const ExportContext& context) override;

private:
    const AnalogChannelInfo& mChannel;
};

}  // namespace Zelkor::Graph
