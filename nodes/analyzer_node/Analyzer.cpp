/*
 * Links a plug-in's analyzer to the host's device collection: Init stores the collection, and the
 * getters and setters forward to it, or return a neutral value or do nothing while it is null. A
 * run starts in InitialWorkerThread, which calls the plug-in's WorkerThread. Stopping is
 * cooperative: StopWorkerThread sets an atomic flag, and CheckIfThreadShouldExit turns that flag
 * into an exception that unwinds WorkerThread back to InitialWorkerThread.
 */
#include "Analyzer/Analyzer.h"

#include <atomic>

class AnalyzerData
{
public:
    AnalyzerSettings* mSettings = nullptr;
    std::atomic<bool> mStopRequested{false};
    DeviceCollection* mCollection = nullptr;
    std::uint32_t mSimulationSampleRate = 1;
    bool mUseFrameV2 = false;
};

Analyzer::Analyzer() : mData(std::make_unique<AnalyzerData>()) {}
Analyzer::~Analyzer() = default;

void Analyzer::SetAnalyzerSettings(AnalyzerSettings* settings) { mData->mSettings = settings; }
AnalyzerSettings* Analyzer::GetAnalyzerSettings() { return mData->mSettings; }

// Accepts whatever value it is given and keeps its low 32 bits as the rate GetSimulationSampleRate
// returns.
bool Analyzer::DoesAnalyzerUseDevice(std::uint64_t value)
{
    mData->mSimulationSampleRate = static_cast<std::uint32_t>(value);
    return true;
}

std::uint32_t Analyzer::GetSimulationSampleRate() { return mData->mSimulationSampleRate; }

void Analyzer::Init(DeviceCollection* collection, ConditionManager*, ProgressManager*)
{
    mData->mCollection = collection;
    // Clears a stop left from an earlier run; otherwise the next CheckIfThreadShouldExit would
    // throw at once.
    mData->mStopRequested.exchange(false);
    if (mData->mUseFrameV2 && collection)
        collection->SetUseFrameV2();
}

void Analyzer::StopWorkerThread() { mData->mStopRequested.exchange(true); }
void Analyzer::KillThread() { StopWorkerThread(); }

void Analyzer::InitialWorkerThread()
{
    try
    {
        WorkerThread();
    }
    catch (DeviceCollection::WorkerThreadExitException)
    {
        // The plug-in was asked to stop: a normal end of the run.
    }
}

AnalyzerChannelData* Analyzer::GetAnalyzerChannelData(Channel& channel)
{
    return mData->mCollection ? mData->mCollection->GetChannelData(channel) : nullptr;
}

void Analyzer::SetAnalyzerResults(AnalyzerResults* results)
{
    if (mData->mCollection)
        mData->mCollection->SetResults(results);
}

bool Analyzer::GetAnalyzerResults(AnalyzerResults** results)
{
    *results = mData->mCollection ? mData->mCollection->GetResults() : nullptr;
    return *results != nullptr;
}

void Analyzer::ReportProgress(std::uint64_t sample)
{
    if (mData->mCollection)
        mData->mCollection->ReportProgress(sample);
}

std::uint32_t Analyzer::GetSampleRate() { return mData->mCollection ? mData->mCollection->GetSampleRate() : 1; }

std::uint64_t Analyzer::GetTriggerSample() { return mData->mCollection ? mData->mCollection->GetTriggerSample() : 0; }

void Analyzer::UseFrameV2()
{
    // Kept as well as forwarded, because before Init there is no collection to tell; Init then
    // passes the request on.
    mData->mUseFrameV2 = true;
    if (mData->mCollection)
        mData->mCollection->SetUseFrameV2();
}

void Analyzer::CheckIfThreadShouldExit()
{
    if (mData->mStopRequested.load())
        throw DeviceCollection::WorkerThreadExitException();
}

Analyzer2::Analyzer2() = default;
Analyzer2::~Analyzer2() = default;
void Analyzer2::SetupResults() {}
