#include "export_node/DigitalBinaryWriter.h"

#include "export_node/BinaryHeader.h"
#include "zelkor_base/Logging.h"

#include <algorithm>

namespace Zelkor::Graph {

void DigitalBinaryWriter::Write(ExportStream& out, const ExportContext& context)
{
    const auto& reader = mChannel.mReader;
    const auto& sampling = mChannel.mSamplingConfiguration;
    const bool chunked = mVersion >= ZelkorDigitalBinaryVersion::GapSupport;

    WriteBinaryHeader(out, static_cast<int32_t>(mVersion), ZelkorBinaryDataType::Digital);
    const uint64_t chunkCountAt = out.Position();
    if (chunked)
        out.WriteValue(int64_t{0});

    int64_t chunkCount = 0;
    if (reader.GetSampleInterval().Length() > 0)
    {
        const GraphInterval interval = ComputeIntersection(context.mInterval, reader.GetGraphInterval());
        const double duration = interval.mEnd.GetDifferenceSeconds(interval.mBegin);
        const SampleInterval held = reader.GetSampleInterval();
        const int64_t readerEnd = held.mEnd;
        // Rounding must not move an end outside the reader, where FindEdge has no run.
        SampleInterval samples = interval.ToSampleInterval(sampling);
        samples.mBegin = std::clamp(samples.mBegin, held.mBegin, held.mEnd);
        samples.mEnd = std::clamp(samples.mEnd, samples.mBegin, held.mEnd);

        auto it = reader.FindEdge(samples.mBegin);
        auto end = reader.FindEdge(samples.mEnd);
        if (end != reader.EdgeEnd() && end.Position() != samples.mEnd)
            end.Advance();

        uint32_t sinceProgress = 0;
        while (!context.IsCancelled())
        {
            while (it != end && it.IsInGap())
                it.Advance();
            if (it == end)
                break;
            if (!chunked && chunkCount == 1)
            {
                ZLOG_WARN(Loggers::main, "Legacy digital export of {} ends at the gap at sample {}", mChannel.mName,
                          it.Position());
                break;
            }

            ++chunkCount;
            out.WriteValue(static_cast<int32_t>(it.mBitState == Digital::BitState::High ? 1 : 0));
            if (chunked)
                out.WriteValue(sampling.mSampleRate);
            const GraphTime runBegin = ToGraphTime(it.Position(), sampling);
            out.WriteValue(context.SecondsFromZero(runBegin > interval.mBegin ? runBegin : interval.mBegin));
            const uint64_t endAt = out.Position();
            out.WriteValue(0.0);
            const uint64_t countAt = out.Position();
            out.WriteValue(int64_t{0});

            int64_t chunkEnd = it.Position() + it.mRunLength;
            int64_t transitions = 0;
            bool reachedEnd = false;
            while (!context.IsCancelled())
            {
                if (!it.Advance() || it == end)
                {
                    reachedEnd = true;
                    break;
                }
                if (it.IsInGap())
                    break;
                out.WriteValue(context.SecondsFromZero(ToGraphTime(it.Position(), sampling)));
                ++transitions;
                chunkEnd = it.Position() + it.mRunLength;
                if (++sinceProgress == kProgressEvery)
                {
                    sinceProgress = 0;
                    const double done = ToGraphTime(it.Position(), sampling).GetDifferenceSeconds(interval.mBegin);
                    context.ReportProgress(duration > 0 ? std::clamp(done / duration, 0.0, 1.0) : 0.0);
                }
            }
            // Reached the end: the last run's end, within what the reader holds; else the
            // first sample where the loop stopped (a gap, or the cancelled position).
            const int64_t endSample = reachedEnd ? std::min(chunkEnd, readerEnd) : it.Position();
            out.PatchValue(endAt, context.SecondsFromZero(ToGraphTime(endSample, sampling)));
            out.PatchValue(countAt, transitions);
            if (reachedEnd)
            {
                it = end;
                break;
            }
        }
    }
    if (chunked)
        out.PatchValue(chunkCountAt, chunkCount);
    context.ReportProgress(1.0);
}

}  // namespace Zelkor::Graph
