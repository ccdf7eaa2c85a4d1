#pragma once
// The paged collections behind a results store: frames, key/value frames and markers.
// Each is the paged element store over its element type with the default release hook and
// no memory hooks (the store counts bytes itself), plus searches by sample number or time.
//
// Key/value frames are kept in the compact FrameV2Record (FrameV2Data.h).
//
// Every search runs on a reader's window, a stable snapshot while the plug-in appends and
// the host discards, takes no lock, and is a binary search that assumes the elements are
// ordered by the compared key. Frames compare their samples signed, markers unsigned, key/
// value frames by GraphTime's tolerant comparisons. A search on a reader whose collection
// is gone finds nothing; callers keep the collection alive while they search.

#include "Analyzer/AnalyzerResults.h"
#include "Analyzer/Frame.h"
#include "analog_data/DataCollectionInternals.h"
#include "analyzer_node/FrameV2Data.h"
#include "analyzer_node/MappedPageMemory.h"
#include "graph_time/GraphInterval.h"
#include "graph_time/GraphTime.h"
#include "graph_time/SampleInterval.h"
#include "graph_time/SamplingConfiguration.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

namespace Zelkor::Graph {

struct MarkerData
{
    std::uint64_t mSample = 0;
    AnalyzerResults::MarkerType mType = AnalyzerResults::MarkerType::Dot;
};

// A collection with the operations the results store needs under the state mutex.
template <typename T>
class ResultCollection : public Detail::DataCollectionInternals<T, Detail::MappedPageMemory<65536 * sizeof(T)>>
{
public:
    using Base = Detail::DataCollectionInternals<T, Detail::MappedPageMemory<65536 * sizeof(T)>>;
    using Reader = typename Base::Reader;

    ResultCollection() : Base(typename Base::Configuration{}) {}

    // Appends under the state mutex; returns the new element's index.
    template <typename U>
    std::uint64_t Append(U&& element)
    {
        return AppendThen(std::forward<U>(element), [](std::uint64_t) {});
    }

    // Items that a new reader would see: from the first index to keep to the end, capped
    // by the newest index to keep.
    std::uint64_t KeptCount() const
    {
        const auto state = this->GetState();
        const std::uint64_t end = state.mKeepEnd ? std::min(state.mEndIndex, *state.mKeepEnd) : state.mEndIndex;
        return end > state.mOldestIndexToKeep ? end - state.mOldestIndexToKeep : 0;
    }

    // The end index, capped by the newest index to keep: counts from index 0.
    std::uint64_t Count() const
    {
        const auto state = this->GetState();
        return state.mKeepEnd ? std::min(state.mEndIndex, *state.mKeepEnd) : state.mEndIndex;
    }

    // A copy of the element at index while it still exists, read under the state mutex:
    // a released element stays readable while a reader holds it. Empty once it is freed or
    // when it was never added.
    std::optional<T> TryCopyAt(std::uint64_t index) const
    {
        std::lock_guard lock(this->mReadersLock);
        if (!this->ExistsLocked(index))
            return std::nullopt;
        return this->Element(index);
    }

    // As TryCopyAt; std::out_of_range "Index not available" when the element is gone.
    T CopyAt(std::uint64_t index) const
    {
        std::optional<T> element = TryCopyAt(index);
        if (!element)
            throw std::out_of_range("Index not available");
        return std::move(*element);
    }

protected:
    // Appends, then calls appended(new index) still under the state mutex.
    template <typename U, typename Appended>
    std::uint64_t AppendThen(U&& element, Appended&& appended)
    {
        std::lock_guard lock(this->mReadersLock);
        this->PushBackInternal(std::forward<U>(element));
        // Pushes succeed only below the newest index to keep, which a back release never
        // lowers under the end, so the successful pushes count the indices.
        const std::uint64_t index = mPushed++;
        // The push that fills a leaf has made the next one: its memory is brought in at
        // once rather than one fault per 4 KiB as it fills (the first leaf of each
        // collection is left to fill by faults, so a store that holds little costs little).
        if ((index & 0xFFFF) == 0xFFFF)
            Detail::PrefaultPage(&this->Element(index + 1), 65536 * sizeof(T));
        appended(index);
        return index;
    }

private:
    std::uint64_t mPushed = 0;  // under the state mutex
};

class LegacyAnalyzerDataCollection : public ResultCollection<Frame>
{
public:
    // Appends and notes the new frame's index and end sample.
    std::uint64_t Append(const Frame& frame);
    // The paged store's release requests, noted first (see NewestEndSample): frames are
    // released only through these.
    void ReleaseBeforeThisIndex(std::uint64_t index);
    void ReleaseAfterThisIndex(std::uint64_t index);
    void ReleaseFromThisIndex(std::uint64_t index);
    // The end sample of the newest frame Count() counts, while that frame still exists (a
    // reader may hold it after a release); empty when there is none. While the newest frame
    // appended is outside every release request (the usual case) this takes no lock: a
    // plug-in may commit after every frame.
    std::optional<std::int64_t> NewestEndSample() const;

    static std::optional<std::uint64_t> GetFrameBefore(const Reader& reader, std::int64_t sample);
    static std::optional<std::uint64_t> GetFrameStartingAtOrAfter(const Reader& reader, std::int64_t sample);
    static std::optional<IndexInterval> GetFramesInRange(const Reader& reader, SampleInterval interval);
    // {start of the first frame, end of the last frame + 1}; {0, 0} when empty.
    static SampleInterval GetSampleInterval(const Reader& reader);

private:
    // The newest frame appended: its index and end sample, written under the state mutex
    // and read without it, the pair guarded by a version that is odd while it changes. A
    // stored frame never changes, so the pair stays true while that index is kept.
    std::atomic<std::uint64_t> mNewestVersion{0};
    std::atomic<std::uint64_t> mNewestIndex{UINT64_MAX};  // none yet
    std::atomic<std::int64_t> mNewestEndSample{0};
    // Every release request, noted before the store acts on it: frames below the first
    // and from the second on may be gone. At least as strict as what the store enforces.
    std::atomic<std::uint64_t> mReleasedBefore{0};
    std::atomic<std::uint64_t> mReleasedFrom{UINT64_MAX};
};

// Key/value frames are kept by sample; their times follow from the sampling
// configuration, which the store sets before the plug-in adds (a mutex guards it all the
// same, for hosts that read from other threads).
class AnalyzerDataCollection : public ResultCollection<FrameV2Record>
{
public:
    void SetSampling(const SamplingConfiguration& sampling);
    SamplingConfiguration GetSampling() const;
    // The time of a sample; the start time for every sample without a (finite) rate, as
    // an infinite offset would overflow the time's whole milliseconds.
    static GraphTime TimeOf(const SamplingConfiguration& sampling, std::int64_t sample);

    // The last frame whose end sample is at or before sample (signed).
    static std::optional<std::uint64_t> GetFrameBeforeSample(const Reader& reader, std::int64_t sample);
    std::optional<std::uint64_t> GetFrameBefore(const Reader& reader, const GraphTime& time) const;
    std::optional<std::uint64_t> GetFrameStartingAtOrAfter(const Reader& reader, const GraphTime& time) const;
    std::optional<IndexInterval> GetFramesInRange(const Reader& reader, const GraphInterval& interval) const;
    // {start time of the first frame, end time of the last}; two zero times when empty.
    GraphInterval GetGraphInterval(const Reader& reader) const;

private:
    mutable std::mutex mSamplingMutex;
    SamplingConfiguration mSampling;
};

class LegacyMarkerDataCollection : public ResultCollection<MarkerData>
{
public:
    // Samples compare unsigned: a negative sample is a very large one.
    static std::optional<std::uint64_t> GetMarkerBefore(const Reader& reader, std::int64_t sample);
    static std::optional<IndexInterval> GetMarkersInRange(const Reader& reader, SampleInterval interval);
};

}  // namespace Zelkor::Graph
