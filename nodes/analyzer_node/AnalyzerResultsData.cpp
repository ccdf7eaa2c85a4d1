#include "Analyzer/AnalyzerResultsData.h"

#include "analyzer_node/ResultCollections.h"
#include "analyzer_node/ResultsHostState.h"
#include "analyzer_node/ResultsStoreSeams.h"

#include <array>
#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

using Zelkor::Graph::AnalyzerDataCollection;
using Zelkor::Graph::LegacyAnalyzerDataCollection;
using Zelkor::Graph::LegacyMarkerDataCollection;
using Zelkor::Graph::MarkerData;
using Zelkor::Graph::SampleInterval;

namespace {

constexpr std::int64_t kFrameBytes = 40;
constexpr std::int64_t kFrameV2Bytes = sizeof(FrameV2Record);
constexpr std::int64_t kMarkerBytes = 16;
constexpr std::size_t kMarkerChannels = 64;

// The tests' accounting hook (ResultsStoreSeams.h), null while none lives.
std::atomic<const std::function<void()>*> gAccountingHook{nullptr};

void CallAccountingHook()
{
    if (const std::function<void()>* hook = gAccountingHook.load(std::memory_order_acquire))
        (*hook)();
}

std::string Join(const char* str1, const char* str2, const char* str3, const char* str4, const char* str5,
                 const char* str6)
{
    std::string text(str1);
    for (const char* piece : {str2, str3, str4, str5, str6})
        if (piece)
            text += piece;
    return text;
}

// Rebuilds the pointer array for a list; null and 0 for an empty one.
void HandOut(const std::vector<std::string>& list, std::vector<const char*>& array, const char*** out,
             std::uint32_t* count)
{
    if (list.empty())
    {
        *out = nullptr;
        *count = 0;
        return;
    }
    array.clear();
    for (const std::string& text : list)
        array.push_back(text.c_str());
    *out = array.data();
    *count = static_cast<std::uint32_t>(array.size());
}

}  // namespace

class AnalyzerResultsDataState
{
public:
    AnalyzerResultsDataState()
    {
        // Frame collection first, key/value frames second, the marker lists last.
        for (auto& markers : mMarkers)
            markers = std::make_shared<LegacyMarkerDataCollection>();
    }

    // A channel index beyond the 64 marker lists is refused rather than written past them.
    std::size_t MarkerIndex(const Channel& channel) const
    {
        if (channel.mChannelIndex >= kMarkerChannels)
            throw std::out_of_range("Marker channel index must be below 64");
        return channel.mChannelIndex;
    }

    // Appends through append (which returns the new index) and counts bytes for it. While a
    // memory callback is set, the append and its count happen together under the results
    // mutex, under which a re-sync recounts: it finds each add appended and counted, or not
    // appended yet (one appended but not yet counted would be counted twice). Lock order:
    // the results mutex, then the collection's state mutex, which the append takes. Without
    // a callback the add takes no results mutex (the flag follows the callback, set under
    // the mutex; a later re-sync catches up with an add that raced a setting).
    template <typename Append>
    std::uint64_t AppendCounted(std::int64_t bytes, Append&& append)
    {
        if (!mHasMemoryCallback.load(std::memory_order_acquire))
            return append();
        CallAccountingHook();
        std::lock_guard lock(mResultsMutex);
        const std::uint64_t index = append();
        if (mMemoryCallback)
        {
            mMemoryTotal += bytes;
            mMemoryCallback(bytes);
        }
        return index;
    }

    std::mutex mResultsMutex;
    std::mutex mProgressMutex;
    std::array<std::atomic<std::uint64_t>, kMarkerChannels> mMarkerCounts{};
    // Shared with the host's handles.
    std::shared_ptr<AnalyzerFramesState> mFramesState = std::make_shared<AnalyzerFramesState>();
    std::shared_ptr<AnalyzerFramesV2State> mFramesV2State = std::make_shared<AnalyzerFramesV2State>();
    LegacyAnalyzerDataCollection* mFrames = mFramesState->mCollection.get();
    AnalyzerDataCollection* mFramesV2 = mFramesV2State->mCollection.get();
    std::array<std::shared_ptr<LegacyMarkerDataCollection>, kMarkerChannels> mMarkers;
    std::uint64_t mFirstFrame = 0;
    std::vector<std::string> mResultStrings;
    std::vector<std::string> mTabularText;
    std::vector<const char*> mSearchDataArray;
    std::vector<const char*> mResultStringArray;
    std::set<Channel> mBubbleChannels;
    std::int64_t mMemoryTotal = 0;
    std::function<void(std::int64_t)> mMemoryCallback;
    std::atomic<bool> mHasMemoryCallback{false};
    std::function<void()> mDestroyCallback;
    std::function<void(const Channel&)> mAddMarkerChannelCallback;
    std::function<void(std::int64_t)> mProgressCallback;
    std::function<void(double)> mExportProgressCallback;
    std::atomic<bool> mExportMustExit{false};
};

AnalyzerResultsData::AnalyzerResultsData() : mState(std::make_unique<AnalyzerResultsDataState>()) {}

AnalyzerResultsData::~AnalyzerResultsData()
{
    if (mState->mDestroyCallback)
        mState->mDestroyCallback();
}

// --- adding --------------------------------------------------------------------------

std::uint64_t AnalyzerResultsData::AddFrame(const Frame& frame)
{
    return mState->AppendCounted(kFrameBytes, [&] { return mState->mFrames->Append(frame); });
}

void AnalyzerResultsData::AddFrameV2(const FrameV2& frame, const char* type, std::uint64_t startingSample,
                                     std::uint64_t endingSample)
{
    FrameV2Record record(static_cast<std::int64_t>(startingSample), static_cast<std::int64_t>(endingSample), type,
                         frame.GetData()->GetEntries());
    mState->AppendCounted(kFrameV2Bytes, [&] { return mState->mFramesV2->Append(std::move(record)); });
}

void AnalyzerResultsData::AddMarker(std::uint64_t sampleNumber, MarkerType markerType, const Channel& channel)
{
    const std::size_t index = mState->MarkerIndex(channel);
    if (mState->mMarkerCounts[index].load() == 0)
    {
        // Copied under the results mutex, where the host replaces it; called without it.
        std::function<void(const Channel&)> callback;
        {
            std::lock_guard lock(mState->mResultsMutex);
            callback = mState->mAddMarkerChannelCallback;
        }
        if (callback)
            callback(channel);
    }
    mState->AppendCounted(kMarkerBytes, [&] {
        const std::uint64_t added = mState->mMarkers[index]->Append(MarkerData{sampleNumber, markerType});
        mState->mMarkerCounts[index].fetch_add(1);
        return added;
    });
}

void AnalyzerResultsData::AddChannelBubblesWillAppearOn(const Channel& channel)
{
    std::lock_guard lock(mState->mResultsMutex);
    mState->mBubbleChannels.insert(channel);
}

bool AnalyzerResultsData::DoBubblesAppearOnChannel(const Channel& channel)
{
    std::lock_guard lock(mState->mResultsMutex);
    return mState->mBubbleChannels.contains(channel);
}

void AnalyzerResultsData::CommitResults()
{
    // The newest frame counted, as GetFrame reads it: a released one still held by a
    // reader is reported. The host may discard on another thread meanwhile, and once the
    // newest frame is freed there is no progress to report. Throwing here would end the
    // plug-in's run over the host's own housekeeping.
    if (const auto end = mState->mFrames->NewestEndSample())
        ReportProgress(*end);
}

// --- queries -------------------------------------------------------------------------

std::uint64_t AnalyzerResultsData::GetNumFrames() { return mState->mFrames->Count(); }

Frame AnalyzerResultsData::GetFrame(std::uint64_t frameIndex) { return mState->mFrames->CopyAt(frameIndex); }

bool AnalyzerResultsData::GetFrameBeforeSample(std::int64_t sample, std::uint64_t* frameIndex)
{
    const auto reader = mState->mFrames->GetReader();
    const auto found = LegacyAnalyzerDataCollection::GetFrameBefore(reader, sample);
    if (found)
        *frameIndex = *found;
    return found.has_value();
}

bool AnalyzerResultsData::GetFrameAfterSample(std::int64_t sample, std::uint64_t* frameIndex)
{
    const auto reader = mState->mFrames->GetReader();
    const auto found = LegacyAnalyzerDataCollection::GetFrameStartingAtOrAfter(reader, sample);
    if (found)
        *frameIndex = *found;
    return found.has_value();
}

bool AnalyzerResultsData::GetFramesInRange(std::int64_t firstSample, std::int64_t lastSample,
                                           std::uint64_t* firstFrameIndex, std::uint64_t* lastFrameIndex)
{
    const auto reader = mState->mFrames->GetReader();
    const auto found = LegacyAnalyzerDataCollection::GetFramesInRange(reader, SampleInterval{firstSample, lastSample});
    *firstFrameIndex = found ? found->mBegin : 0;
    *lastFrameIndex = found ? found->mEnd - 1 : 0;
    return found.has_value();
}

std::uint64_t AnalyzerResultsData::GetNumMarkers(const Channel& channel)
{
    return mState->mMarkerCounts[mState->MarkerIndex(channel)].load();
}

void AnalyzerResultsData::GetMarker(const Channel& channel, std::uint64_t markerIndex, MarkerType* markerType,
                                    std::uint64_t* sampleNumber)
{
    const MarkerData marker = mState->mMarkers[mState->MarkerIndex(channel)]->CopyAt(markerIndex);
    *markerType = marker.mType;
    *sampleNumber = marker.mSample;
}

bool AnalyzerResultsData::GetMarkersInRange(const Channel& channel, std::int64_t firstSample, std::int64_t lastSample,
                                            std::uint64_t* firstMarkerIndex, std::uint64_t* lastMarkerIndex)
{
    const auto& markers = mState->mMarkers[mState->MarkerIndex(channel)];
    const auto reader = markers->GetReader();
    // The last sample is inclusive; wrapping arithmetic as the markers compare unsigned.
    const auto end = static_cast<std::int64_t>(static_cast<std::uint64_t>(lastSample) + 1);
    const auto found = LegacyMarkerDataCollection::GetMarkersInRange(reader, SampleInterval{firstSample, end});
    if (!found)
        return false;
    *firstMarkerIndex = found->mBegin;
    *lastMarkerIndex = found->mEnd - 1;
    return true;
}

// --- strings -------------------------------------------------------------------------

void AnalyzerResultsData::AddResultString(const char* str1, const char* str2, const char* str3, const char* str4,
                                          const char* str5, const char* str6)
{
    std::string text = Join(str1, str2, str3, str4, str5, str6);
    std::lock_guard lock(mState->mResultsMutex);
    mState->mResultStrings.push_back(std::move(text));
}

void AnalyzerResultsData::ClearResultStrings()
{
    std::lock_guard lock(mState->mResultsMutex);
    mState->mResultStrings.clear();
}

void AnalyzerResultsData::GetResultStrings(const char*** resultStrings, std::uint32_t* numStrings)
{
    std::lock_guard lock(mState->mResultsMutex);
    HandOut(mState->mResultStrings, mState->mResultStringArray, resultStrings, numStrings);
}

void AnalyzerResultsData::AddTabularText(const char* str1, const char* str2, const char* str3, const char* str4,
                                         const char* str5, const char* str6)
{
    std::string text = Join(str1, str2, str3, str4, str5, str6);
    std::lock_guard lock(mState->mResultsMutex);
    mState->mTabularText.push_back(std::move(text));
}

void AnalyzerResultsData::ClearTabularText()
{
    std::lock_guard lock(mState->mResultsMutex);
    mState->mTabularText.clear();
}

void AnalyzerResultsData::GetSearchData(const char*** searchData, std::uint32_t* numStrings)
{
    std::lock_guard lock(mState->mResultsMutex);
    HandOut(mState->mTabularText, mState->mSearchDataArray, searchData, numStrings);
}

bool AnalyzerResultsData::UpdateExportProgressAndCheckForCancel(std::uint64_t completedFrames,
                                                                std::uint64_t totalFrames)
{
    if (mState->mExportMustExit.load())
        return true;
    const double fraction =
        totalFrames == 0 ? 0.0 : static_cast<double>(completedFrames) / static_cast<double>(totalFrames);
    if (mState->mExportProgressCallback)
        mState->mExportProgressCallback(fraction);
    return false;
}

void AnalyzerResultsData::AddPacketToTransaction(std::uint64_t, std::uint64_t) {}

// --- host side -----------------------------------------------------------------------

void AnalyzerResultsData::SetSamplingConfiguration(const AnalyzerSamplingConfiguration& sampling)
{
    mState->mFramesV2->SetSampling(ToSamplingConfiguration(sampling));
}

void AnalyzerResultsData::DiscardFramesOlderThan(std::uint64_t sample)
{
    const auto signedSample = static_cast<std::int64_t>(sample);
    // Both readers are held until the memory total is up to date, so the memory they
    // cover is freed when they go.
    const auto frameReader = mState->mFrames->GetReader();
    if (const auto last = LegacyAnalyzerDataCollection::GetFrameBefore(frameReader, signedSample))
        mState->mFrames->ReleaseBeforeThisIndex(*last + 1);

    for (const auto& markers : mState->mMarkers)
    {
        const auto reader = markers->GetReader();
        if (const auto last = LegacyMarkerDataCollection::GetMarkerBefore(reader, signedSample))
            markers->ReleaseBeforeThisIndex(*last + 1);
    }

    // Key/value frames by their end samples, which they keep: no sampling rate needed.
    const auto frameV2Reader = mState->mFramesV2->GetReader();
    if (const auto last = AnalyzerDataCollection::GetFrameBeforeSample(frameV2Reader, signedSample))
        mState->mFramesV2->ReleaseBeforeThisIndex(*last + 1);

    ReportMemoryUsageChange();
}

void AnalyzerResultsData::DiscardFramesNewerThan(std::uint64_t sample)
{
    const auto reader = mState->mFrames->GetReader();
    const auto first =
        LegacyAnalyzerDataCollection::GetFrameStartingAtOrAfter(reader, static_cast<std::int64_t>(sample));
    // Frame *first stays, every later one goes; a newest index already below it stays.
    if (first)
        mState->mFrames->ReleaseAfterThisIndex(*first);
    ReportMemoryUsageChange();
}

AnalyzerFrames AnalyzerResultsData::GetFrames() { return AnalyzerFrames(mState->mFramesState); }
AnalyzerFramesV2 AnalyzerResultsData::GetFramesV2() { return AnalyzerFramesV2(mState->mFramesV2State); }

std::int64_t AnalyzerResultsData::GetMemoryBytes()
{
    std::lock_guard lock(mState->mResultsMutex);
    return GetMemoryBytesInternal();
}

std::int64_t AnalyzerResultsData::GetMemoryBytesInternal()
{
    std::int64_t bytes = kFrameBytes * static_cast<std::int64_t>(mState->mFrames->KeptCount()) +
                         kFrameV2Bytes * static_cast<std::int64_t>(mState->mFramesV2->KeptCount());
    for (const auto& markers : mState->mMarkers)
        bytes += kMarkerBytes * static_cast<std::int64_t>(markers->KeptCount());
    return bytes;
}

void AnalyzerResultsData::ReportMemoryUsageChange(std::int64_t delta)
{
    std::lock_guard lock(mState->mResultsMutex);
    if (mState->mMemoryCallback)
    {
        mState->mMemoryTotal += delta;
        mState->mMemoryCallback(delta);
    }
}

void AnalyzerResultsData::ReportMemoryUsageChange()
{
    CallAccountingHook();
    // Recounted under the results mutex, where adds append and count while a memory callback
    // is set: a recount taken before the lock misses an add counted in between, and the total
    // would lose it until the next re-sync. Lock order: the results mutex, then each
    // collection's state mutex in turn (the recount's).
    std::lock_guard lock(mState->mResultsMutex);
    if (!mState->mMemoryCallback)
        return;
    const std::int64_t bytes = GetMemoryBytesInternal();
    if (bytes != mState->mMemoryTotal)
    {
        const std::int64_t difference = bytes - mState->mMemoryTotal;
        mState->mMemoryTotal = bytes;
        mState->mMemoryCallback(difference);
    }
}

void AnalyzerResultsData::SetMemoryChangeCallback(std::function<void(std::int64_t)> callback)
{
    std::lock_guard lock(mState->mResultsMutex);
    mState->mMemoryCallback = std::move(callback);
    mState->mHasMemoryCallback.store(static_cast<bool>(mState->mMemoryCallback), std::memory_order_release);
}

void AnalyzerResultsData::SetDestroyCallback(std::function<void()> callback)
{
    std::lock_guard lock(mState->mResultsMutex);
    mState->mDestroyCallback = std::move(callback);
}

void AnalyzerResultsData::SetAddMarkerChannelCallback(std::function<void(const Channel&)> callback)
{
    std::lock_guard lock(mState->mResultsMutex);
    mState->mAddMarkerChannelCallback = std::move(callback);
}

void AnalyzerResultsData::SetReportProgressCallback(std::function<void(std::int64_t)> callback)
{
    std::lock_guard lock(mState->mProgressMutex);
    mState->mProgressCallback = std::move(callback);
}

void AnalyzerResultsData::SetExportProgressCallback(std::function<void(double)> callback)
{
    std::lock_guard lock(mState->mResultsMutex);
    mState->mExportProgressCallback = std::move(callback);
}

void AnalyzerResultsData::DisconnectCallbacks()
{
    {
        std::lock_guard lock(mState->mResultsMutex);
        mState->mMemoryCallback = nullptr;
        mState->mHasMemoryCallback.store(false, std::memory_order_release);
        mState->mDestroyCallback = nullptr;
        mState->mAddMarkerChannelCallback = nullptr;
    }
    std::lock_guard lock(mState->mProgressMutex);
    mState->mProgressCallback = nullptr;
}

void AnalyzerResultsData::ReportProgress(std::int64_t sample)
{
    std::function<void(std::int64_t)> callback;
    {
        std::lock_guard lock(mState->mProgressMutex);
        callback = mState->mProgressCallback;
    }
    if (callback)
        callback(sample);
}

void AnalyzerResultsData::SetExportThreadMustExit() { mState->mExportMustExit.exchange(true); }
void AnalyzerResultsData::ClearExportThreadMustExit() { mState->mExportMustExit.exchange(false); }
std::uint64_t AnalyzerResultsData::GetFirstFrame() { return mState->mFirstFrame; }

Zelkor::Testing::ScopedMemoryAccountingHook::ScopedMemoryAccountingHook(std::function<void()> hook)
    : mHook(std::move(hook))
{
    gAccountingHook.store(&mHook, std::memory_order_release);
}

Zelkor::Testing::ScopedMemoryAccountingHook::~ScopedMemoryAccountingHook()
{
    gAccountingHook.store(nullptr, std::memory_order_release);
}
