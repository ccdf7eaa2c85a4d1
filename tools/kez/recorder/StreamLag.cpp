#include "kez/recorder/StreamLag.h"

#include <algorithm>

namespace Zelkor {

using Graph::GraphTime;

StreamLag::StreamLag(double floorSeconds) : mFloor(std::max(floorSeconds, 0.0)) {}

bool StreamLag::Counts(const ShownLag& shown) const
{
    return StillCounts(shown.mSeconds, mReach->GetDifferenceSeconds(shown.mAt));
}

void StreamLag::Update(const std::vector<std::optional<GraphTime>>& ends,
                       const std::vector<std::optional<GraphTime>>& resumedAt)
{
    const std::optional<GraphTime> reachBefore = mReach;
    for (const std::optional<GraphTime>& end : ends)
        if (end && (!mReach || *end > *mReach))
            mReach = end;
    if (!mReach)
        return;
    mEnds.resize(std::max(mEnds.size(), ends.size()));
    mMovedAt.resize(mEnds.size(), *mReach);
    for (size_t stream = 0; stream < ends.size(); ++stream)
    {
        const std::optional<GraphTime>& end = ends[stream];
        if (!end || (mEnds[stream] && !(*end > *mEnds[stream])))
            continue;
        if (!mEnds[stream])
            mStartReach = mReach;
        if (!WaitedFor(stream))
        {
            mEnds[stream] = end;
            mMovedAt[stream] = *mReach;
            continue;
        }
        // Its new data, from where it ended before or where it resumed after a gap, arrived once
        // the other streams had come this far, and in a piece this long: the others' data of that
        // time may come as late. Its first data: how far its end lies behind.
        GraphTime arrivedFrom = mEnds[stream] ? *mEnds[stream] : *end;
        if (mEnds[stream] && stream < resumedAt.size() && resumedAt[stream] && *resumedAt[stream] > arrivedFrom)
            arrivedFrom = std::min(*resumedAt[stream], *end);
        const GraphTime reachThen = mEnds[stream] && reachBefore ? *reachBefore : *mReach;
        const double lag =
            std::max(reachThen.GetDifferenceSeconds(arrivedFrom), end->GetDifferenceSeconds(arrivedFrom));
        mEnds[stream] = end;
        mMovedAt[stream] = *mReach;
        const ShownLag shown{*mReach, std::max(lag, 0.0), stream};
        if (stream < mSkips.size() && mSkips[stream])
            mLatestOfSkipping[stream] = shown.mSeconds;
        // One shown earlier that is no larger ends no later: this one outlasts it.
        while (!mShown.empty() && !(mShown.back().mSeconds > shown.mSeconds))
            mShown.pop_back();
        mShown.push_back(shown);
    }
    // Only the largest that counts matters: those behind it are smaller and are looked at once it
    // no longer counts.
    while (!mShown.empty() && !Counts(mShown.front()))
        mShown.pop_front();
}

double StreamLag::LargestCounting() const
{
    double largest = mShown.empty() ? 0.0 : mShown.front().mSeconds;
    for (const double kept : mLatestOfSkipping)
        largest = std::max(largest, kept);
    return largest;
}

double StreamLag::Shown() const { return ShownOf(LargestCounting()); }

double StreamLag::Allowance() const { return AllowanceOf(mFloor, LargestCounting()); }

bool StreamLag::Stopped(size_t stream) const
{
    if (!Delivered(stream))
        return false;
    if (!WaitedFor(stream))
        return true;
    return StoppedAfter(mReach->GetDifferenceSeconds(mMovedAt[stream]), mReach->GetDifferenceSeconds(*mStartReach),
                        Allowance());
}

double StreamLag::Behind(size_t stream) const
{
    return Delivered(stream) ? std::max(mReach->GetDifferenceSeconds(*mEnds[stream]), 0.0) : 0.0;
}

void StreamLag::StopWaitingFor(size_t stream)
{
    mLetGo.resize(std::max(mLetGo.size(), stream + 1), false);
    mLetGo[stream] = true;
    // What is left stays largest first, each shown after the one before it.
    std::erase_if(mShown, [stream](const ShownLag& shown) { return shown.mStream == stream; });
    if (stream < mLatestOfSkipping.size())
        mLatestOfSkipping[stream] = 0.0;
}

void StreamLag::SkipsBetweenItsData(size_t stream)
{
    mSkips.resize(std::max(mSkips.size(), stream + 1), false);
    mLatestOfSkipping.resize(mSkips.size(), 0.0);
    mSkips[stream] = true;
}

}  // namespace Zelkor
