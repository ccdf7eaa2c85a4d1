#pragma once
// The base classes of a protocol-analyzer plug-in. A plug-in derives from Analyzer2:
//
//     class MyAnalyzer : public Analyzer2 {
//     public:
//         MyAnalyzer() { SetAnalyzerSettings(mSettings.get()); }
//         ~MyAnalyzer() override;                  // hosts must stop the worker first
//         void SetupResults() override;            // create results, SetAnalyzerResults
//         void WorkerThread() override;            // decode; CheckIfThreadShouldExit often
//         std::uint32_t GenerateSimulationData(std::uint64_t, std::uint32_t,
//                                              SimulationChannelDescriptor**) override;
//         std::uint32_t GetMinimumSampleRateHz() override;
//         const char* GetAnalyzerName() const override;
//         bool NeedsRerun() override;
//     };
//
// A plug-in module (a shared object the host loads with dlopen) exports three C functions,
// which the host finds with dlsym:
//
//     extern "C" ANALYZER_EXPORT const char* GetAnalyzerName();  // the protocol's name, text
//                                                                 // valid while the module is loaded
//     extern "C" ANALYZER_EXPORT Analyzer* CreateAnalyzer();      // a new plug-in object
//     extern "C" ANALYZER_EXPORT void DestroyAnalyzer(Analyzer* analyzer);
//
// The host lists a module by its name without creating anything, creates an object with
// CreateAnalyzer and hands it back to DestroyAnalyzer of the same module, after its worker
// has returned; it never deletes the object itself. share/Analyzer/example in the
// installed package is a complete plug-in.
//
// The ABI a plug-in shares with the library and the host: the interface is C++ classes.
// It passes standard-library types (std::unique_ptr members, std::function,
// std::shared_ptr, std::vector, std::string) and exceptions (std::out_of_range,
// std::runtime_error, std::length_error, SimpleArchiveException,
// DeviceCollection::WorkerThreadExitException) across the library boundary, and the host's
// end-of-data and stop requests unwind the worker through the plug-in's frames. A plug-in
// is therefore built with the compiler family the library was built with (GCC, or Clang
// with libstdc++; not libc++), against the shared libstdc++ (never -static-libstdc++;
// the process has one, as new as the newest that any of its parts was built with), with
// the default _GLIBCXX_USE_CXX11_ABI=1 and with exceptions and RTTI on. Any C++ standard
// from C++17 on will do.
//
// Shipping a plug-in: the module alone, lib<Name>.so (a CMake MODULE, as the example's
// CMakeLists.txt builds it), copied into the folder the host loads plug-ins from; the
// host names that folder, the SDK has none. The module needs libAnalyzer.so.1 by its
// SONAME, which the host has loaded already: do not bundle a copy, as the host's objects
// and the plug-in's meet in one library. A module built against SDK 1.x runs with every
// libAnalyzer.so.1 of that minor version or later.
//
// The host drives the plug-in through DeviceCollection (see its header for the calling
// order). Before Init every query answers a fixed value (no channel data, sample rate 1,
// trigger sample 0, no results) and progress and results are dropped. The library starts
// no thread and takes no lock here; the stop request is the only shared state and is atomic.

#include "Analyzer/AnalyzerExport.h"
#include "Analyzer/Channel.h"
#include "Analyzer/DeviceCollection.h"

#include <cstdint>
#include <memory>

class AnalyzerChannelData;
class AnalyzerData;
class AnalyzerResults;
class AnalyzerSettings;
class SimulationChannelDescriptor;
// Host types named only by Init's signature; the library never looks at them.
class ConditionManager;
class ProgressManager;

class ANALYZER_EXPORT Analyzer
{
public:
    Analyzer();
    // Frees the private data only: settings and results stay the plug-in's.
    virtual ~Analyzer() = 0;
    Analyzer(const Analyzer&) = delete;
    Analyzer& operator=(const Analyzer&) = delete;

    // --- the plug-in contract (the library itself never calls these four) ------------

    // The analysis body, run by InitialWorkerThread on the host's worker thread. Walks
    // the channels, adds results, calls ReportProgress and CheckIfThreadShouldExit.
    virtual void WorkerThread() = 0;

    // Fills simulated waveforms of this protocol up to at least newestSampleRequested
    // (counted at sampleRate) and points *simulationChannels at the first of them; returns
    // how many there are. The descriptors stay the plug-in's and stay valid until the
    // next call or the plug-in's destruction. Sample numbers may be scaled with
    // AnalyzerHelpers::AdjustSimulationTargetSample against GetSimulationSampleRate().
    virtual std::uint32_t GenerateSimulationData(std::uint64_t newestSampleRequested, std::uint32_t sampleRate,
                                                 SimulationChannelDescriptor** simulationChannels) = 0;

    // The lowest sample rate, in Hz, at which the current settings can be decoded.
    virtual std::uint32_t GetMinimumSampleRateHz() = 0;

    // The protocol's display name; the text stays valid for the plug-in's life.
    virtual const char* GetAnalyzerName() const = 0;

    // Whether the results are stale (for example after a settings change) and the host
    // should run the analysis again.
    virtual bool NeedsRerun() = 0;

    // --- settings ---------------------------------------------------------------------
    void SetAnalyzerSettings(AnalyzerSettings* settings);  // not owned
    AnalyzerSettings* GetAnalyzerSettings();

    // --- host entries -----------------------------------------------------------------
    // Keeps the low 32 bits of value as the simulation sample rate; returns true.
    bool DoesAnalyzerUseDevice(std::uint64_t value);
    // 1 until DoesAnalyzerUseDevice.
    std::uint32_t GetSimulationSampleRate();
    // Stores the collection, clears a pending stop request, passes UseFrameV2 on.
    void Init(DeviceCollection* collection, ConditionManager* conditionManager, ProgressManager* progressManager);
    // Sets the stop request (any thread); every later CheckIfThreadShouldExit throws
    // until the next Init.
    void StopWorkerThread();
    void KillThread();
    // Runs WorkerThread; a WorkerThreadExitException leaving it ends it normally, every
    // other exception passes on.
    void InitialWorkerThread();

    // --- plug-in's queries, forwarded to the collection after Init -------------------
    // Null before Init; else DeviceCollection::GetChannelData, which may throw.
    AnalyzerChannelData* GetAnalyzerChannelData(Channel& channel);
    // Dropped before Init (the host never sees results attached that early).
    void SetAnalyzerResults(AnalyzerResults* results);
    // Writes the attached results (null if none) and tells whether there are any.
    bool GetAnalyzerResults(AnalyzerResults** results);
    // Dropped before Init.
    void ReportProgress(std::uint64_t sample);
    std::uint32_t GetSampleRate();     // 1 before Init
    std::uint64_t GetTriggerSample();  // 0 before Init
    // Publishes key/value frames; once set, stays set.
    void UseFrameV2();
    // Throws DeviceCollection::WorkerThreadExitException once a stop was requested.
    void CheckIfThreadShouldExit();

private:
    std::unique_ptr<AnalyzerData> mData;
};

class ANALYZER_EXPORT Analyzer2 : public Analyzer
{
public:
    Analyzer2();
    ~Analyzer2() override = 0;

    // Called by the host after Init: create the results object and attach it with
    // SetAnalyzerResults. Does nothing unless overridden.
    virtual void SetupResults();
};
