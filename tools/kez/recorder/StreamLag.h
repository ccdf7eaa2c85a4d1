#pragma once
// How far a recording's streams lag one another, in the data's own time, as they show it now, and
// whether a stream has stopped: the one lag and the one judge of "stopped" that what a capture
// holds is decided by, timed and triggered alike. A stream is an index with an end (where its
// newest data taken in ends; nothing before it delivered), all of them given at each update, and,
// where its data has a gap, where its newest gap-free stretch begins.
//
//     StreamLag lag(0.1);                    // the floor of the allowance
//     lag.Update({scopeEnd, cableEnd},       // after each message taken in, with where a
//                {scopeResumed});            // stream's data resumed after a gap
//     if (lag.Stopped(1)) ...                // the cable has not moved on within the allowance
//     hold back to lag.Reach() - lag.Allowance()
//
// The reach is the newest end of any stream. A stream that moved on since the last update shows
// the lag with which its data arrived: its new data begins where it ended before (or, across a
// gap, where its newest stretch begins), and it shows how far that lay behind the reach before
// (its data from there arrived that late) or how far it moved on from there, whichever is more
// (the others' data of the time it brought in one piece may come that much later): streams that
// take turns in large pieces are not taken for stopped between their turns, and the time a stream
// skipped (a gap in its data, the time between a triggered capture's waveforms) is not data that
// arrived late. Its first data shows how far its end lies behind the reach. The shown lag is
// kMargin times the largest lag that still counts, and a lag counts for as long as the reach has
// gone on no more than that allowance since it was shown: a slow moment of the host widens the
// allowance for as long as it could matter, not for the rest of the capture, and a stream that
// keeps moving on shows its lag again and again, however far behind it runs. The allowance is the
// shown lag, never less than the floor (what a stream that has delivered nothing is waited for
// before any stream has shown a lag). A stream that delivered has stopped once the reach has gone
// on more than the allowance since it last moved on, but none has within the allowance after a
// stream's first data: that data may lie ahead of the others' by a lag they have not had the
// chance to show yet (the oscilloscope starts once the cables have delivered). A stream that does
// not move on shows nothing, so a stopped one never widens what the others are waited for.
//
// A stream whose silence is expected (SkipsBetweenItsData: a triggered capture's waveforms come
// only at its triggers, however far apart) keeps the latest lag it showed for as long as it sends
// nothing, until its next data shows another: its data after the silence arrives that far behind
// again, and the reach going on meanwhile is the time it skips, not a moment it caught up. The
// largest lag so kept counts beside those above.
//
// A stream the capture no longer waits for (StopWaitingFor: what holding its lag takes is past
// the capture's budget) counts as stopped from then on, whatever it delivers, and neither the
// lags it showed nor those it shows later count.
//
// Pure and not thread-safe: no lock, no thread, nothing of what the streams carry.

#include "graph_time/GraphTime.h"

#include <algorithm>
#include <cstddef>
#include <deque>
#include <optional>
#include <vector>

namespace Zelkor {

class StreamLag
{
public:
    static constexpr double kMargin = 2.0;

    // The rule of the allowance, in any measure of the data's time (seconds here, whole
    // microseconds in the tests' model): a lag shown when the reach was at some point counts while
    // the reach has gone on no more than kMargin times it since, and the allowance is kMargin times
    // the largest lag that counts, never less than the floor.
    template <class Time>
    static constexpr bool StillCounts(Time lag, Time reachGoneOnSince)
    {
        return !(reachGoneOnSince > static_cast<Time>(kMargin * lag));
    }
    template <class Time>
    static constexpr Time ShownOf(Time largestCounting)
    {
        return static_cast<Time>(kMargin * largestCounting);
    }
    template <class Time>
    static constexpr Time AllowanceOf(Time floor, Time largestCounting)
    {
        return std::max(floor, ShownOf(largestCounting));
    }
    // The rule of "stopped", in the same measures: the reach has gone on more than the allowance
    // since the stream last moved on and since a stream last delivered its first data.
    template <class Time>
    static constexpr bool StoppedAfter(Time reachGoneOnSinceMoved, Time reachGoneOnSinceFirstData, Time allowance)
    {
        return reachGoneOnSinceMoved > allowance && reachGoneOnSinceFirstData > allowance;
    }

    explicit StreamLag(double floorSeconds);

    // Every stream's end now, by index (nothing: it has delivered nothing yet). The number of
    // streams may grow from one update to the next; an end never moves back. `resumedAt`, by
    // index too (none past its end): where a stream's newest gap-free stretch begins, for one
    // whose data has a gap; without it the stream's data goes on from where it ended before.
    void Update(const std::vector<std::optional<Graph::GraphTime>>& ends,
                const std::vector<std::optional<Graph::GraphTime>>& resumedAt = {});

    // The newest end of any stream; nothing before any delivered.
    const std::optional<Graph::GraphTime>& Reach() const { return mReach; }
    // kMargin times the largest lag that still counts; 0 while none does.
    double Shown() const;
    // How far behind the reach a stream is waited for: the shown lag, at least the floor.
    double Allowance() const;
    double Floor() const { return mFloor; }
    bool Delivered(size_t stream) const { return stream < mEnds.size() && mEnds[stream].has_value(); }
    // It delivered, and either the capture no longer waits for it, or the reach has gone on more
    // than the allowance since it last moved on and since a stream last delivered its first data.
    bool Stopped(size_t stream) const;
    // How far its end lies behind the reach, in seconds; 0 before it delivered.
    double Behind(size_t stream) const;

    // From now on the capture does not wait for the stream: it counts as stopped, and its lags
    // no longer count. Once only per stream; one past those given so far is remembered too.
    void StopWaitingFor(size_t stream);

    // The stream is silent between its data by nature: the latest lag it showed counts until it
    // shows its next one. Given before it delivers.
    void SkipsBetweenItsData(size_t stream);
    bool WaitedFor(size_t stream) const { return stream >= mLetGo.size() || !mLetGo[stream]; }

private:
    struct ShownLag
    {
        Graph::GraphTime mAt;  // the reach when it was shown
        double mSeconds;
        size_t mStream;  // the stream that showed it
    };
    bool Counts(const ShownLag& shown) const;
    // The largest lag that counts, in seconds; 0 while none does.
    double LargestCounting() const;

    double mFloor;
    std::optional<Graph::GraphTime> mReach;
    std::vector<std::optional<Graph::GraphTime>> mEnds;
    std::vector<Graph::GraphTime> mMovedAt;  // by stream: the reach when it last moved on
    // The reach when a stream last delivered its first data.
    std::optional<Graph::GraphTime> mStartReach;
    std::vector<bool> mLetGo;  // by stream: no longer waited for
    // The lags that may still count, largest first, each shown after the one before it: a lag
    // that a later, larger one outlasts is gone.
    std::deque<ShownLag> mShown;
    // By stream: whether it skips between its data, and, for one that does, the latest lag it
    // showed (0 before it showed one, or once it is no longer waited for).
    std::vector<bool> mSkips;
    std::vector<double> mLatestOfSkipping;
};

}  // namespace Zelkor
