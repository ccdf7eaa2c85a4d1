#pragma once
// The end of a recording, once the intake has stopped and the processing thread has been
// joined: the trim of every channel to one common span, the channel summary and the recorded
// interval that the export writes. What the files then hold is the RecordingAccount's.
// Every enabled channel counts through its RecordedChannel view, whatever its kind.
//
//     RecordingTrim trim(options.mCaptureSettings, channels);
//     trim.Trim(Completeness::Complete);      // cuts every channel to the common span
//     Graph::GraphInterval exported = trim.GetRecordedInterval();
//
// Runs on the caller's thread only; it writes the collections, which it refers to and which
// must outlive it. Where the channels hold no time together it keeps nothing and only logs so:
// the result's note on a short recording says it (ShortRecordingNote).

#include "kez/recorder/RecordDataOptions.h"
#include "kez/recorder/RecordedChannel.h"
#include "kez/recorder/RecordedRuns.h"

#include "graph_time/GraphInterval.h"
#include "zelkor_base/Enum.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Zelkor {

// How the recording ended for the trim: a complete one keeps what completed it; an incomplete
// one keeps what the channels that delivered data hold together, shorter than asked if need be.
ZELKOR_ENUM(Completeness, Complete, Incomplete)

class RecordingTrim
{
public:
    RecordingTrim(const CaptureSettings& capture, std::vector<RecordedChannel>& channels);

    // Cuts every channel to the common span. Of an incomplete recording only channels that
    // delivered data set the span, and a span shorter than asked is kept as it is. A triggered
    // capture's span runs from the first of `keptTriggers` to the last (what the TriggerLedger
    // decided the files keep, in time order), for the digital channels too; one that keeps no
    // trigger keeps nothing on any channel, whatever ended it. An incomplete timed capture keeps
    // HeldStretch of what the channels that delivered hold together, `heldBefore` being what
    // it held of the runs the capture released as it went on.
    // Throws std::runtime_error "not enough data to trim", "trim interval is zero or negative"
    // (complete recordings only) and "gap end {} must be earlier than trim start {}" (a stream
    // restarted inside the kept span).
    void Trim(Completeness completeness, const std::vector<Graph::GraphInterval>& keptTriggers = {},
              const std::optional<Graph::GraphInterval>& heldBefore = std::nullopt);
    // Timed capture: the stretch Trim keeps, cut to the duration (nothing where it would fall back
    // to what the channels collected together, or for a triggered capture).
    std::optional<Graph::GraphInterval> TimedStretch(Completeness completeness,
                                                     const std::optional<Graph::GraphInterval>& heldBefore) const;
    // Logs what every channel collected and what its collection holds.
    void PrintChannelSummary() const;
    // The span that every stored channel covers, inside the trim span (the storage may keep
    // whole chunks beyond it; the export and the result do not); channels without stored data
    // are left out.
    Graph::GraphInterval GetRecordedInterval() const;
    // Whether the trim of a short timed recording kept only one stretch that the channels
    // held together without a gap (the first that held the duration, or the longest).
    bool LongestStretchKept() const { return mLongestStretchKept; }

private:
    void TrimTimed(Completeness completeness, double durationSec,
                   const std::optional<Graph::GraphInterval>& heldBefore);
    std::optional<Graph::GraphInterval> GaplessStretch(Completeness completeness, double durationSec,
                                                       const std::optional<Graph::GraphInterval>& heldBefore) const;
    void TrimTriggered(Completeness completeness, const std::vector<Graph::GraphInterval>& keptTriggers);
    void TrimChannels(const Graph::GraphTime& start, const Graph::GraphTime& end);

    const CaptureSettings& mCapture;
    std::vector<RecordedChannel>& mChannels;
    bool mLongestStretchKept = false;
    std::optional<Graph::GraphInterval> mTrimSpan;  // where the trim cut the channels
};

}  // namespace Zelkor
