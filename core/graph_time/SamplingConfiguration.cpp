#include "graph_time/SamplingConfiguration.h"

namespace Zelkor::Graph {

GraphTime ToGraphTime(int64_t sample, double sampleRate, const GraphTime& startTime)
{
    if (sample == 0)
        return startTime;
    // The whole milliseconds go to the integer part and the rest to the fraction, so a
    // late start time keeps its sub-nanosecond resolution.
    const double milliseconds = static_cast<double>(sample) / sampleRate * 1000.0;
    const double whole = std::trunc(milliseconds);
    GraphTime::WholeMilliseconds unixMs(
        Detail::AddSaturating(startTime.GetUnixMs().count(), Detail::TruncateToInt64(whole)));
    return GraphTime(unixMs, startTime.GetFractionalMs() + GraphTime::FractionalMilliseconds(milliseconds - whole));
}

}  // namespace Zelkor::Graph
