#pragma once
// The analog-collection CSV: header "Time [s],<name>,...", then one line per d-th sample
// position: the first channel's sample time (9 decimals, or ISO 8601 text) and every
// channel's volts at that position (3 decimals). It stops at the shortest channel.

#include "export_node/ExportTypes.h"
#include "export_node/ExportWriter.h"

#include <vector>

namespace Zelkor::Graph {

class AnalogCsvWriter : public ExportWriter
{
public:
    explicit AnalogCsvWriter(const std::vector<AnalogChannelInfo>& channels);
    void Write(ExportStream& out, const ExportContext& context) override;

private:
    const std::vector<AnalogChannelInfo>& mChannels;
};

}  // namespace Zelkor::Graph
