#include "export_node/DigitalCsvWriter.h"

#include "export_node/CsvText.h"
#include "export_node/OrderedFormatter.h"
#include "export_node/SampleSeconds.h"
#include "zelkor_base/Assert.h"
#include "zelkor_base/Logging.h"

#include <algorithm>
#include <limits>
#include <optional>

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
    // The shared walk compares sample numbers only and leaves the time out.
    void NoteRun(bool withTime = true)
    {
        mRunEnd = std::min(mCurrent.Position() + mCurrent.mRunLength, mCurrent.mIntervalEnd);
        if (withTime)
            mRunEndTime = ToGraphTime(mRunEnd, mSampling);
    }
    char State() const
    {
        if (!HasRun() || mCurrent.IsInGap())
            return 'X';
        return mCurrent.mBitState == Digital::BitState::High ? '1' : '0';
    }
};

// Copies a row's cells: a few channels' cells are a few bytes, which two overlapping
// fixed-size copies move faster than a call with a variable size.
void CopyCells(char* to, const char* from, size_t n)
{
    if (n >= 16)
        std::memcpy(to, from, n);
    else if (n >= 8)
    {
        std::memcpy(to, from, 8);
        std::memcpy(to + n - 8, from + n - 8, 8);
    }
    else if (n >= 4)
    {
        std::memcpy(to, from, 4);
        std::memcpy(to + n - 4, from + n - 4, 4);
    }
    else if (n >= 2)
    {
        std::memcpy(to, from, 2);
        std::memcpy(to + n - 2, from + n - 2, 2);
    }
    else if (n == 1)
        *to = *from;
}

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

// The rows of a shared sampling configuration cut at sample numbers, each piece walked and
// formatted on its own from the runs that hold its first sample, as the single walk would
// have left them there. Returns the channels' cells after the last row written.
std::string WriteSharedInSegments(ExportStream& out, const std::vector<DigitalChannelInfo>& channels,
                                  const std::vector<ChannelState>& initial, const std::string& initialCells,
                                  int64_t firstSample, int64_t endSample, const ExportContext& context)
{
    const size_t count = channels.size();
    const int64_t span = endSample - firstSample;
    const int64_t segments = std::clamp<int64_t>(span / 4096, 1, kMaxSegments);
    auto boundary = [&](int64_t j) { return j == segments ? endSample : firstSample + span / segments * j; };
    std::vector<std::string> finalCells(static_cast<size_t>(segments));

    const SegmentFormatter format = [&](size_t segment, std::string& text) {
        const auto j = static_cast<int64_t>(segment);
        std::vector<ChannelState> states = initial;
        std::string cells = initialCells;
        if (j > 0)
        {
            // Every run that ends before the segment's first sample has been passed.
            const int64_t before = boundary(j) - 1;
            for (size_t i = 0; i < count; ++i)
            {
                ChannelState& state = states[i];
                if (!state.HasRun() || before < state.mRunEnd)
                    continue;
                const auto& reader = channels[i].mReader;
                auto it = reader.FindEdge(before);
                state.mCurrent = it == reader.EdgeEnd() || it.Position() >= state.mEnd.Position() ? state.mEnd : it;
                state.NoteRun(false);
                cells[2 * i + 1] = state.State();
            }
        }
        const int64_t limit = boundary(j + 1);
        const SamplingConfiguration& sampling = states.front().mSampling;
        const SampleSeconds seconds(sampling, context.mZeroTime);
        // Batches of rows: the walk notes each row's sample and cells, then the times are
        // converted in one loop without calls (the divisions of neighbouring rows overlap),
        // then the rows go straight into the text, which grows by doubling and is cut to
        // size at the end.
        constexpr size_t kBatch = 256;
        int64_t rowSamples[kBatch];
        double rowSeconds[kBatch];
        std::string rowCells(kBatch * cells.size(), ',');
        const size_t rowBytes = kMaxTimeCellBytes + cells.size() + kCsvLineEnd.size();
        size_t used = 0;
        text.resize(std::max<size_t>(size_t{1} << 16, 4 * rowBytes));
        bool more = true;
        while (more)
        {
            size_t filled = 0;
            while (filled < kBatch)
            {
                int64_t best = std::numeric_limits<int64_t>::max();
                for (size_t i = 0; i < count; ++i)
                    if (states[i].HasRun() && states[i].mRunEnd < best)
                        best = states[i].mRunEnd;
                if (best >= limit)
                {
                    more = false;
                    break;
                }
                for (size_t i = 0; i < count; ++i)
                    if (states[i].HasRun() && states[i].mRunEnd <= best)
                    {
                        states[i].mCurrent.Advance();
                        states[i].NoteRun(false);
                        cells[2 * i + 1] = states[i].State();
                    }
                rowSamples[filled] = best;
                CopyCells(rowCells.data() + filled * cells.size(), cells.data(), cells.size());
                ++filled;
            }
            if (!context.mIsoTime)
                for (size_t k = 0; k < filled; ++k)
                    rowSeconds[k] = seconds(rowSamples[k]);
            while (text.size() - used < filled * rowBytes)
                text.resize(2 * text.size());
            char* p = text.data() + used;
            for (size_t k = 0; k < filled; ++k)
            {
                p = context.mIsoTime ? WriteTimeCell<9>(p, ToGraphTime(rowSamples[k], sampling), context)
                                     : FormatFixed<9>(p, rowSeconds[k]);
                CopyCells(p, rowCells.data() + k * cells.size(), cells.size());
                p += cells.size();
                std::memcpy(p, kCsvLineEnd.data(), kCsvLineEnd.size());
                p += kCsvLineEnd.size();
            }
            used = static_cast<size_t>(p - text.data());
        }
        text.resize(used);
        finalCells[segment] = std::move(cells);
    };
    const size_t written = FormatInOrder(out, static_cast<size_t>(segments), format, context, context.mFormatThreads);
    return written == 0 ? initialCells : finalCells[written - 1];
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
    // A channel that never received data has no span (and no sampling configuration in
    // its collection): it shows "X" throughout and adds nothing to the available span.
    auto hasData = [](const DigitalChannelInfo& channel) { return channel.mReader.GetSampleInterval().Length() > 0; };
    std::optional<GraphInterval> available;
    for (const auto& channel : mChannels)
        if (hasData(channel))
            available = available.has_value() ? UnionGraphInterval(*available, channel.mReader.GetGraphInterval())
                                              : channel.mReader.GetGraphInterval();
    ZLOG_INFO(Loggers::main, "Digital export available time range: {}, original time range: {}",
              available.value_or(GraphInterval{}), context.mInterval);
    const GraphInterval interval =
        available.has_value() ? ComputeIntersection(context.mInterval, *available) : context.mInterval;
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
        if (!hasData(mChannels[i]))
        {
            state.mCurrent = state.mEnd = reader.EdgeEnd();
            cells[2 * i + 1] = 'X';
            continue;
        }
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
    if (shared && context.mFormatThreads > 0)
    {
        const int64_t firstSample = FirstSampleAtOrAfter(interval.mBegin, states.front().mSampling);
        if (endSample - firstSample >= kMinSamplesForSegments)
        {
            cells = WriteSharedInSegments(out, mChannels, states, cells, firstSample, endSample, context);
            writeRow(interval.mEnd);
            return;
        }
    }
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
