#pragma once
// The end of a recording, once the intake has stopped and the processing thread has been
// joined: the trim of every channel to one common span, the channel summary, and what the
// recording then holds (the recorded interval and span, whether it holds what was asked).
// Every enabled channel counts through its RecordedChannel view, whatever its kind.
//
//     RecordingTrim trim(options.mCaptureSettings, channels, notes);
//     trim.Trim(Completeness::Complete);      // cuts every channel to the common span
//     RecordedSpan span = trim.GetRecordedSpan();
//
// Runs on the caller's thread only; it writes the collections and appends to `notes`, both
// of which it refers to and which must outlive it.

#include "kez/recorder/RecordDataOptions.h"
#include "kez/recorder/RecordedChannel.h"
#include "kez/recorder/RecordedRuns.h"

#include "graph_time/GraphInterval.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Zelkor {

// How the recording ended for the trim: a complete one keeps what completed it; an incomplete
// one keeps what the channels that delivered data hold together, shorter than asked if need be.
enum class Completeness
{
    Complete,
    Incomplete,
};
const char* CompletenessName(Completeness completeness);

struct RecordedSpan
{
    Graph::GraphInterval mInterval;  // RecordingTrim::GetRecordedInterval: what the export writes
    // The time inside it that every recorded channel holds; 0 when a channel holds nothing.
    double mSeconds = 0.0;
    size_t mGaps = 0;    // holes inside it where some channel holds nothing
    RecordedRuns mHeld;  // timed: the stretches inside it that every channel holds
    // Timed and short: the trim kept the longest stretch the channels held together without a
    // gap, and left the rest out.
    bool mLongestStretchKept = false;
};

class RecordingTrim
{
public:
    RecordingTrim(const CaptureSettings& capture, std::vector<RecordedChannel>& channels,
                  std::vector<std::string>& notes);

    // Cuts every channel to the common span. Of an incomplete recording only channels that
    // delivered data set the span, and a span shorter than asked is kept as it is. Throws
    // std::runtime_error "not enough data to trim", "trim interval is zero or negative"
    // (complete recordings only) and "gap end {} must be earlier than trim start {}" (a stream
    // restarted inside the kept span).
    void Trim(Completeness completeness);
    // Logs what every channel collected and what its collection holds.
    void PrintChannelSummary() const;
    // The span that every stored channel covers, inside the trim span (the storage may keep
    // whole chunks beyond it; the export and the result do not); channels without stored data
    // are left out.
    Graph::GraphInterval GetRecordedInterval() const;
    // After the trim. A timed capture counts only the time its stored channels hold together
    // (a short recording may hold holes); a triggered one its whole recorded interval.
    RecordedSpan GetRecordedSpan() const;
    // After the trim: whether every enabled channel holds what was asked for, the only
    // success. Timed: the whole duration, without a hole. Triggered: minWaveforms whole
    // waveforms of every analog channel (the same triggers), and data of every digital one.
    bool HoldsWhatWasAsked() const;
    // After the trim: whether every enabled channel holds data.
    bool EveryChannelHoldsData() const;

private:
    void TrimTimed(Completeness completeness, double durationSec);
    void TrimTriggered(Completeness completeness, int32_t minWaveforms);
    void TrimChannels(const Graph::GraphTime& start, const Graph::GraphTime& end);

    const CaptureSettings& mCapture;
    std::vector<RecordedChannel>& mChannels;
    std::vector<std::string>& mNotes;
    bool mLongestStretchKept = false;               // for GetRecordedSpan
    std::optional<Graph::GraphInterval> mTrimSpan;  // where the trim cut the channels
};

}  // namespace Zelkor
