/*
 * Walks all channels in lockstep, one iterator pair each, and writes a line per step. The time
 * comes from the first channel alone; the others are matched by position from their own first
 * sample in the interval, not by time. The walk ends as soon as one channel runs out.
 */
#include "export_node/AnalogCsvWriter.h"

#include "export_node/CsvText.h"
#include "zelkor_base/Assert.h"
#include "zelkor_base/Logging.h"

#include <algorithm>

namespace Zelkor::Graph {

AnalogCsvWriter::AnalogCsvWriter(const std::vector<AnalogChannelInfo>& channels) : mChannels(channels)
{
    // Write takes the row time from states.front(), which needs at least one channel.
    ZELKOR_ASSERT(channels.size() > 0, "Exporter requires at least one channel");
}

void AnalogCsvWriter::Write(ExportStream& out, const ExportContext& context)
{
    ZLOG_DEBUG(Loggers::main, "Exporting analog data to CSV from {} to {}", context.mInterval.mBegin,
               context.mInterval.mEnd);
    WriteCsvHeader(out, "Time [s]", mChannels);

    struct State
    {
        AnalogDataCollection::Reader::Iterator mCurrent;
        AnalogDataCollection::Reader::Iterator mEnd;
        LinearTransform mTransform;
    };
    std::vector<State> states;
    for (const auto& channel : mChannels)
    {
        const SampleInterval held = channel.mReader.GetSampleInterval();
        SampleInterval samples = context.mInterval.ToSampleInterval(channel.mSamplingConfiguration);
        // Keeps both iterators within the held samples. A channel with nothing in the interval
        // gets two equal iterators, and the file then holds just the header line.
        samples.mBegin = std::clamp(samples.mBegin, held.mBegin, held.mEnd);
        samples.mEnd = std::clamp(samples.mEnd, samples.mBegin, held.mEnd);
        states.push_back(
            {channel.mReader.IteratorAt(samples.mBegin), channel.mReader.IteratorAt(samples.mEnd), channel.mTransform});
    }
    const double duration = context.mInterval.mEnd.GetDifferenceSeconds(context.mInterval.mBegin);
    const int64_t d = context.mDownsample;
    // Upper bound of one line: the time cell, a comma and a number per channel, and the line end.
    // The formatting below writes into the claimed bytes without checking for room.
    const size_t rowBytes = kMaxTimeCellBytes + states.size() * (kMaxFixedTextBytes + 1) + kCsvLineEnd.size();
    uint32_t sinceProgress = 0;
    while (!context.IsCancelled())
    {
        // Must come before the row is written, since the row dereferences every channel's
        // iterator.
        if (std::any_of(states.begin(), states.end(), [](const State& s) { return s.mCurrent == s.mEnd; }))
            break;
        const GraphTime t = states.front().mCurrent.GetTime();
        char* p = out.Claim(rowBytes);
        p = WriteTimeCell<9>(p, t, context);
        for (auto& state : states)
        {
            *p++ = ',';
            p = FormatFixed<3>(p, state.mTransform.Apply(*state.mCurrent));
        }
        std::memcpy(p, kCsvLineEnd.data(), kCsvLineEnd.size());
        out.Commit(p + kCsvLineEnd.size());
        for (auto& state : states)
        {
            // Stepping past the end would slip by the equality test above. With 5 samples and d =
            // 2, rows use samples 0, 2 and 4; then 1 is not more than 2, so the iterator goes
            // straight to the end.
            if (state.mEnd - state.mCurrent > d)
                state.mCurrent += d;
            else
                state.mCurrent = state.mEnd;
        }
        // The duration test avoids dividing by zero for an interval without length.
        if (++sinceProgress == kProgressEvery && duration > 0)
        {
            sinceProgress = 0;
            context.ReportProgress(std::clamp(t.GetDifferenceSeconds(context.mInterval.mBegin) / duration, 0.0, 1.0));
        }
    }
}

}  // namespace Zelkor::Graph
