#include "kez/recorder/DigitalSpanCopy.h"

#include "kez/recorder/DataRecorderChannels.h"

#include "digital/ByteArray.h"
#include "digital/Rle.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace Zelkor {

namespace {

using Digital::BitState;

// Runs per chunk handed to the copy, so that the buffer stays small whatever the span holds.
constexpr size_t kRunsPerChunk = 4096;

// Gathers runs into chunks of alternating levels and pushes each full chunk to the writer.
// Runs of one level in a row (the reader shows one at a block boundary, or beside a gap)
// become one run.
class RunChunker
{
public:
    explicit RunChunker(Graph::DigitalDataCollection2::Writer& writer) : mWriter(writer)
    {
        mBytes.reserve(kRunsPerChunk * Digital::kMaxRunBytes);
    }

    void Add(BitState level, int64_t length)
    {
        if (mRunLength > 0 && level == mRunLevel)
        {
            mRunLength += length;
            return;
        }
        if (mRunLength > 0)
            Emit();
        mRunLevel = level;
        mRunLength = length;
    }

    // Pushes what is gathered, the run still open included.
    void Finish()
    {
        if (mRunLength > 0)
            Emit();
        mRunLength = 0;
        Push();
    }

private:
    void Emit()
    {
        if (mRuns == 0)
            mChunkLevel = mRunLevel;
        const auto size = static_cast<int64_t>(mBytes.size());
        int64_t position = size;
        mBytes.resize(mBytes.size() + Digital::kMaxRunBytes);
        Digital::AppendRle(mBytes.data(), position, mRunLength);
        mBytes.resize(static_cast<size_t>(position));
        if (++mRuns == kRunsPerChunk)
            Push();
    }

    void Push()
    {
        if (mRuns == 0)
            return;
        mWriter.PushBack(Graph::DigitalData(
            Digital::DigitalSequence(Digital::CopyToByteArray(mBytes.data(), mBytes.size()), mChunkLevel)));
        mBytes.clear();
        mRuns = 0;
    }

    Graph::DigitalDataCollection2::Writer& mWriter;
    std::vector<uint8_t> mBytes;
    size_t mRuns = 0;
    BitState mChunkLevel = BitState::Low;
    // The run being gathered, not yet in mBytes.
    BitState mRunLevel = BitState::Low;
    int64_t mRunLength = 0;
};

}  // namespace

std::unique_ptr<Graph::DigitalDataCollection2> CopyDigitalSpan(Graph::DigitalDataCollection2& from,
                                                               const Graph::SampleInterval& span)
{
    if (!from.IsReady())
        return nullptr;
    const Graph::DigitalDataCollection2::Reader reader = from.GetReader();
    const Graph::SampleInterval stored = reader.GetSampleInterval();
    const int64_t begin = std::max(span.mBegin, stored.mBegin);
    const int64_t end = std::min(span.mEnd, stored.mEnd);
    if (begin >= end)
        return nullptr;

    auto copy = std::make_unique<Graph::DigitalDataCollection2>();
    copy->SetSamplingConfiguration(from.GetSamplingConfiguration());
    copy->JoinChunksUpTo(kJoinedDigitalBlockBytes);
    // The last run stays in the copy's pending block, which its readers see as they see the
    // stored ones: no flush needed, and the copy could still be appended to.
    {
        Graph::DigitalDataCollection2::Writer writer = copy->GetWriter();
        writer.SetNextSampleNumber(begin);
        RunChunker chunks(writer);
        // The run found may start before `begin`, and the last one reach past `end`: both are cut.
        auto it = reader.FindEdge(begin);
        int64_t runEnd = begin;
        do
        {
            const int64_t runStart = std::max(it.mRunStart, begin);
            runEnd = std::min(it.mRunStart + it.mRunLength, end);
            chunks.Add(it.IsInGap() ? BitState::Low : it.mBitState, runEnd - runStart);
        } while (runEnd < end && it.Advance());
        chunks.Finish();
    }
    return copy;
}

}  // namespace Zelkor
