/*
 * Merges the waveform chunks of several channels into CSV rows in two phases. PlanRows first walks
 * the channels' chunks in key order on the calling thread and records which samples become rows,
 * from which chunks, cut into segments of bounded row count. FormatInOrder then has the segments
 * turned into text by FormatPiece, possibly on several threads, and writes them in order. The
 * finished plan is shared by the workers and only read, so it must be complete before formatting
 * starts and live until it ends.
 */
#include "export_node/WaveformCsvWriter.h"

#include "export_node/CsvText.h"
#include "export_node/OrderedFormatter.h"
#include "export_node/WaveformTriggers.h"
#include "zelkor_base/Assert.h"
#include "zelkor_base/Logging.h"

#include <algorithm>
#include <deque>
#include <utility>

namespace Zelkor::Graph {

namespace {

using ChunkIterator = WaveformDataCollection::ChunkIterator;

// Rows formatted as one unit of work.
constexpr int64_t kRowsPerSegment = 1 << 15;

// One channel's position in the merge. After each move mCurrent is either at the end or on a chunk
// the channel writes, so PlanRows can compare keys without testing triggers itself.
struct ChannelRange
{
    ChunkIterator mCurrent;
    ChunkIterator mEnd;
    const WaveformChannelInfo* mChannel = nullptr;
    bool Exhausted() const { return mCurrent == mEnd; }
    // Pairs compare by waveform id first and chunk index second, so (3, 7) comes before (4, 0).
    // Must not be called on an exhausted range.
    std::pair<uint64_t, uint64_t> Key() const { return {mCurrent->mWaveformId, mCurrent->mWaveformChunkIndex}; }
    // Moves past the chunks of the waveforms the channel does not write.
    void SkipUnwritten()
    {
        while (!Exhausted() && mChannel != nullptr && !ExportsWaveform(*mChannel, *mCurrent))
            ++mCurrent;
    }
    void Advance()
    {
        ++mCurrent;
        SkipUnwritten();
    }
};

ChannelRange ChunksToWrite(const WaveformChannelInfo& channel, const ExportContext& context)
{
    // A channel without a reader gets a default range, which counts as exhausted: its column stays
    // but its cells are empty.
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
    ChannelRange range{begin, end, &channel};
    // The first chunk in the interval may belong to an unwritten waveform, so the rule is
    // established before the first Key call.
    range.SkipUnwritten();
    return range;
}

// Rows at the samples mFrom, mFrom + d, ... below mTo of one chunk key; mChunks holds, per
// channel, its chunk of that key or null (an empty cell).
struct Piece
{
    size_t mChunks = 0;  // offset into the flat list of chunk pointers
    // Supplies rate, start time and trigger for the rows' two time columns.
    const PackedWaveformData* mTiming = nullptr;
    int64_t mFrom = 0;
    int64_t mTo = 0;
};

// The volts text of every code a converter can deliver, for one transform: each cell is
// then a copy instead of a conversion. Exactly FormatFixed<6> of the volts, by construction.
class VoltsTable
{
public:
    // Requires lowest <= highest, which TableFor checks; the range -2048 to 2047 gives 4096 cells.
    VoltsTable(const LinearTransform& transform, int16_t lowest, int16_t highest)
        : mTransform(transform), mLowest(lowest), mHighest(highest)
    {
        const size_t count = static_cast<size_t>(static_cast<int32_t>(highest) - lowest + 1);
        mCells.resize(count);
        for (size_t i = 0; i < count; ++i)
        {
            char text[kMaxFixedTextBytes];
            const char* end =
                FormatFixed<6>(text, transform.Apply(static_cast<int16_t>(lowest + static_cast<int32_t>(i))));
            const auto length = static_cast<size_t>(end - text);
            // A cell keeps at most 22 bytes of text. One longer value empties the whole table, and
            // Write then formats every code directly.
            if (length >= sizeof(Cell::mText))
            {
                mCells.clear();  // values too long to keep: format each cell
                return;
            }
            std::memcpy(mCells[i].mText, text, length);
            mCells[i].mLength = static_cast<uint8_t>(length);
        }
    }
    bool Matches(const LinearTransform& transform, int16_t lowest, int16_t highest) const
    {
        return transform == mTransform && lowest == mLowest && highest == mHighest;
    }
    // Copies all 23 bytes whatever the text's length, so `out` needs that much room; the next
    // write starts at the returned end and covers the surplus. Codes outside the table's range are
    // formatted directly.
    char* Write(char* out, int16_t code) const
    {
        if (code < mLowest || code > mHighest || mCells.empty())
            return FormatFixed<6>(out, mTransform.Apply(code));
        const Cell& cell = mCells[static_cast<size_t>(code - mLowest)];
        std::memcpy(out, cell.mText, sizeof(cell.mText));
        return out + cell.mLength;
    }

private:
    struct Cell
    {
        char mText[23];
        uint8_t mLength = 0;
    };
    LinearTransform mTransform;
    int16_t mLowest;
    int16_t mHighest;
    std::vector<Cell> mCells;
};

struct Plan
{
    // A deque, because mChunkTables points at its elements and adding more at the end must not
    // move them.
    std::deque<VoltsTable> mTables;
    // Per piece and channel: the chunk of the piece's key, or null, and its table.
    std::vector<const PackedWaveformData*> mChunks;
    std::vector<const VoltsTable*> mChunkTables;
    std::vector<Piece> mPieces;
    // Segment s covers the pieces from entry s up to entry s + 1, so a plan without rows holds
    // just the 0 and has no segments.
    std::vector<size_t> mSegmentStarts;  // first piece of each segment, then the end
};

// Chunks with equal transform and code range share one table, across channels too. An inverted
// code range gives null, and FormatPiece then converts each code itself.
const VoltsTable* TableFor(Plan& plan, const PackedWaveformData& chunk)
{
    const auto [lowest, highest] = chunk.mCodePair;
    if (lowest > highest)
        return nullptr;
    for (const auto& table : plan.mTables)
        if (table.Matches(chunk.mTransform, lowest, highest))
            return &table;
    return &plan.mTables.emplace_back(chunk.mTransform, lowest, highest);
}

// Walks the chunk keys in order, as the rows will, and cuts the rows into segments.
Plan PlanRows(const std::vector<WaveformChannelInfo>& channels, const ExportContext& context)
{
    const int64_t d = context.mDownsample;
    const size_t count = channels.size();
    std::vector<ChannelRange> ranges;
    for (const auto& channel : channels)
        ranges.push_back(ChunksToWrite(channel, context));

    Plan plan;
    std::vector<char> taking(count, 0);
    // Rows of one waveform lie on one grid: its first written sample plus multiples of d,
    // whichever channel's piece a row comes from.
    std::optional<uint64_t> previousWaveform;
    int64_t origin = 0;
    int64_t rowsInSegment = 0;
    plan.mSegmentStarts.push_back(0);
    while (true)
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
            // Only channels whose chunk has the same key and the same sample range join these
            // rows. One with the same key but another range is not advanced, so a later round
            // picks it up under that key.
            taking[i] =
                !ranges[i].Exhausted() && ranges[i].Key() == key && ranges[i].mCurrent->mSampleInterval == shape;
            if (taking[i])
                last = i;
        }

        const PackedWaveformData& chunk = *ranges[last].mCurrent;
        const GraphInterval part = ComputeIntersection(context.mInterval, chunk.GetGraphInterval());
        SampleInterval samples = part.ToSampleInterval(chunk.mSampleRate, chunk.mStartTime);
        // FormatPiece indexes the samples without a check, so the range converted from times is
        // clipped to the stored one.
        samples.mBegin = std::max(samples.mBegin, shape.mBegin);
        samples.mEnd = std::min(samples.mEnd, shape.mEnd);
        if (samples.Length() > 0)
        {
            if (!previousWaveform.has_value() || *previousWaveform != chunk.mWaveformId)
                origin = samples.mBegin;
            previousWaveform = chunk.mWaveformId;
            // The first grid sample at or after the piece's begin (the piece may start
            // before the origin when another channel's chunk of the same key started later).
            const int64_t offset = samples.mBegin - origin;
            // Rounds up to the grid for either sign, as integer division truncates towards zero.
            // With d = 4, offset 10 gives 3 steps (sample origin + 12) and offset -10 gives -2
            // (origin - 8).
            const int64_t steps = offset >= 0 ? (offset + d - 1) / d : -(-offset / d);
            int64_t sample = origin + steps * d;
            const size_t chunksAt = plan.mChunks.size();
            for (size_t i = 0; i < count; ++i)
            {
                // The pointer is used after these iterators are gone, so the chunk must stay in
                // place until formatting ends.
                const PackedWaveformData* own = taking[i] ? &*ranges[i].mCurrent : nullptr;
                plan.mChunks.push_back(own);
                plan.mChunkTables.push_back(own == nullptr ? nullptr : TableFor(plan, *own));
            }
            while (sample < samples.mEnd)
            {
                // Takes what the open segment still has room for, or the rows left, rounded up:
                // from sample 12 to 20 with d = 4 that is (8 + 3) / 4 = 2 rows, 12 and 16. A long
                // chunk is thus split over segments, and short ones share one.
                const int64_t rows = std::min(kRowsPerSegment - rowsInSegment, (samples.mEnd - sample + d - 1) / d);
                const int64_t to = std::min(samples.mEnd, sample + rows * d);
                plan.mPieces.push_back({chunksAt, &chunk, sample, to});
                sample += rows * d;
                rowsInSegment += rows;
                if (rowsInSegment == kRowsPerSegment)
                {
                    plan.mSegmentStarts.push_back(plan.mPieces.size());
                    rowsInSegment = 0;
                }
            }
        }
        // Also runs when the chunk gave no rows; otherwise the same key would be found again and
        // the loop would not end.
        for (size_t i = 0; i < count; ++i)
            if (taking[i])
                ranges[i].Advance();
    }
    // Closes a partly filled last segment. When the last one was just closed, or there are no
    // pieces, the end is already recorded.
    if (plan.mSegmentStarts.back() != plan.mPieces.size())
        plan.mSegmentStarts.push_back(plan.mPieces.size());
    return plan;
}

// Appends one piece's rows to `text`. Several calls may run at once on the same plan, so it
// changes nothing but `text` and its own row buffer.
void FormatPiece(const Piece& piece, const Plan& plan, size_t count, const ExportContext& context, std::string& text)
{
    const PackedWaveformData& timing = *piece.mTiming;
    const GraphTime trigger = timing.GetTriggerTime();
    const PackedWaveformData* const* chunks = plan.mChunks.data() + piece.mChunks;
    const VoltsTable* const* tables = plan.mChunkTables.data() + piece.mChunks;
    std::vector<char> row(2 * kMaxTimeCellBytes + count * (kMaxFixedTextBytes + 1) + kCsvLineEnd.size() + 2);
    // An estimate to limit regrowth, 80 bytes a row for four channels; longer rows still fit
    // because append grows the string.
    text.reserve(text.size() +
                 static_cast<size_t>((piece.mTo - piece.mFrom) / context.mDownsample + 1) * (40 + 10 * count));
    for (int64_t sample = piece.mFrom; sample < piece.mTo; sample += context.mDownsample)
    {
        const GraphTime t = ToGraphTime(sample, timing.mSampleRate, timing.mStartTime);
        char* p = row.data();
        p = FormatFixed<12>(p, t.GetDifferenceSeconds(trigger));
        *p++ = ',';
        p = WriteTimeCell<12>(p, t, context);
        for (size_t i = 0; i < count; ++i)
        {
            *p++ = ',';
            // A null chunk writes nothing after its comma, which leaves the cell empty and the
            // columns aligned.
            if (const PackedWaveformData* own = chunks[i])
            {
                // Sample numbers count within the waveform, the array from the chunk's begin:
                // sample 70000 of a chunk beginning at 65536 is element 4464.
                const int16_t code = own->mSamples[static_cast<size_t>(sample - own->mSampleInterval.mBegin)];
                p = tables[i] != nullptr ? tables[i]->Write(p, code) : FormatFixed<6>(p, own->mTransform.Apply(code));
            }
        }
        std::memcpy(p, kCsvLineEnd.data(), kCsvLineEnd.size());
        p += kCsvLineEnd.size();
        text.append(row.data(), static_cast<size_t>(p - row.data()));
    }
}

}  // namespace

// Keeps a reference to the vector, which must outlive the writer.
WaveformCsvWriter::WaveformCsvWriter(const std::vector<WaveformChannelInfo>& channels) : mChannels(channels)
{
    ZELKOR_ASSERT(channels.size() > 0, "Exporter requires at least one channel");
}

void WaveformCsvWriter::Write(ExportStream& out, const ExportContext& context)
{
    // The planning divides by the downsample and the row loop advances by it, so zero must not get
    // through.
    ZELKOR_ASSERT_AS(context.mDownsample > 0, "downsample > 0");
    ZLOG_DEBUG(Loggers::main, "Exporting waveform data to CSV from {} to {}", context.mInterval.mBegin,
               context.mInterval.mEnd);
    WriteCsvHeader(out, "Trigger [s],Time [s]", mChannels);
    const Plan plan = PlanRows(mChannels, context);
    const size_t count = mChannels.size();
    FormatInOrder(
        out, plan.mSegmentStarts.size() - 1,
        [&](size_t segment, std::string& text) {
            for (size_t p = plan.mSegmentStarts[segment]; p < plan.mSegmentStarts[segment + 1]; ++p)
                FormatPiece(plan.mPieces[p], plan, count, context, text);
        },
        context, context.mFormatThreads);
    context.ReportProgress(1.0);
}

}  // namespace Zelkor::Graph
