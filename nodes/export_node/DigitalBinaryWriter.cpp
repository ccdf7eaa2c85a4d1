/*
 * Writes a digital channel's runs as chunks of transition times. Write clips the interval to the
 * held data and finds the first run and the exclusive end. It then either hands a large stretch
 * without gaps to WriteTransitionsInSegments, which converts pieces separately and writes them in
 * order, or walks run by run and opens a new chunk after each gap. Fields not known in advance go
 * out as zeros and are patched through a stream position noted just before them. Both paths must
 * produce the same chunk layout.
 */
#include "export_node/DigitalBinaryWriter.h"

#include "export_node/BinaryHeader.h"
#include "export_node/OrderedFormatter.h"
#include "export_node/SampleSeconds.h"
#include "zelkor_base/Logging.h"

#include <algorithm>
#include <cstring>

namespace Zelkor::Graph {

namespace {

// Looks at the block headers of the whole collection, not just the interval, so a gap outside the
// exported range also selects the run-by-run walk.
bool HasGapBlocks(const DigitalDataCollection2::Reader& reader)
{
    const auto& blocks = reader.GetHeaderReader();
    for (auto it = blocks.Begin(); it != blocks.End(); ++it)
        if ((*it)->mKind != 0)
            return true;
    return false;
}

// The transitions of one chunk without gaps, from the run after `first` up to `end`:
// cut at sample numbers, each piece found from its own first run and converted on a
// worker, written in order. Returns the number of transitions.
int64_t WriteTransitionsInSegments(ExportStream& out, const DigitalDataCollection2::Reader& reader,
                                   const SamplingConfiguration& sampling,
                                   const DigitalDataCollection2::EdgeIterator& first,
                                   const DigitalDataCollection2::EdgeIterator& end, const ExportContext& context)
{
    // The first run's start is not a transition, because the chunk header already gives its level
    // and begin time. The range therefore starts one sample later, and its end is exclusive.
    const int64_t from = first.Position() + 1;
    const int64_t to = end.Position();
    const int64_t span = to - from;
    // Aims at 4096 samples or more per segment; a shorter span becomes a single segment.
    const int64_t segments = std::clamp<int64_t>(span / 4096, 1, kMaxSegments);
    // The last segment takes the remainder of the division: a span of 10001 in 2 segments is cut
    // into 5000 and 5001 samples.
    auto boundary = [&](int64_t j) { return j == segments ? to : from + span / segments * j; };
    // Sized before the work starts, so each segment writes its own element and needs no lock.
    std::vector<int64_t> counts(static_cast<size_t>(segments), 0);
    const SampleSeconds seconds(sampling, context.mZeroTime);
    const SegmentFormatter format = [&](size_t segment, std::string& bytes) {
        const auto j = static_cast<int64_t>(segment);
        const int64_t limit = boundary(j + 1);
        auto it = reader.FindEdge(boundary(j));
        // FindEdge gives the run holding the boundary sample. For a boundary at 5000 and a run
        // starting at 4990, that transition belongs to the segment before, so this one starts at
        // the next run. A run starting exactly at 5000 belongs here. Every transition is thus
        // written once.
        if (it.Position() < boundary(j) && !it.Advance())
            return;
        // Batches: the walk gathers positions, then one loop without calls converts them
        // (the divisions of neighbouring transitions overlap) straight into the text.
        constexpr size_t kBatch = 1024;
        int64_t positions[kBatch];
        int64_t count = 0;
        bool more = true;
        while (more)
        {
            size_t filled = 0;
            // The assignment is intended: more turns false once a run starts at or after the
            // limit. When the batch is full the left side stops the test, more stays true and the
            // outer loop fills another batch.
            while (filled < kBatch && (more = it.Position() < limit))
            {
                positions[filled++] = it.Position();
                if (!it.Advance())
                {
                    more = false;
                    break;
                }
            }
            const size_t used = bytes.size();
            // Grows the text by exactly this batch, so the loop below can write in place.
            bytes.resize(used + filled * sizeof(double));
            char* p = bytes.data() + used;
            for (size_t k = 0; k < filled; ++k, p += sizeof(double))
            {
                const double value = seconds(positions[k]);
                std::memcpy(p, &value, sizeof(value));
            }
            count += static_cast<int64_t>(filled);
        }
        counts[segment] = count;
    };
    // FormatInOrder may write fewer segments than asked. Only the counts of those written are
    // added, so the total matches the doubles in the file.
    const size_t written = FormatInOrder(out, static_cast<size_t>(segments), format, context, context.mFormatThreads);
    int64_t total = 0;
    for (size_t i = 0; i < written; ++i)
        total += counts[i];
    return total;
}

}  // namespace

void DigitalBinaryWriter::Write(ExportStream& out, const ExportContext& context)
{
    const auto& reader = mChannel.mReader;
    const auto& sampling = mChannel.mSamplingConfiguration;
    const bool chunked = mVersion >= ZelkorDigitalBinaryVersion::GapSupport;

    WriteBinaryHeader(out, static_cast<int32_t>(mVersion), ZelkorBinaryDataType::Digital);
    // Used only with the chunked layout; the legacy one has no chunk count.
    const uint64_t chunkCountAt = out.Position();
    if (chunked)
        out.WriteValue(int64_t{0});

    int64_t chunkCount = 0;
    // A channel without samples skips all the lookups and leaves the header, plus a chunk count of
    // 0 when chunked.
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
        // Makes end exclusive. With the interval ending at sample 1000, a run starting at 990
        // still has samples inside, so end moves to the run after it; a run starting at 1000 stays
        // out.
        if (end != reader.EdgeEnd() && end.Position() != samples.mEnd)
            end.Advance();

        // One chunk without gaps, large enough to share out: transitions on worker threads.
        if (chunked && context.mFormatThreads > 0 && it != end && samples.Length() >= kMinSamplesForSegments &&
            !HasGapBlocks(reader))
        {
            // Here the chunk's end can be found before its transitions, so only the two counts
            // need patching. The field order must stay that of the walk below.
            out.WriteValue(static_cast<int32_t>(it.mBitState == Digital::BitState::High ? 1 : 0));
            out.WriteValue(sampling.mSampleRate);
            const GraphTime runBegin = ToGraphTime(it.Position(), sampling);
            out.WriteValue(context.SecondsFromZero(runBegin > interval.mBegin ? runBegin : interval.mBegin));
            // The chunk ends where the last run before the end ends, within what the reader holds.
            const auto last = reader.FindEdge(end.Position() - 1);
            const int64_t endSample = std::min(last.Position() + last.mRunLength, readerEnd);
            out.WriteValue(context.SecondsFromZero(ToGraphTime(endSample, sampling)));
            const uint64_t countAt = out.Position();
            out.WriteValue(int64_t{0});
            // The argument is evaluated first, so the transitions are already in the stream behind
            // the placeholder when the count is patched.
            out.PatchValue(countAt, WriteTransitionsInSegments(out, reader, sampling, it, end, context));
            out.PatchValue(chunkCountAt, int64_t{1});
            context.ReportProgress(1.0);
            return;
        }

        uint32_t sinceProgress = 0;
        while (!context.IsCancelled())
        {
            // Gap runs are skipped before a chunk is opened, so a gap at the very end adds no
            // empty chunk.
            while (it != end && it.IsInGap())
                it.Advance();
            if (it == end)
                break;
            // Reached only when data follows the gap, so a legacy export that merely ends in a gap
            // logs no warning.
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

            const SampleSeconds seconds(sampling, context.mZeroTime);
            // Follows the end of the latest run in the chunk, which becomes the chunk's end time
            // if the walk reaches the end.
            int64_t chunkEnd = it.Position() + it.mRunLength;
            int64_t transitions = 0;
            bool reachedEnd = false;
            while (!context.IsCancelled())
            {
                // Advancing first leaves out the opening run's start. Runs starting at 0, 100 and
                // 250, the last 150 samples long, give two transitions, at 100 and 250, and an end
                // at sample 400.
                if (!it.Advance() || it == end)
                {
                    reachedEnd = true;
                    break;
                }
                // The start of a gap is not written as a transition. The iterator stays on it, and
                // the outer loop skips it and opens the next chunk.
                if (it.IsInGap())
                    break;
                out.WriteValue(seconds(it.Position()));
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
            // After a gap the outer loop goes on from the iterator's place; after a cancel its
            // condition ends it.
            if (reachedEnd)
            {
                it = end;
                break;
            }
        }
    }
    // Also runs after a cancel, so the count matches the chunks in the file.
    if (chunked)
        out.PatchValue(chunkCountAt, chunkCount);
    context.ReportProgress(1.0);
}

}  // namespace Zelkor::Graph
