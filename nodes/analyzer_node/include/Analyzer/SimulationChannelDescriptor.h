#pragma once
// Simulated digital waveforms. A waveform is an initial level plus the sample numbers at
// which the level toggles, counted at the descriptor's own sample rate:
//
//     group.Add(channel, 12'000'000, BitState::High);   // at sample 0, no transitions
//     descriptor->Advance(10); descriptor->Transition(); // toggles at sample 10
//
// A reader outside the library reads GetChannel, GetSampleRate, GetInitialBitState and the
// transition list through GetData cast back to SimulationChannelDescriptorData.
// Nothing here takes a lock: fill a descriptor on one thread, then hand it over.

#include "Analyzer/AnalyzerExport.h"
#include "Analyzer/Channel.h"

#include <cstdint>
#include <memory>
#include <vector>

// The record behind a descriptor (what GetData points to). Fields in this order.
class ANALYZER_EXPORT SimulationChannelDescriptorData
{
public:
    static constexpr std::uint32_t initial_sample_rate = 100000;

    // Channel {0, 0, digital}, every state low, sample 0, no transitions, rate 100000.
    SimulationChannelDescriptorData();
    // Copies only the transitions; every other field takes its initial value.
    SimulationChannelDescriptorData(const SimulationChannelDescriptorData& other);
    // Copies only the transitions; every other field of this record stays as it was.
    SimulationChannelDescriptorData& operator=(const SimulationChannelDescriptorData& other);
    ~SimulationChannelDescriptorData();

    // Records the current sample as a transition, then toggles the current state
    // (High becomes Low, every other value becomes High).
    void Transition();
    // Initial, current and at-last-clear state := state; current sample := 0; no transitions.
    void SetInitialBitState(BitState state);
    // Starts a new batch: empties the transitions and saves the current state and sample
    // into the at-last-clear fields. The current state and sample carry on.
    void ClearTransitions();

    Channel mChannel;
    BitState mInitialState = BitState::Low;
    BitState mCurrentState = BitState::Low;
    BitState mStateAtLastClear = BitState::Low;
    std::uint64_t mCurrentSample = 0;
    std::vector<std::uint64_t> mTransitions;  // in the order recorded
    std::uint32_t mSampleRate = initial_sample_rate;
    std::uint64_t mSampleAtLastClear = 0;
};

// One simulated waveform; its state lives in its own SimulationChannelDescriptorData.
class ANALYZER_EXPORT SimulationChannelDescriptor
{
public:
    SimulationChannelDescriptor();
    // A new record copied from the other's: the transitions only (see the record's copy).
    SimulationChannelDescriptor(const SimulationChannelDescriptor& other);
    // Assigns the transitions only.
    SimulationChannelDescriptor& operator=(const SimulationChannelDescriptor& other);
    ~SimulationChannelDescriptor();

    void SetChannel(Channel& channel);
    Channel GetChannel();
    void SetSampleRate(std::uint32_t sampleRate);
    std::uint32_t GetSampleRate();
    // Restarts the waveform at sample 0 with this level and no transitions.
    void SetInitialBitState(BitState state);
    BitState GetInitialBitState();
    BitState GetCurrentBitState();
    std::uint64_t GetCurrentSampleNumber();

    // Moves the current sample forward.
    void Advance(std::uint32_t sampleCount);
    // Toggles the level at the current sample.
    void Transition();
    // Transition() when state differs from the current state; nothing otherwise.
    void TransitionIfNeeded(BitState state);

    // The SimulationChannelDescriptorData of this descriptor; valid while it lives.
    void* GetData();

private:
    std::unique_ptr<SimulationChannelDescriptorData> mData;
};

// A set of descriptors lying one after another. It holds at most MaxDescriptors: the
// pointers handed out by Add and GetArray stay valid for the life of the group, so a
// further Add is refused with std::length_error rather than moving them.
class ANALYZER_EXPORT SimulationChannelDescriptorGroup
{
public:
    static constexpr std::uint32_t MaxDescriptors = 128;

    SimulationChannelDescriptorGroup();
    ~SimulationChannelDescriptorGroup();
    SimulationChannelDescriptorGroup(const SimulationChannelDescriptorGroup&) = delete;
    SimulationChannelDescriptorGroup& operator=(const SimulationChannelDescriptorGroup&) = delete;

    // Appends a descriptor for channel at sample 0 with the initial state and no
    // transitions; returns it. The 129th call throws std::length_error and adds nothing.
    SimulationChannelDescriptor* Add(Channel& channel, std::uint32_t sampleRate, BitState initialState);
    // Advance(sampleCount) on every descriptor, in order.
    void AdvanceAll(std::uint32_t sampleCount);
    // Where the first descriptor lies; the others follow it.
    SimulationChannelDescriptor* GetArray();
    std::uint32_t GetCount();

private:
    std::unique_ptr<std::vector<SimulationChannelDescriptor>> mDescriptors;
};
