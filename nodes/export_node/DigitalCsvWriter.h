#pragma once
// "digital.csv": every digital channel merged into one table of level changes.
//
// Header "Time [s],<name>,...". One line at the interval's begin, one per distinct run
// boundary inside the interval (boundaries of several channels at one instant share a
// line and show every channel's state after all of them), and one at the interval's end,
// also after a cancellation. Time cells: seconds from the zero time with 9 decimals (or
// ISO 8601 text). States: "0", "1", or "X" where a channel has no data: before its data,
// after it, in a gap. A channel whose data begins after the interval's begin shows "X"
// until its first run ends. The interval is first cut to the span that any channel covers.
//
// When every channel shares one sampling configuration (the recorder's case) the walk
// compares sample numbers; otherwise times, with GraphTime's tolerance.

#include "export_node/ExportTypes.h"
#include "export_node/ExportWriter.h"

#include <vector>

namespace Zelkor::Graph {

class DigitalCsvWriter : public ExportWriter
{
public:
    // At least one channel (fatal otherwise).
    explicit DigitalCsvWriter(const std::vector<DigitalChannelInfo>& channels);
    void Write(ExportStream& out, const ExportContext& context) override;

private:
    const std::vector<DigitalChannelInfo>& mChannels;
};

}  // namespace Zelkor::Graph
