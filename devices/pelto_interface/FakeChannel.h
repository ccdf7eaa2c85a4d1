#pragma once
// A simulated digital channel, produced 16 samples at a time (earliest sample in bit 15):
// toggling at the positions of a transition list, or, without one, after random gaps of
// 2 to 32768 samples. Belongs to one producer thread. Shared by the simulated captures of
// Pelto16 and of the two-FPGA models.

#include <cstdint>
#include <vector>

namespace Zelkor {

class FakeChannel
{
public:
    FakeChannel(uint32_t channelIndex, uint32_t sampleRate) : mChannelIndex(channelIndex), mSampleRate(sampleRate) {}

    uint32_t GetChannelIndex() const { return mChannelIndex; }
    uint32_t GetSampleRate() const { return mSampleRate; }
    uint64_t GetPosition() const { return mPosition; }
    // 1 = high, any other value low.
    void SetState(int32_t level) { mLevel = level; }
    // The list must outlive the channel's use of it; null returns to random transitions.
    void SetTransitions(const std::vector<uint64_t>* transitions) { mTransitions = transitions; }
    uint16_t NextWord();
    void ScheduleNextTransition();

private:
    uint32_t mChannelIndex;
    uint32_t mSampleRate;
    uint64_t mPosition = 0;
    int32_t mLevel = 0;
    uint64_t mNextTransition = 0;
    const std::vector<uint64_t>* mTransitions = nullptr;
    uint64_t mTransitionIndex = 0;
    bool mExhausted = false;
};

}  // namespace Zelkor
