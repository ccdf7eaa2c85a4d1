/*
 * Records simulated digital lines as lists of sample numbers at which the level changes. A
 * descriptor forwards to its own SimulationChannelDescriptorData, which holds the current sample,
 * the current level and the transitions; advancing moves the sample, and a transition records it
 * and flips the level. A group owns its descriptors in one contiguous array and hands out pointers
 * into it. Set the initial level first, since doing so discards whatever was recorded.
 */
#include "Analyzer/SimulationChannelDescriptor.h"

#include <stdexcept>

// --- SimulationChannelDescriptorData -----------------------------------------------------

SimulationChannelDescriptorData::SimulationChannelDescriptorData() = default;

// Only the transitions are taken from other; channel, sample rate, levels and position are not.
SimulationChannelDescriptorData::SimulationChannelDescriptorData(const SimulationChannelDescriptorData& other)
    : mTransitions(other.mTransitions)
{
}

// As in copying, only the transitions change; this object keeps its own channel, rate, levels and
// position.
SimulationChannelDescriptorData& SimulationChannelDescriptorData::operator=(
    const SimulationChannelDescriptorData& other)
{
    if (this != &other)
        mTransitions = other.mTransitions;
    return *this;
}

SimulationChannelDescriptorData::~SimulationChannelDescriptorData() = default;

// The position is recorded before the level flips. From Low at sample 0, advancing by 10, a
// transition, advancing by 1 and another transition give {10, 11} and Low again.
void SimulationChannelDescriptorData::Transition()
{
    mTransitions.push_back(mCurrentSample);
    mCurrentState = mCurrentState == BitState::High ? BitState::Low : BitState::High;
}

// Starts the line over at sample 0 with no transitions.
void SimulationChannelDescriptorData::SetInitialBitState(BitState state)
{
    mInitialState = state;
    mCurrentState = state;
    mStateAtLastClear = state;
    mCurrentSample = 0;
    mTransitions.clear();
}

// Empties the list but keeps position and level, so numbering goes on: cleared at sample 11, a
// transition 10 samples later is recorded as 21. The level and sample saved here tell where the
// next batch begins.
void SimulationChannelDescriptorData::ClearTransitions()
{
    mTransitions.clear();
    mStateAtLastClear = mCurrentState;
    mSampleAtLastClear = mCurrentSample;
}

// --- SimulationChannelDescriptor ---------------------------------------------------------

SimulationChannelDescriptor::SimulationChannelDescriptor() : mData(std::make_unique<SimulationChannelDescriptorData>())
{
}

SimulationChannelDescriptor::SimulationChannelDescriptor(const SimulationChannelDescriptor& other)
    : mData(std::make_unique<SimulationChannelDescriptorData>(*other.mData))
{
}

SimulationChannelDescriptor& SimulationChannelDescriptor::operator=(const SimulationChannelDescriptor& other)
{
    // Each descriptor owns its data alone, so equal pointers mean self-assignment.
    if (mData != other.mData)
        *mData = *other.mData;
    return *this;
}

SimulationChannelDescriptor::~SimulationChannelDescriptor() = default;

void SimulationChannelDescriptor::SetChannel(Channel& channel) { mData->mChannel = channel; }
Channel SimulationChannelDescriptor::GetChannel() { return mData->mChannel; }
void SimulationChannelDescriptor::SetSampleRate(std::uint32_t sampleRate) { mData->mSampleRate = sampleRate; }
std::uint32_t SimulationChannelDescriptor::GetSampleRate() { return mData->mSampleRate; }
void SimulationChannelDescriptor::SetInitialBitState(BitState state) { mData->SetInitialBitState(state); }
BitState SimulationChannelDescriptor::GetInitialBitState() { return mData->mInitialState; }
BitState SimulationChannelDescriptor::GetCurrentBitState() { return mData->mCurrentState; }
std::uint64_t SimulationChannelDescriptor::GetCurrentSampleNumber() { return mData->mCurrentSample; }
void SimulationChannelDescriptor::Advance(std::uint32_t sampleCount) { mData->mCurrentSample += sampleCount; }
void SimulationChannelDescriptor::Transition() { mData->Transition(); }

// Asking for the level the line already has records nothing.
void SimulationChannelDescriptor::TransitionIfNeeded(BitState state)
{
    if (state != mData->mCurrentState)
        mData->Transition();
}

// The descriptor keeps ownership; the pointer is valid as long as the descriptor lives, even
// across assignments to it, which write into the same object.
void* SimulationChannelDescriptor::GetData() { return mData.get(); }

// --- SimulationChannelDescriptorGroup ----------------------------------------------------

SimulationChannelDescriptorGroup::SimulationChannelDescriptorGroup()
    : mDescriptors(std::make_unique<std::vector<SimulationChannelDescriptor>>())
{
    // Room for the full number is taken up front, so emplace_back in Add never reallocates.
    mDescriptors->reserve(MaxDescriptors);
}

SimulationChannelDescriptorGroup::~SimulationChannelDescriptorGroup() = default;

// The returned pointer stays owned by the group and valid until the group is destroyed.
SimulationChannelDescriptor* SimulationChannelDescriptorGroup::Add(Channel& channel, std::uint32_t sampleRate,
                                                                   BitState initialState)
{
    // Growing past the reserved room would move every descriptor handed out so far.
    if (mDescriptors->size() >= MaxDescriptors)
        throw std::length_error("SimulationChannelDescriptorGroup holds at most 128 descriptors");
    SimulationChannelDescriptor& descriptor = mDescriptors->emplace_back();
    descriptor.SetChannel(channel);
    descriptor.SetSampleRate(sampleRate);
    descriptor.SetInitialBitState(initialState);
    return &descriptor;
}

// Every line moves by the same number of samples, whatever its sample rate.
void SimulationChannelDescriptorGroup::AdvanceAll(std::uint32_t sampleCount)
{
    for (SimulationChannelDescriptor& descriptor : *mDescriptors)
        descriptor.Advance(sampleCount);
}

// Elements stand in the order they were added; only the first GetCount() exist, so an empty group
// has none to dereference.
SimulationChannelDescriptor* SimulationChannelDescriptorGroup::GetArray() { return mDescriptors->data(); }

std::uint32_t SimulationChannelDescriptorGroup::GetCount() { return static_cast<std::uint32_t>(mDescriptors->size()); }
