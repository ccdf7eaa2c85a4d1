#include "export_node/WaveformCsvWriter.h"

#include "export_node/CsvText.h"
#include "zelkor_base/Assert.h"
#include "zelkor_base/Logging.h"

#include <algorithm>
#include <utility>

namespace Zelkor::Graph {

namespace {

using ChunkIterator = WaveformDataCollection::ChunkIterator;

struct ChannelRange
{
    ChunkIterator mCurrent;
    ChunkIterator mEnd;
    bool Exhausted() const { return mCurrent == mEnd; }
    std::pair<uint64_t, uint64_t> Key() const { return {mCurrent->mWaveformId, mCurrent->mWaveformChunkIndex}; }
};

ChannelRange ChunksToWrite(const WaveformChannelInfo& channel, const ExportContext& context)
{
    if (!channel.mReader)
        return {};
    const auto& reader = *channel.mReader;
    ChunkIterator first = reader.Begin();
    ChunkIterator last = reader.End();
    if (channel.mWaveformId.has_value())
    {
        const auto waveform = reader.FindWaveform(*channel.mWaveformId);
        first = waveform.FirstChunk();
        last = waveform.EndChunk();
    }
    if (context.mRequestIdLimit.has_value())
    {
        // Chunks are stored in rising request-id order.
        ChunkIterator limit = first;
        while (!(limit == last) && limit->mRequestId <= *context.mRequestIdLimit)
            ++limit;
        last = limit;
    }
    if (first == last)
        return {first, first};
    const auto [begin, end] = FindChunksInInterval(first, last, context.mInterval);
    return {begin, end};
}

}  // namespace

WaveformCsvWriter::WaveformCsvWriter(const std::vector<WaveformChannelInfo>& channels) : mChannels(channels)
{
    ZELKOR_ASSERT(channels.size() > 0, "Exporter requires at least one channel");
}

void WaveformCsvWriter::Write(ExportStream& out, const ExportContext& context)
{
    const int64_t d = context.mDownsample;
    ZELKOR_ASSERT(d > 0, "downsample > 0");
    ZLOG_DEBUG(Loggers::main, "Exporting waveform data to CSV from {} to {}", context.mInterval.mBegin,
               context.mInterval.mEnd);
    WriteCsvHeader(out, "Trigger [s],Time [s]", mChannels);
    const double duration = context.mInterval.mEnd.GetDifferenceSeconds(context.mInterval.mBegin);

    const size_t count = mChannels.size();
    std::vector<ChannelRange> ranges;
    for (const auto& channel : mChannels)
        ranges.push_back(ChunksToWrite(channel, context));

    std::vector<char> taking(count, 0);
    const size_t rowBytes = 2 * kMaxTimeCellBytes + count * (kMaxFixedTextBytes + 1) + kCsvLineEnd.size();
    std::optional<uint64_t> previousWaveform;
    int64_t sample = 0;
    while (!context.IsCancelled())
    {
        size_t first = count;
        for (size_t i = 0; i < count; ++i)
            if (!ranges[i].Exhausted() && (first == count || ranges[i].Key() < ranges[first].Key()))
                first = i;
        if (first == count)
            break;
        const auto key = ranges[first].Key();
        const SampleInterval shape = ranges[first].mCurrent->mSampleInterval;
        size_t last = first;
        for (size_t i = 0; i < count; ++i)
        {
            taking[i] = !ranges[i].Exhausted() && ranges[i].Key() == key && ranges[i].mCurrent->mSampleInterval == shape;
            if (taking[i])
                last = i;
        }

        const PackedWaveformData& chunk = *ranges[last].mCurrent;
        const GraphInterval part = ComputeIntersection(context.mInterval, chunk.GetGraphInterval());
        SampleInterval samples = part.ToSampleInterval(chunk.mSampleRate, chunk.mStartTime);
        samples.mBegin = std::max(samples.mBegin, shape.mBegin);
        samples.mEnd = std::min(samples.mEnd, shape.mEnd);
        if (samples.Length() > 0)
        {
            if (!previousWaveform.has_value() || *previousWaveform != chunk.mWaveformId)
                sample = samples.mBegin;
            else if (sample < samples.mBegin)
                sample += (samples.mBegin - sample + d - 1) / d * d;
            previousWaveform = chunk.mWaveformId;
            const GraphTime trigger = chunk.GetTriggerTime();
            while (sample < samples.mEnd && !context.IsCancelled())
            {
                const GraphTime t = ToGraphTime(sample, chunk.mSampleRate, chunk.mStartTime);
                char* p = out.Claim(rowBytes);
                p = FormatFixed<12>(p, t.GetDifferenceSeconds(trigger));
                *p++ = ',';
                p = WriteTimeCell<12>(p, t, context);
                for (size_t i = 0; i < count; ++i)
                {
                    *p++ = ',';
                    if (taking[i])
                    {
                        const PackedWaveformData& own = *ranges[i].mCurrent;
                        p = FormatFixed<6>(p, own.mTransform.Apply(own.mSamples[static_cast<size_t>(sample - shape.mBegin)]));
                    }
                }
                std::memcpy(p, kCsvLineEnd.data(), kCsvLineEnd.size());
                out.Commit(p + kCsvLineEnd.size());
                sample += d;
            }
        }
        for (size_t i = 0; i < count; ++i)
            if (taking[i])
                ++ranges[i].mCurrent;
        if (duration > 0)
            context.ReportProgress(
                std::clamp(part.mEnd.GetDifferenceSeconds(context.mInterval.mBegin) / duration, 0.0, 1.0));
    }
    context.ReportProgress(1.0);
}

}  // namespace Zelkor::Graph
