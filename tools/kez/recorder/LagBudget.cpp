/*
 * Picks the streams to stop waiting for once held bytes exceed the budget, and works out the bytes
 * held per second of capture.
 */
#include "kez/recorder/LagBudget.h"

#include <algorithm>

namespace Zelkor {

using Graph::GraphInterval;
using Graph::GraphTime;

std::optional<LagBudgetChoice> StreamsPastTheBudget(const LagBudgetInputs& inputs)
{
    if (inputs.mMeasuredAtGeneration != inputs.mCurrentGeneration || !(inputs.mHeldBytes > inputs.mBudgetBytes))
        return std::nullopt;
    double furthest = 0.0;
    for (const LagCandidate& candidate : inputs.mCandidates)
        if (candidate.mWaitedFor)
            furthest = std::max(furthest, candidate.mBehindSeconds);
    if (!(furthest > inputs.mFloorSeconds))
        return std::nullopt;
    LagBudgetChoice choice{{}, furthest};
    // With the furthest 8 s behind, a stream 4 s behind goes too and one 3.9 s behind stays.
    for (const LagCandidate& candidate : inputs.mCandidates)
        if (candidate.mWaitedFor && !(candidate.mBehindSeconds < furthest / 2))
            choice.mStreams.push_back(candidate.mStream);
    return choice;
}

std::optional<double> BytesPerSecondHeld(uint64_t heldBytes, GraphTime reach, const std::optional<GraphTime>& from,
                                         const std::optional<GraphInterval>& heldStretch)
{
    if (!from)
        return std::nullopt;
    double seconds = reach.GetDifferenceSeconds(*from);
    // Only the part before `from` is added, so an overlap isn't counted twice: `from` 100, reach
    // 110 and a stretch of 95 to 105 give 10 + 5 = 15 s.
    if (heldStretch && heldStretch->mBegin < *from)
        seconds += std::min(heldStretch->mEnd, *from).GetDifferenceSeconds(heldStretch->mBegin);
    if (!(seconds > 0.0))
        return std::nullopt;
    return static_cast<double>(heldBytes) / seconds;
}

}  // namespace Zelkor
