/*
 * Produces a fake signal word by word: NextWord emits 16 samples and calls ScheduleNextTransition
 * whenever it needs a new toggle position, with mPosition counting the samples already emitted.
 */
#include "pelto_interface/FakeChannel.h"

#include "pelto_interface/RateUtilities.h"

namespace Zelkor {

void FakeChannel::ScheduleNextTransition()
{
    if (mTransitions)
    {
        if (mTransitionIndex < mTransitions->size())
        {
            mNextTransition = (*mTransitions)[mTransitionIndex++];
            mExhausted = false;
        }
        else
        {
            mExhausted = true;
        }
        return;
    }
    mNextTransition = mPosition + static_cast<uint64_t>(LegacyRand() % 32767) + 2;
}

uint16_t FakeChannel::NextWord()
{
    if (mNextTransition == 0)
        ScheduleNextTransition();
    if (mExhausted)
        ScheduleNextTransition();
    if (mNextTransition >= mPosition + 16 || mExhausted)
    {
        mPosition += 16;
        return mLevel == 1 ? 0xFFFF : 0;
    }
    // The toggle happens before its own sample is written: from position 32 with a transition at
    // 40, bits 15 to 8 keep the old level and bits 7 to 0 take the new one.
    uint16_t word = 0;
    for (int bit = 15; bit >= 0; --bit)
    {
        if (!mExhausted && mPosition == mNextTransition)
        {
            mLevel = mLevel == 1 ? 0 : 1;
            ScheduleNextTransition();
        }
        if (mLevel == 1)
            word = static_cast<uint16_t>(word | (1u << bit));
        ++mPosition;
    }
    return word;
}

}  // namespace Zelkor
