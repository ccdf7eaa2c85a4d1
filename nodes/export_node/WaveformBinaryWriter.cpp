/*
 * Writes one channel's waveforms as binary records behind a shared header. Write picks the
 * waveforms, by id or by interval, and hands each one that passes the request limit and the
 * trigger test to WriteWaveform, which walks its chunks and emits codes or volts. Neither the
 * number of waveforms nor a waveform's sample count is known in advance, so both methods reserve
 * an int64, remember its position and patch it afterwards. Cancellation ends the loops early, but
 * the patches still run, so the counts match what was written.
 */
#include "export_node/WaveformBinaryWriter.h"

#include "export_node/BinaryHeader.h"
#include "export_node/WaveformTriggers.h"
#include "zelkor_base/Assert.h"
#include "zelkor_base/Logging.h"

#include <algorithm>

namespace Zelkor::Graph {

namespace {

// Values converted per stream claim.
constexpr int64_t kPieceValues = 1 << 15;

}  // namespace

// Keeps a reference to the channel, which must outlive the writer.
WaveformBinaryWriter::WaveformBinaryWriter(const WaveformChannelInfo& channel, ZelkorBinaryDataType type)
    : mChannel(channel), mType(type)
{
    // Every type other than WaveformAdc would be written as float volts, so the two accepted types
    // are checked here.
    ZELKOR_ASSERT(type == ZelkorBinaryDataType::WaveformAdc || type == ZelkorBinaryDataType::Analog, "Invalid type");
}

void WaveformBinaryWriter::Write(ExportStream& out, const ExportContext& context)
{
    ZLOG_DEBUG(Loggers::main, "Exporting waveform data to binary from {} to {}", context.mInterval.mBegin,
               context.mInterval.mEnd);
    WriteBinaryHeader(out, 1, mType);
    const uint64_t countAt = out.Position();
    out.WriteValue(int64_t{0});

    int64_t count = 0;
    if (mChannel.mReader)
    {
        const auto& reader = *mChannel.mReader;
        WaveformDataCollection::WaveformIterator first;
        WaveformDataCollection::WaveformIterator last;
        if (mChannel.mWaveformId.has_value())
        {
            first = reader.FindWaveform(*mChannel.mWaveformId);
            // A named waveform gives a range of one. If it is not found, first and last are both
            // the end and nothing is written.
            last = first == reader.WaveformEnd() ? first : WaveformDataCollection::WaveformIterator(first).operator++();
        }
        else
            std::tie(first, last) = reader.FindWaveformsInInterval(context.mInterval);

        const double duration = context.mInterval.mEnd.GetDifferenceSeconds(context.mInterval.mBegin);
        for (auto waveform = first; !(waveform == last) && !context.IsCancelled(); ++waveform)
        {
            if (!waveform.HasChunks())
                continue;
            const PackedWaveformData& head = *waveform.FirstChunk();
            // Stops instead of skipping, which relies on request ids not falling from one waveform
            // to the next.
            if (context.mRequestIdLimit.has_value() && head.mRequestId > *context.mRequestIdLimit)
                break;
            if (!ExportsWaveform(mChannel, head))
                continue;
            // Counted before its record is written, so a record cut short by a cancellation is
            // still included.
            ++count;
            WriteWaveform(out, context, waveform);
            if (duration > 0)
                context.ReportProgress(
                    std::clamp(head.GetEndTime().GetDifferenceSeconds(context.mInterval.mBegin) / duration, 0.0, 1.0));
        }
    }
    out.PatchValue(countAt, count);
    context.ReportProgress(1.0);
}

void WaveformBinaryWriter::WriteWaveform(ExportStream& out, const ExportContext& context,
                                         const WaveformDataCollection::WaveformIterator& waveform)
{
    const PackedWaveformData& head = *waveform.FirstChunk();
    const double rate = head.mSampleRate;
    const GraphTime start = head.mStartTime;
    const SampleInterval range = waveform.GetSampleRange();
    const SampleInterval wanted = context.mInterval.ToSampleInterval(rate, start);
    // Clips the wanted samples to the stored ones. Raising b to at least a turns a missing overlap
    // into an empty range; such a waveform still gets a record, with a sample count of 0.
    const int64_t a = std::max(wanted.mBegin, range.mBegin);
    const int64_t b = std::max(a, std::min(wanted.mEnd, range.mEnd));
    const int64_t d = context.mDownsample;

    out.WriteValue(context.SecondsFromZero(ToGraphTime(a, rate, start)));
    out.WriteValue(context.SecondsFromZero(head.GetTriggerTime()));
    out.WriteValue(rate);
    out.WriteValue(d);
    const bool codes = mType == ZelkorBinaryDataType::WaveformAdc;
    if (codes)
    {
        out.WriteValue(head.mTransform.mScale);
        out.WriteValue(head.mTransform.mTranslation);
        out.WriteValue(head.mCodePair[0]);
        out.WriteValue(head.mCodePair[1]);
    }
    const uint64_t countAt = out.Position();
    out.WriteValue(int64_t{0});

    int64_t written = 0;
    int64_t stepped = 0;  // stored samples of [a, b) passed so far
    for (auto chunk = waveform.FirstChunk(); !(chunk == waveform.EndChunk()) && !context.IsCancelled(); ++chunk)
    {
        const int64_t lo = std::max(a, chunk->mSampleInterval.mBegin);
        const int64_t hi = std::min(b, chunk->mSampleInterval.mEnd);
        if (lo >= hi)
            continue;
        const int16_t* samples = chunk->mSamples.data() + (lo - chunk->mSampleInterval.mBegin);
        const int64_t length = hi - lo;
        // Index in this chunk of the next sample to take, so that the step of d carries on across
        // chunks. With d = 4 and 10 samples passed, 10 % 4 = 2 and j = 2, which is sample 12 of
        // the range.
        int64_t j = (d - stepped % d) % d;
        stepped += length;
        if (codes && d == 1)
        {
            // Without downsampling the stored codes are already the output, so the whole stretch
            // goes out in one write.
            out.Write(samples, static_cast<size_t>(length) * sizeof(int16_t));
            written += length;
            continue;
        }
        // Volts use each chunk's own transform.
        const LinearTransform transform = chunk->mTransform;
        while (j < length && !context.IsCancelled())
        {
            // Values left in this chunk, rounded up: length 10, j = 2 and d = 4 give (8 + 3) / 4 =
            // 2, the samples 2 and 6. The cap bounds each claim and lets a cancellation act
            // between pieces.
            const int64_t k = std::min(kPieceValues, (length - j + d - 1) / d);
            if (codes)
            {
                auto* target = reinterpret_cast<int16_t*>(out.Claim(static_cast<size_t>(k) * sizeof(int16_t)));
                for (int64_t i = 0; i < k; ++i)
                    target[i] = samples[j + i * d];
                out.Commit(reinterpret_cast<const char*>(target + k));
            }
            else
            {
                char* target = out.Claim(static_cast<size_t>(k) * sizeof(float));
                for (int64_t i = 0; i < k; ++i)
                {
                    const float volts = static_cast<float>(transform.Apply(samples[j + i * d]));
                    std::memcpy(target + i * sizeof(float), &volts, sizeof(float));
                }
                out.Commit(target + k * sizeof(float));
            }
            written += k;
            j += k * d;
        }
    }
    out.PatchValue(countAt, written);
}

}  // namespace Zelkor::Graph
