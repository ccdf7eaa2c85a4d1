#pragma once
// What the recorder's end-to-end tests wait for, so that they wait for what they check and not
// for a time: a deadline for the first waveform that only a failing test reaches, and ends of a
// capture's wait (DataRecorderTimings::mWaitEndsOnce) for a capture that cannot complete.
//
//     mWaits.mTimings.mWaitEndsOnce = OnceWholeWaveformsLetGo(0, 10);
//     Record(Options(channels, TriggeredSettings(2, kFirstWaveformDeadlineSec)));
//
// Header only; each function a wait end returns keeps its own count.

#include "kez/recorder/DataRecorderSession.h"

#include "graph_time/GraphTime.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace Zelkor::Testing {

// The time-out of a triggered capture whose first waveform comes: a deadline, not a slot. The
// wait ends when it comes, and a capture that cannot complete ends its wait once what the test
// checks is there (the limit is this time per waveform asked for).
inline constexpr double kFirstWaveformDeadlineSec = 60.0;

// A triggered capture's: ends the wait once more than `count` whole waveforms of analog channel
// `analog` have come, as the session counts them at each look. Each is counted once, by its
// begin; one that came and went between two looks is not, so that at least as many came.
inline std::function<bool(DataRecorderSession&)> OnceWholeWaveformsCame(int32_t analog, size_t count)
{
    struct Seen
    {
        std::optional<Graph::GraphTime> mNewest;
        size_t mCount = 0;
    };
    auto seen = std::make_shared<Seen>();
    return [analog, count, seen](DataRecorderSession& session) {
        const std::vector<DataRecorderSession::ChannelHolding> holding = session.HoldingOnceStored();
        const std::vector<RecordedChannel>& channels = session.Channels();
        for (size_t i = 0; i < channels.size(); ++i)
        {
            if (!channels[i].Analog() || channels[i].Number() != analog)
                continue;
            for (const Graph::GraphInterval& waveform : holding.at(i).mCounted)
                if (!seen->mNewest || waveform.mBegin > *seen->mNewest)
                {
                    seen->mNewest = waveform.mBegin;
                    ++seen->mCount;
                }
        }
        return seen->mCount > count;
    };
}

// A triggered capture's: ends the wait once more than `count` whole waveforms of analog channel
// `analog` were let go as the capture went on. How many came first depends on the lag the
// streams show, which a loaded machine widens.
inline std::function<bool(DataRecorderSession&)> OnceWholeWaveformsLetGo(int32_t analog, uint64_t count)
{
    return [analog, count](DataRecorderSession& session) { return session.WholeWaveformsLetGo(analog) > count; };
}

// Ends the wait once streams were no longer waited for past the lag budget: when that comes
// depends on when the late stream's data and the others' reach the host, which a loaded machine
// delays by seconds.
inline std::function<bool(DataRecorderSession&)> OnceLetGoPastTheLagBudget()
{
    return [](DataRecorderSession& session) { return session.LagsLetGoPastTheBudget() > 0; };
}

}  // namespace Zelkor::Testing
