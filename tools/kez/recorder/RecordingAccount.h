#pragma once
// What the export of a trimmed recording writes, channel by channel: the one account that the
// export follows and that success, the recorded duration and every note about what the files
// hold are read from, so that none of them can disagree with the files.
//
//     trim.Trim(completeness);
//     RecordingAccount account = AccountRecording(capture, channels, trim.GetRecordedInterval(),
//                                                 trim.LongestStretchKept());
//     ExportRecording(options, channels, account);  // writes what the account lists
//     // (a failed export leaves out what it did not write: LeaveOutUnwritten)
//     result.mRecordedDurationSec = account.mSpan.mSeconds;
//
// Every channel writes its stored data inside the export interval (an analog channel's
// waveforms cut to it). Of a triggered capture every analog channel writes only the waveforms of
// the triggers that the TriggerLedger decided the files keep and that all analog channels that
// delivered data stored whole (TriggerRule.h), so that a waveform another channel lacks is left
// out even between them. Runs on the caller's thread after the trim; reads the collections.

#include "kez/recorder/RecordDataOptions.h"
#include "kez/recorder/RecordedChannel.h"
#include "kez/recorder/RecordedRuns.h"

#include "graph_time/GraphInterval.h"
#include "graph_time/GraphTime.h"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace Zelkor {

struct RecordedSpan
{
    // The time every channel that writes data writes (the export interval of a timed capture;
    // from the first written trigger's waveforms to the last of a triggered one).
    Graph::GraphInterval mInterval;
    // The time inside it that every enabled channel holds; 0 when a channel writes nothing.
    double mSeconds = 0.0;
    size_t mGaps = 0;    // holes inside it where some channel holds nothing
    RecordedRuns mHeld;  // timed: the stretches inside it that every channel holds
    // Timed and short: the trim kept the longest stretch the channels held together without a
    // gap, and left the rest out.
    bool mLongestStretchKept = false;
};

struct ChannelAccount
{
    // From the first sample its file holds to the last; without length when it holds none.
    Graph::GraphInterval mWritten;
    // Triggered capture, analog channel: the trigger times of the waveforms it writes (its own,
    // one per trigger that every analog channel writes), in rising order.
    std::vector<Graph::GraphTime> mTriggers;
};

// A place where the channels stopped holding time together, and the channels whose gap it is.
struct ChannelGap
{
    const RecordedChannel* mChannel = nullptr;
    Graph::GraphTime mFrom;               // where its data stops
    std::optional<Graph::GraphTime> mTo;  // where it goes on; nothing when it never does
};

struct RecordingAccount
{
    Graph::GraphInterval mInterval;         // the export interval (RecordingTrim::GetRecordedInterval)
    std::vector<ChannelAccount> mChannels;  // one per channel, in the order of the channel list
    RecordedSpan mSpan;
    // Every channel writes what was asked for: the whole duration without a hole, or
    // minWaveforms triggers on every analog channel and data on every digital one.
    bool mHoldsWhatWasAsked = false;
    // Timed: the gaps that end the stretches held together inside mSpan.mInterval (each
    // stretch's end that lies before the duration was reached), in time order.
    std::vector<ChannelGap> mGaps;
};

// `keptTriggers`: of a triggered capture, the triggers the TriggerLedger decided the files keep,
// in time order (every Common one inside the interval without them).
RecordingAccount AccountRecording(const CaptureSettings& capture, std::vector<RecordedChannel>& channels,
                                  const Graph::GraphInterval& interval, bool longestStretchKept,
                                  const std::vector<Graph::GraphInterval>* keptTriggers = nullptr);

// After a failed export: the channels whose files were not written whole (`written[i]` false)
// write nothing, so the account says so, and as for any channel that writes nothing the
// channels hold no time together (no span, no stretches, not what was asked for).
void LeaveOutUnwritten(RecordingAccount& account, const std::vector<bool>& written);

// The notes of a triggered capture whose analog channels write fewer whole waveforms than asked:
// "{channel} holds {n} of the {minWaveforms} whole waveforms asked for", one per such channel.
std::vector<std::string> ShortTriggeredNotes(const RecordingAccount& account,
                                             const std::vector<RecordedChannel>& channels, int32_t minWaveforms);

// The note of a recording that ended short: what it asked for and what its files hold, by the
// account. Triggered: "asked for {minWaveforms} whole waveforms of every analog channel; the files
// hold {n} of analog {channel}, ...". Timed: the time the channels hold together, of the span from
// the first to the last sample kept, its stretches (times from the span's begin; eight, then how
// many more), the holes between them, whether the trim kept only the longest stretch without a
// gap, and the channels whose gaps end the stretches.
std::string ShortRecordingNote(const CaptureSettings& capture, const RecordingAccount& account,
                               const std::vector<RecordedChannel>& channels);

// Seconds for a note: up to nanoseconds, without trailing zeros. A difference of two equal times
// may come out as a rounding residue far below a nanosecond: it is written 0.
std::string NoteSeconds(double seconds);

}  // namespace Zelkor
