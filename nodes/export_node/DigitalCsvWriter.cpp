#include "export_node/DigitalCsvWriter.h"

#include "export_node/CsvText.h"
#include "zelkor_base/Assert.h"
#include "zelkor_base/Logging.h"

#include <algorithm>
#include <limits>

namespace Zelkor::Graph {

namespace {

struct ChannelState
{
    SamplingConfiguration mSampling;
    DigitalDataCollection2::EdgeIterator mCurrent;
    DigitalDataCollection2::EdgeIterator mEnd;
    int64_t mRunEnd = 0;  // end sample of the current run, cut to what the reader holds
    GraphTime mRunEndTime;

    bool HasRun() const { return !(mCurrent == mEnd); }
    void NoteRun()
    {
        mRunEnd = std::min(mCurrent.Position() + mCurrent.mRunLength, mCurrent.mIntervalEnd);
        mRunEndTime = ToGraphTime(mRunEnd, mSampling);
    }
    char State() const
    {
        if (!HasRun() || mCurrent.IsInGap())
            return 'X';
        return mCurrent.mBitState == Digital::BitState::High ? '1' : '0';
    }
};

// The first sample whose time is at or after t (GraphTime's tolerance).
int64_t FirstSampleAtOrAfter(const GraphTime& t, const SamplingConfiguration& sampling)
{
    int64_t k = t.GetDifferenceSamples(sampling.mStartTime, sampling.mSampleRate);
    while (ToGraphTime(k - 1, sampling) >= t)
        --k;
    while (ToGraphTime(k, sampling) < t)
        ++k;
    return k;
}

}  // namespace

DigitalCsvWriter::DigitalCsvWriter(const std::vector<DigitalChannelInfo>& channels) : mChannels(channels)
{
    ZELKOR_ASSERT(channels.size() > 0, "Exporter requires at least one channel");
}

void DigitalCsvWriter::Write(ExportStream& out, const ExportContext& context)
{
    ZLOG_DEBUG(Loggers::main, "Exporting digital data to CSV from {} to {}", context.mInterval.mBegin,
               context.mInterval.mEnd);
    GraphInterval available = mChannels.front().mReader.GetGraphInterval();
    for (size_t i = 1; i < mChannels.size(); ++i)
        available = UnionGraphInterval(available, mChannels[i].mReader.GetGraphInterval());
    ZLOG_INFO(Loggers::main, "Digital export available time range: {}, original time range: {}", available,
              context.mInterval);
    const GraphInterval interval = ComputeIntersection(context.mInterval, available);
    const double duration = interval.mEnd.GetDifferenceSeconds(interval.mBegin);

    WriteCsvHeader(out, "Time [s]", mChannels);

    const size_t count = mChannels.size();
    std::vector<ChannelState> states(count);
    std::string cells(2 * count, ',');
    bool shared = true;
    for (size_t i = 0; i < count; ++i)
    {
        const auto& reader = mChannels[i].mReader;
        ChannelState& state = states[i];
        state.mSampling = mChannels[i].mSamplingConfiguration;
        shared = shared && state.mSampling == states.front().mSampling;
        const SampleInterval held = reader.GetSampleInterval();
        const GraphInterval span = ComputeIntersection(interval, reader.GetGraphInterval());
        SampleInterval samples = span.ToSampleInterval(state.mSampling);
        samples.mBegin = std::clamp(samples.mBegin, held.mBegin, held.mEnd);
        samples.mEnd = std::clamp(samples.mEnd, samples.mBegin, held.mEnd);
        state.mCurrent = reader.FindEdge(samples.mBegin);
        state.mEnd = reader.FindEdge(samples.mEnd);
        if (!(state.mEnd == reader.EdgeEnd()) && state.mEnd.Position() != samples.mEnd)
            state.mEnd.Advance();
        state.NoteRun();
        cells[2 * i + 1] = span.mBegin > interval.mBegin ? 'X' : state.State();
    }

    auto writeRow = [&](const GraphTime& t) {
        char* p = out.Claim(kMaxTimeCellBytes + cells.size() + kCsvLineEnd.size());
        p = WriteTimeCell<9>(p, t, context);
        std::memcpy(p, cells.data(), cells.size());
        p += cells.size();
        std::memcpy(p, kCsvLineEnd.data(), kCsvLineEnd.size());
        out.Commit(p + kCsvLineEnd.size());
    };
    // One run further for every channel whose run ends at or before the given end.
    auto advance = [&](size_t i) {
        ChannelState& state = states[i];
        state.mCurrent.Advance();
        state.NoteRun();
        cells[2 * i + 1] = state.State();
    };

    writeRow(interval.mBegin);
    for (size_t i = 0; i < count; ++i)
        if (states[i].HasRun() && states[i].mRunEndTime <= interval.mBegin)
            advance(i);

    const int64_t endSample = shared ? FirstSampleAtOrAfter(interval.mEnd, states.front().mSampling) : 0;
    uint32_t sinceProgress = 0;
    while (!context.IsCancelled())
    {
        // The earliest end among the current runs (the first channel on a tie), if it lies
        // before the interval's end.
        size_t earliest = count;
        GraphTime t;
        if (shared)
        {
            int64_t best = std::numeric_limits<int64_t>::max();
            for (size_t i = 0; i < count; ++i)
                if (states[i].HasRun() && states[i].mRunEnd < best)
                {
                    best = states[i].mRunEnd;
                    earliest = i;
                }
            if (earliest == count || best >= endSample)
                break;
            t = states[earliest].mRunEndTime;
            for (size_t i = earliest; i < count; ++i)
                if (states[i].HasRun() && states[i].mRunEnd <= best)
                    advance(i);
        }
        else
        {
            for (size_t i = 0; i < count; ++i)
                if (states[i].HasRun() && (earliest == count || states[i].mRunEndTime < states[earliest].mRunEndTime))
                    earliest = i;
            if (earliest == count || !(states[earliest].mRunEndTime < interval.mEnd))
                break;
            t = states[earliest].mRunEndTime;
            for (size_t i = 0; i < count; ++i)
                if (states[i].HasRun() && states[i].mRunEndTime <= t)
                    advance(i);
        }
        writeRow(t);
        if (++sinceProgress == kProgressEvery)
        {
            sinceProgress = 0;
            if (duration > 0)
                context.ReportProgress(std::clamp(t.GetDifferenceSeconds(interval.mBegin) / duration, 0.0, 1.0));
        }
    }
    writeRow(interval.mEnd);
}

}  // namespace Zelkor::Graph
