/*
 * Streams one channel's samples as float volts, keeping every d-th one. The sample count goes out
 * as a zero and is patched at the end, so a cancelled export still carries the count of what was
 * written. Samples are taken chunk by chunk from the reader, and every piece starts a multiple of
 * d from the first sample, which keeps the spacing even across chunk borders.
 */
#include "export_node/AnalogBinaryWriter.h"

#include "export_node/BinaryHeader.h"
#include "zelkor_base/Logging.h"

#include <algorithm>

namespace Zelkor::Graph {

namespace {

// Bounds one Claim to 4 MiB of floats when d is 1, and sets how often cancelling is checked within
// a large chunk.
constexpr int64_t kPieceSamples = 1 << 20;

}  // namespace

void AnalogBinaryWriter::Write(ExportStream& out, const ExportContext& context)
{
    ZLOG_DEBUG(Loggers::main, "Exporting analog data to binary from {} to {}", context.mInterval.mBegin,
               context.mInterval.mEnd);
    const auto& reader = mChannel.mReader;
    const auto& sampling = mChannel.mSamplingConfiguration;
    const SampleInterval held = reader.GetSampleInterval();
    SampleInterval samples = context.mInterval.ToSampleInterval(sampling);
    // An interval outside the held samples collapses to an empty one. The end is clamped against
    // the new begin, so the length cannot be negative.
    samples.mBegin = std::clamp(samples.mBegin, held.mBegin, held.mEnd);
    samples.mEnd = std::clamp(samples.mEnd, samples.mBegin, held.mEnd);
    const int64_t d = context.mDownsample;

    auto it = reader.IteratorAt(samples.mBegin);
    WriteBinaryHeader(out, 0, ZelkorBinaryDataType::Analog);
    out.WriteValue(context.SecondsFromZero(ToGraphTime(samples.mBegin, sampling)));
    out.WriteValue(static_cast<int64_t>(sampling.mSampleRate));
    out.WriteValue(d);
    const uint64_t countAt = out.Position();
    out.WriteValue(int64_t{0});

    const LinearTransform transform = mChannel.mTransform;
    const int64_t total = samples.Length();
    int64_t consumed = 0;
    int64_t written = 0;
    while (consumed < total && !context.IsCancelled())
    {
        const auto chunk = it.GetChunkSamples();
        // An empty chunk would leave consumed unchanged and the loop would never end.
        if (chunk.empty())
            break;
        const int64_t piece = std::min({static_cast<int64_t>(chunk.size()), kPieceSamples, total - consumed});
        // Rounds up: a piece of 10 with d = 4 gives k = 3, samples 0, 4 and 8. The step is then
        // 12, two samples into the next piece, where the next value is due.
        const int64_t k = (piece + d - 1) / d;
        char* target = out.Claim(static_cast<size_t>(k) * sizeof(float));
        for (int64_t j = 0; j < k; ++j)
        {
            const float volts = static_cast<float>(transform.Apply(chunk[static_cast<size_t>(j * d)]));
            std::memcpy(target + j * sizeof(float), &volts, sizeof(float));
        }
        out.Commit(target + k * sizeof(float));
        written += k;
        context.ReportProgress(static_cast<double>(consumed) / static_cast<double>(total));
        // The last step may overshoot the interval, so it is cut to what remains.
        const int64_t step = std::min(d * k, total - consumed);
        consumed += step;
        it += step;
    }
    out.PatchValue(countAt, written);
    context.ReportProgress(1.0);
}

}  // namespace Zelkor::Graph
