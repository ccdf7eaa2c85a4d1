#pragma once
// The host's side of the bridge: the bundle a host fills with a capture's channels, sample
// rate and trigger sample and hands to a plug-in at Analyzer::Init. Through it the plug-in
// reaches the host: attached results arrive as Callbacks::OnSetResults, progress as
// Callbacks::OnReportProgress, both on the calling thread.
//
// Calling order the library supports:
//   1. the host builds the collection, sets rate and trigger, SetChannelData per channel;
//   2. the host creates the plug-in (which sets its settings, may call UseFrameV2);
//   3. the host calls Analyzer::Init with this collection, then Analyzer2::SetupResults;
//   4. the host runs Analyzer::InitialWorkerThread on a thread of its own;
//   5. to stop early: Analyzer::StopWorkerThread from any thread, then wait for the worker;
//   6. the host destroys the plug-in, then the collection.
// The map, rate, trigger and results are plain fields: set them before Init and leave
// them alone while the worker runs.

#include "Analyzer/AnalyzerExport.h"
#include "Analyzer/Channel.h"

#include <cstdint>
#include <memory>

class AnalyzerChannelData;
class AnalyzerResults;
class DeviceCollectionData;

class ANALYZER_EXPORT DeviceCollection
{
public:
    // The host's listener; the collection holds it without owning it.
    class ANALYZER_EXPORT Callbacks
    {
    public:
        virtual ~Callbacks();
        // Results were attached (on the thread that attached them).
        virtual void OnSetResults(AnalyzerResults* results) = 0;
        // The plug-in reported progress up to sample (on the worker thread).
        virtual void OnReportProgress(std::uint64_t sample) = 0;
    };

    // Thrown by Analyzer::CheckIfThreadShouldExit to unwind the worker; caught by value in
    // Analyzer::InitialWorkerThread. Not a std::exception, so a plug-in's catch of
    // std::exception does not swallow it.
    class ANALYZER_EXPORT WorkerThreadExitException
    {
    public:
        WorkerThreadExitException();
        WorkerThreadExitException(const WorkerThreadExitException& other);
        WorkerThreadExitException& operator=(const WorkerThreadExitException& other);
        ~WorkerThreadExitException();
    };

    // Throws std::runtime_error "Callbacks must be specified" for null.
    explicit DeviceCollection(Callbacks* callbacks);
    // Destroys every AnalyzerChannelData; callbacks and results are left alone.
    ~DeviceCollection();
    DeviceCollection(const DeviceCollection&) = delete;
    DeviceCollection& operator=(const DeviceCollection&) = delete;

    void SetSampleRate(std::uint32_t sampleRate);
    std::uint32_t GetSampleRate();
    void SetTriggerSample(std::uint64_t sample);
    std::uint64_t GetTriggerSample();

    // Takes ownership; replaces (and destroys) an earlier entry for the index.
    void SetChannelData(std::uint32_t channelIndex, std::unique_ptr<AnalyzerChannelData> channelData);
    void ClearChannelData();
    // The entry for the channel's index, whatever its device id. Throws std::runtime_error
    // for a channel that is not digital or an index without an entry.
    AnalyzerChannelData* GetChannelData(const Channel& channel);

    // Stores the (not owned) results, then calls Callbacks::OnSetResults.
    void SetResults(AnalyzerResults* results);
    AnalyzerResults* GetResults();
    // Calls Callbacks::OnReportProgress on the calling thread.
    void ReportProgress(std::uint64_t sample);

    // Once set, stays set.
    void SetUseFrameV2();
    bool GetUseFrameV2();

private:
    std::unique_ptr<DeviceCollectionData> mData;
};
