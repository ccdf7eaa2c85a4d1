#pragma once
// One digital channel as a plug-in walks it.
//
// ChannelData is the host's side: one object per channel it offers, working in the host's
// ("native") sample numbers. AnalyzerChannelData wraps it for the plug-in, whose ("public")
// sample numbers are the native ones minus a constant offset read once from
// ChannelData::GetSampleOffset at construction:
//
//     public = native - offset,  native = public + offset   (both wrapping modulo 2^64)
//
// Absolute positions going to the host get the offset added, sample numbers coming back
// get it subtracted; relative counts and widths pass unchanged. Every call is a direct
// forward: no checks, no caching, no locks. One thread (the plug-in's worker) walks a
// channel.
//
// What a host's ChannelData provides, and a plug-in relies on:
//   - The level at a sample is the level after every transition at or before it. A
//     transition exactly at the target of Advance or AdvanceToAbsPosition is crossed: it
//     is counted in the result and GetBitState gives the new level. The Would... queries
//     are true for a transition exactly at the target. A target before the current
//     position does not move it back.
//   - AdvanceToNextEdge moves onto the next transition: GetSampleNumber is its sample,
//     GetBitState the level after it.
//   - At the end of the data it has, the host decides: while more may come (a running
//     capture) AdvanceToNextEdge and the advances wait for it; when no more will come they
//     end the run by throwing DeviceCollection::WorkerThreadExitException, which
//     Analyzer::InitialWorkerThread treats as a normal end (as it treats a stop). A
//     plug-in therefore loops without testing for the end.
//   - GetSampleOfNextEdge has a meaning only while DoMoreTransitionsExistInCurrentData is
//     true; otherwise its value is the host's (the current position, for example). Ask
//     DoMoreTransitionsExistInCurrentData first.

#include "Analyzer/AnalyzerExport.h"
#include "Analyzer/Channel.h"

#include <cstdint>
#include <memory>

// The host's sample source for one channel. The library never creates, copies or
// deletes one.
class ANALYZER_EXPORT ChannelData
{
public:
    ChannelData();
    virtual ~ChannelData();

    // Moves forward sampleCount samples; returns how many transitions were crossed.
    virtual std::uint32_t Advance(std::uint32_t sampleCount) = 0;
    // Moves forward to the host sample number; returns how many transitions were crossed.
    virtual std::uint32_t AdvanceToAbsPosition(std::uint64_t sample) = 0;
    // Moves onto the next transition (see above for the end of the data).
    virtual void AdvanceToNextEdge() = 0;
    // Whether a further transition is known beyond the current position.
    virtual bool DoMoreTransitionsExistInCurrentData() = 0;
    // The level at the current position.
    virtual BitState GetBitState() = 0;
    // The shortest pulse seen while tracking is on, in samples.
    virtual std::uint64_t GetMinimumPulseWidthSoFar() = 0;
    // The host sample number of the current position.
    virtual std::uint64_t GetSampleNumber() = 0;
    // The host sample number of the next transition; meaningful only while
    // DoMoreTransitionsExistInCurrentData is true.
    virtual std::uint64_t GetSampleOfNextEdge() = 0;
    // Switches the minimum-pulse tracking on.
    virtual void TrackMinimumPulseWidth() = 0;
    // Whether Advance(sampleCount) would cross a transition.
    virtual bool WouldAdvancingCauseTransition(std::uint32_t sampleCount) = 0;
    // Whether moving to the host sample number would cross a transition.
    virtual bool WouldAdvancingToAbsPositionCauseTransition(std::uint64_t sample) = 0;
    // By how much host sample numbers exceed the plug-in's.
    virtual std::uint64_t GetSampleOffset() = 0;
};

class AnalyzerChannelDataData;

// The plug-in's view of one channel. The ChannelData must outlive it; destroying it
// leaves the ChannelData untouched.
class ANALYZER_EXPORT AnalyzerChannelData
{
public:
    // Reads source->GetSampleOffset() once; an exception from it passes on.
    explicit AnalyzerChannelData(ChannelData* source);
    ~AnalyzerChannelData();
    AnalyzerChannelData(const AnalyzerChannelData&) = delete;
    AnalyzerChannelData& operator=(const AnalyzerChannelData&) = delete;

    std::uint32_t Advance(std::uint32_t sampleCount);
    std::uint32_t AdvanceToAbsPosition(std::uint64_t sample);
    void AdvanceToNextEdge();
    bool DoMoreTransitionsExistInCurrentData();
    BitState GetBitState();
    std::uint64_t GetMinimumPulseWidthSoFar();
    std::uint64_t GetSampleNumber();
    std::uint64_t GetSampleOfNextEdge();
    void TrackMinimumPulseWidth();
    bool WouldAdvancingCauseTransition(std::uint32_t sampleCount);
    bool WouldAdvancingToAbsPositionCauseTransition(std::uint64_t sample);

private:
    std::unique_ptr<AnalyzerChannelDataData> mData;
};
