/*
 * Hands out read access to an analyzer's frames, in two parallel families: plain frames and
 * key/value frames. A handle shares a state object, and its GetReader takes a reader from the
 * state's collection and packs it into a snapshot. The reader methods then work only on that
 * snapshot, whose index window includes its begin and excludes its end. Searches answer with a
 * bool and write an index, while direct access by index throws outside the window.
 */
#include "Analyzer/AnalyzerResultsHost.h"

#include "analyzer_node/ResultsHostState.h"

#include <stdexcept>

using Zelkor::Graph::AnalyzerDataCollection;
using Zelkor::Graph::IndexInterval;
using Zelkor::Graph::LegacyAnalyzerDataCollection;
using Zelkor::Graph::SampleInterval;

namespace {

// Writes the found index; false when there is none.
bool Found(const std::optional<std::uint64_t>& found, std::uint64_t* index)
{
    // The caller's index is written only on success, so after a failed search it still holds its
    // old value and must not be used.
    if (found)
        *index = *found;
    return found.has_value();
}

}  // namespace

// --- frames --------------------------------------------------------------------------

// The reader holds the collection too, so its window stays readable after every other
// owner has let go.
struct AnalyzerFrames::Reader::Snapshot
{
    // Members are destroyed in reverse order, so the reader goes before the pointer that keeps its
    // collection alive.
    std::shared_ptr<LegacyAnalyzerDataCollection> mCollection;
    LegacyAnalyzerDataCollection::Reader mReader;
};

AnalyzerFrames::AnalyzerFrames(std::shared_ptr<AnalyzerFramesState> state) : mState(std::move(state)) {}
// A copy shares the same state, so both copies hand out readers of the same collection.
AnalyzerFrames::AnalyzerFrames(const AnalyzerFrames&) = default;
AnalyzerFrames& AnalyzerFrames::operator=(const AnalyzerFrames&) = default;
AnalyzerFrames::~AnalyzerFrames() = default;

// Each call moves a new reader into a snapshot of its own, so separate readers share the
// collection but not the snapshot.
AnalyzerFrames::Reader AnalyzerFrames::GetReader() const
{
    auto reader = mState->mCollection->GetReader();
    return Reader(std::make_unique<Reader::Snapshot>(Reader::Snapshot{mState->mCollection, std::move(reader)}));
}

AnalyzerFrames::Reader::Reader(std::unique_ptr<Snapshot> snapshot) : mSnapshot(std::move(snapshot)) {}
// Defined here because destroying the unique pointer needs the full Snapshot type, which exists
// only in this source file.
AnalyzerFrames::Reader::~Reader() = default;
// A moved-from reader has no snapshot left, so it may only be destroyed or assigned to.
AnalyzerFrames::Reader::Reader(Reader&& other) noexcept = default;
AnalyzerFrames::Reader& AnalyzerFrames::Reader::operator=(Reader&& other) noexcept = default;

std::uint64_t AnalyzerFrames::Reader::GetBeginIndex() const { return mSnapshot->mReader.GetIndexInterval().mBegin; }
// One past the last readable index: with begin 10 and end 13, the indexes 10, 11 and 12 can be
// read.
std::uint64_t AnalyzerFrames::Reader::GetEndIndex() const { return mSnapshot->mReader.GetIndexInterval().mEnd; }

Frame AnalyzerFrames::Reader::GetFrame(std::uint64_t index) const
{
    const IndexInterval window = mSnapshot->mReader.GetIndexInterval();
    // Indexes are absolute, not offsets from the begin: with a window of 5 to 8, both 4 and 8
    // throw and 5 is the first frame.
    if (index < window.mBegin || index >= window.mEnd)
        throw std::out_of_range("Index not available");
    return mSnapshot->mReader[index];
}

bool AnalyzerFrames::Reader::GetFrameBefore(std::int64_t sample, std::uint64_t* index) const
{
    return Found(LegacyAnalyzerDataCollection::GetFrameBefore(mSnapshot->mReader, sample), index);
}

bool AnalyzerFrames::Reader::GetFrameStartingAtOrAfter(std::int64_t sample, std::uint64_t* index) const
{
    return Found(LegacyAnalyzerDataCollection::GetFrameStartingAtOrAfter(mSnapshot->mReader, sample), index);
}

// Both outputs are left untouched when the search finds nothing.
bool AnalyzerFrames::Reader::GetFramesInRange(std::int64_t firstSample, std::int64_t lastSample,
                                              std::uint64_t* firstIndex, std::uint64_t* lastIndex) const
{
    const auto found =
        LegacyAnalyzerDataCollection::GetFramesInRange(mSnapshot->mReader, SampleInterval{firstSample, lastSample});
    // The found interval excludes its end but the caller gets an inclusive last index: an interval
    // of 4 to 7 gives 4 and 6. The subtraction needs an interval that is not empty.
    if (!found)
        return false;
    *firstIndex = found->mBegin;
    *lastIndex = found->mEnd - 1;
    return true;
}

// --- key/value frames ----------------------------------------------------------------

struct AnalyzerFramesV2::Reader::Snapshot
{
    // Besides keeping the frames alive, the collection supplies the sampling for TimeOf and runs
    // the searches by time.
    std::shared_ptr<AnalyzerDataCollection> mCollection;
    AnalyzerDataCollection::Reader mReader;

    // The by-index getters below go through here, so the range check and its exception live in one
    // place.
    const FrameV2Record& At(std::uint64_t index) const
    {
        const IndexInterval window = mReader.GetIndexInterval();
        if (index < window.mBegin || index >= window.mEnd)
            throw std::out_of_range("Index not available");
        return mReader[index];
    }
    // Converts in two steps: the collection's sampling turns the sample into a graph time, which
    // then becomes the public time type.
    AnalyzerTime TimeOf(std::int64_t sample) const
    {
        return ToAnalyzerTime(AnalyzerDataCollection::TimeOf(mCollection->GetSampling(), sample));
    }
};

AnalyzerFramesV2::AnalyzerFramesV2(std::shared_ptr<AnalyzerFramesV2State> state) : mState(std::move(state)) {}
AnalyzerFramesV2::AnalyzerFramesV2(const AnalyzerFramesV2&) = default;
AnalyzerFramesV2& AnalyzerFramesV2::operator=(const AnalyzerFramesV2&) = default;
AnalyzerFramesV2::~AnalyzerFramesV2() = default;

AnalyzerFramesV2::Reader AnalyzerFramesV2::GetReader() const
{
    auto reader = mState->mCollection->GetReader();
    return Reader(std::make_unique<Reader::Snapshot>(Reader::Snapshot{mState->mCollection, std::move(reader)}));
}

AnalyzerFramesV2::Reader::Reader(std::unique_ptr<Snapshot> snapshot) : mSnapshot(std::move(snapshot)) {}
AnalyzerFramesV2::Reader::~Reader() = default;
AnalyzerFramesV2::Reader::Reader(Reader&& other) noexcept = default;
AnalyzerFramesV2::Reader& AnalyzerFramesV2::Reader::operator=(Reader&& other) noexcept = default;

std::uint64_t AnalyzerFramesV2::Reader::GetBeginIndex() const { return mSnapshot->mReader.GetIndexInterval().mBegin; }
std::uint64_t AnalyzerFramesV2::Reader::GetEndIndex() const { return mSnapshot->mReader.GetIndexInterval().mEnd; }
// The returned view does not own its characters, so a caller that keeps the type beyond this
// reader should copy it.
std::string_view AnalyzerFramesV2::Reader::GetType(std::uint64_t index) const { return mSnapshot->At(index).GetType(); }

std::int64_t AnalyzerFramesV2::Reader::GetStartSample(std::uint64_t index) const
{
    return mSnapshot->At(index).GetStartSample();
}

std::int64_t AnalyzerFramesV2::Reader::GetEndSample(std::uint64_t index) const
{
    return mSnapshot->At(index).GetEndSample();
}

// The time is worked out from the start sample on each call. The index check comes first, so a bad
// index throws before any conversion.
AnalyzerTime AnalyzerFramesV2::Reader::GetStartTime(std::uint64_t index) const
{
    return mSnapshot->TimeOf(mSnapshot->At(index).GetStartSample());
}

AnalyzerTime AnalyzerFramesV2::Reader::GetEndTime(std::uint64_t index) const
{
    return mSnapshot->TimeOf(mSnapshot->At(index).GetEndSample());
}

std::vector<AnalyzerFrameV2Entry> AnalyzerFramesV2::Reader::GetEntries(std::uint64_t index) const
{
    return mSnapshot->At(index).GetEntries();
}

bool AnalyzerFramesV2::Reader::GetFrameBefore(std::int64_t sample, std::uint64_t* index) const
{
    return Found(AnalyzerDataCollection::GetFrameBeforeSample(mSnapshot->mReader, sample), index);
}

bool AnalyzerFramesV2::Reader::GetFrameBefore(const AnalyzerTime& time, std::uint64_t* index) const
{
    // Unlike the search by sample, this one is called on the collection object itself, so it needs
    // the snapshot's collection as well as its reader.
    return Found(mSnapshot->mCollection->GetFrameBefore(mSnapshot->mReader, ToGraphTime(time)), index);
}

bool AnalyzerFramesV2::Reader::GetFrameStartingAtOrAfter(const AnalyzerTime& time, std::uint64_t* index) const
{
    return Found(mSnapshot->mCollection->GetFrameStartingAtOrAfter(mSnapshot->mReader, ToGraphTime(time)), index);
}
