#pragma once
// The store behind a plug-in's AnalyzerResults, and the host's interface to it.
//
// Frames, key/value frames and the markers of each channel index 0..63 live in paged
// collections (absolute indices, never moved); result strings in plain lists. The plug-in
// adds on its worker thread; host threads query, discard and read at the same time.
//
// Locks: the results mutex guards the string lists, the bubble channels, the memory total
// and every memory-callback call; the progress mutex the progress callback. Lock order:
// the results mutex, then a collection's release mutex, then its state mutex; no lock of a
// collection is held while the results mutex is taken. While a memory callback is set, an
// add appends and counts under the results mutex and a re-sync recounts under it, so once
// adds and discards stop the running total equals the recount.
//
// Callbacks: the memory callback runs with the results mutex held, on the thread that
// changed the memory (it must not call back into this store); the destroy callback runs
// first in the destructor, with no lock; the add-marker-channel callback on the plug-in's
// thread with no lock, on the first marker of each channel index; progress callbacks on
// the reporting thread, outside the progress mutex. An exception from a callback passes
// to the caller of the operation. The store's memory is counted as 40 bytes per frame,
// 64 per key/value frame and 16 per marker.

#include "Analyzer/AnalyzerExport.h"
#include "Analyzer/AnalyzerResults.h"
#include "Analyzer/AnalyzerResultsHost.h"
#include "Analyzer/Channel.h"
#include "Analyzer/Frame.h"

#include <cstdint>
#include <functional>
#include <memory>

class AnalyzerResultsDataState;

class ANALYZER_EXPORT AnalyzerResultsData
{
public:
    using MarkerType = AnalyzerResults::MarkerType;

    AnalyzerResultsData();
    // Calls the destroy callback first, then frees everything; the collections go with
    // their last shared owner.
    ~AnalyzerResultsData();
    AnalyzerResultsData(const AnalyzerResultsData&) = delete;
    AnalyzerResultsData& operator=(const AnalyzerResultsData&) = delete;

    // --- what AnalyzerResults forwards (see there) -----------------------------------
    std::uint64_t AddFrame(const Frame& frame);
    void AddFrameV2(const FrameV2& frame, const char* type, std::uint64_t startingSample, std::uint64_t endingSample);
    void AddMarker(std::uint64_t sampleNumber, MarkerType markerType, const Channel& channel);
    void AddChannelBubblesWillAppearOn(const Channel& channel);
    bool DoBubblesAppearOnChannel(const Channel& channel);
    void CommitResults();
    std::uint64_t GetNumFrames();
    Frame GetFrame(std::uint64_t frameIndex);
    bool GetFrameBeforeSample(std::int64_t sample, std::uint64_t* frameIndex);
    bool GetFrameAfterSample(std::int64_t sample, std::uint64_t* frameIndex);
    bool GetFramesInRange(std::int64_t firstSample, std::int64_t lastSample, std::uint64_t* firstFrameIndex,
                          std::uint64_t* lastFrameIndex);
    std::uint64_t GetNumMarkers(const Channel& channel);
    void GetMarker(const Channel& channel, std::uint64_t markerIndex, MarkerType* markerType,
                   std::uint64_t* sampleNumber);
    bool GetMarkersInRange(const Channel& channel, std::int64_t firstSample, std::int64_t lastSample,
                           std::uint64_t* firstMarkerIndex, std::uint64_t* lastMarkerIndex);
    void AddResultString(const char* str1, const char* str2, const char* str3, const char* str4, const char* str5,
                         const char* str6);
    void ClearResultStrings();
    void GetResultStrings(const char*** resultStrings, std::uint32_t* numStrings);
    void AddTabularText(const char* str1, const char* str2, const char* str3, const char* str4, const char* str5,
                        const char* str6);
    void ClearTabularText();
    void GetSearchData(const char*** searchData, std::uint32_t* numStrings);
    bool UpdateExportProgressAndCheckForCancel(std::uint64_t completedFrames, std::uint64_t totalFrames);
    void AddPacketToTransaction(std::uint64_t transactionId, std::uint64_t packetId);

    // --- host side (types in AnalyzerResultsHost.h) ----------------------------------
    // Ties sample numbers to times for key/value frames; set before the plug-in runs.
    void SetSamplingConfiguration(const AnalyzerSamplingConfiguration& sampling);
    // Releases the frames and key/value frames ending at or before sample (signed) and
    // the markers at or before it; indices of later items do not change.
    void DiscardFramesOlderThan(std::uint64_t sample);
    // Keeps frames up to the first one starting at or after sample and drops the later
    // ones; from then on AddFrame throws. Markers and key/value frames stay.
    void DiscardFramesNewerThan(std::uint64_t sample);
    // The frame and key/value frame collections, shared with the store.
    AnalyzerFrames GetFrames();
    AnalyzerFramesV2 GetFramesV2();

    // Bytes of the items still kept, recounted (under the results mutex / without it).
    std::int64_t GetMemoryBytes();
    std::int64_t GetMemoryBytesInternal();
    // Adds delta to the running total and reports it, while a memory callback is set.
    void ReportMemoryUsageChange(std::int64_t delta);
    // Brings the running total up to the recount, taken under the results mutex, and
    // reports the difference; nothing while no memory callback is set.
    void ReportMemoryUsageChange();

    // Each replaces its callback (an empty function clears it); none is called on setting.
    void SetMemoryChangeCallback(std::function<void(std::int64_t)> callback);
    void SetDestroyCallback(std::function<void()> callback);
    void SetAddMarkerChannelCallback(std::function<void(const Channel&)> callback);
    void SetReportProgressCallback(std::function<void(std::int64_t)> callback);
    void SetExportProgressCallback(std::function<void(double)> callback);
    // Clears the memory, destroy, add-marker-channel and progress callbacks; the export
    // progress callback stays.
    void DisconnectCallbacks();
    // Calls the progress callback (if any) outside the progress mutex.
    void ReportProgress(std::int64_t sample);
    void SetExportThreadMustExit();
    void ClearExportThreadMustExit();
    // Always 0, whatever was discarded: not the oldest frame kept (GetFrameAfterSample
    // with INT64_MIN finds that one).
    std::uint64_t GetFirstFrame();

private:
    std::unique_ptr<AnalyzerResultsDataState> mState;
};
