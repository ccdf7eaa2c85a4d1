/*
 * Replays a list of toggle positions as a channel that is only walked forward. Every advance goes
 * through MoveTo, which consumes the transitions up to the target, while the queries look at the
 * next transition without consuming it. Level, position and next index change together there, so
 * after a move the level already includes an edge on the current sample.
 */
#pragma once
// A host's ChannelData over a recorded waveform: an initial level and the ascending
// sample numbers at which it toggles (what a SimulationChannelDescriptor holds). At the
// end of the data AdvanceToNextEdge throws DeviceCollection::WorkerThreadExitException,
// which ends the plug-in's run normally.

#include "Analyzer/AnalyzerChannelData.h"
#include "Analyzer/DeviceCollection.h"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace Zelkor::Testing {

class SimulatedChannelData : public ChannelData
{
public:
    // Transitions are given relative to the offset and must ascend: 10 and 25 with offset 100
    // become 110 and 125, and reading starts at sample 100.
    SimulatedChannelData(BitState initial, std::vector<std::uint64_t> transitions, std::uint64_t offset = 0)
        : mTransitions(std::move(transitions)), mState(initial), mPosition(offset), mOffset(offset)
    {
        for (auto& transition : mTransitions)
            transition += offset;
    }

    std::uint32_t Advance(std::uint32_t sampleCount) override { return MoveTo(mPosition + sampleCount); }
    std::uint32_t AdvanceToAbsPosition(std::uint64_t sample) override { return MoveTo(sample); }
    void AdvanceToNextEdge() override
    {
        if (mNext == mTransitions.size())
            throw DeviceCollection::WorkerThreadExitException();
        MoveTo(mTransitions[mNext]);
    }
    bool DoMoreTransitionsExistInCurrentData() override { return mNext < mTransitions.size(); }
    BitState GetBitState() override { return mState; }
    std::uint64_t GetMinimumPulseWidthSoFar() override { return mMinimumPulse; }
    std::uint64_t GetSampleNumber() override { return mPosition; }
    std::uint64_t GetSampleOfNextEdge() override
    {
        // With no edge left this gives the current position, so a caller needs
        // DoMoreTransitionsExistInCurrentData to tell the cases apart.
        return mNext < mTransitions.size() ? mTransitions[mNext] : mPosition;
    }
    void TrackMinimumPulseWidth() override { mTracking = true; }
    bool WouldAdvancingCauseTransition(std::uint32_t sampleCount) override
    {
        // Includes an edge exactly on the target, as MoveTo does, so the answer is true just when
        // Advance with the same count would return more than zero.
        return mNext < mTransitions.size() && mTransitions[mNext] <= mPosition + sampleCount;
    }
    bool WouldAdvancingToAbsPositionCauseTransition(std::uint64_t sample) override
    {
        return mNext < mTransitions.size() && mTransitions[mNext] <= sample;
    }
    std::uint64_t GetSampleOffset() override { return mOffset; }

private:
    // Returns the number of edges crossed. With transitions 10 and 25, moving from 0 to 25 crosses
    // both, returns 2 and leaves the level as it began.
    std::uint32_t MoveTo(std::uint64_t target)
    {
        std::uint32_t crossed = 0;
        while (mNext < mTransitions.size() && mTransitions[mNext] <= target)
        {
            // The first transition has no earlier edge to measure from. Until a pulse is measured
            // the minimum stays at UINT64_MAX.
            if (mTracking && mNext > 0)
                mMinimumPulse = std::min(mMinimumPulse, mTransitions[mNext] - mTransitions[mNext - 1]);
            mState = mState == BitState::High ? BitState::Low : BitState::High;
            ++mNext;
            ++crossed;
        }
        // A target behind the current position crosses nothing and does not move the channel back.
        mPosition = std::max(mPosition, target);
        return crossed;
    }

    std::vector<std::uint64_t> mTransitions;
    std::size_t mNext = 0;
    BitState mState;
    std::uint64_t mPosition;
    std::uint64_t mOffset;
    bool mTracking = false;
    std::uint64_t mMinimumPulse = UINT64_MAX;
};

}  // namespace Zelkor::Testing
