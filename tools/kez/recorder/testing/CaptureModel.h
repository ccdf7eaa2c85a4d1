#pragma once
// What a recording must write, said again from the README's promise of what a capture holds
// ("A recording is successful only when ..." down to the notes), not from the recorder's code:
// a second reading of the rules, so that a session fed the same messages can be held against it.
// It takes a plan (what every channel delivers, message by message, in the order the messages
// arrive) and returns what the files hold, whether the recording succeeds and when it
// completes. Pure: plain lists of spans, no session, no clock.
//
//     Plan plan = ...;                                       // CapturePlans.h makes them
//     for (const Reading& reading : Readings(plan))
//         Expected expected = Model(plan, reading);          // one of these must hold
//
// Times are whole microseconds of data time after the capture's zero. Where the README can be
// read two ways (which of them a sentence means), a Reading picks one; the recording must match
// the model under one of the readings. Where the README leaves the files open, Expected says
// so (mJudged false, with the reason), and only what holds of every recording is checked.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Zelkor::Testing::CaptureModel {

// [mFrom, mTo) in microseconds.
struct Span
{
    int64_t mFrom = 0;
    int64_t mTo = 0;

    int64_t Length() const { return mTo - mFrom; }
    bool Empty() const { return mTo <= mFrom; }
    bool Contains(const Span& other) const { return mFrom <= other.mFrom && other.mTo <= mTo; }
    friend bool operator==(const Span&, const Span&) = default;
};

// Stretches without a gap, in time order, apart from one another.
using Runs = std::vector<Span>;

enum class Kind
{
    Analog,   // on the oscilloscope's stream, a waveform at a time
    Derived,  // digital, on the oscilloscope's stream
    Cable,    // a smart-cable channel: a stream of its own, one per port
};

struct Channel
{
    Kind mKind = Kind::Analog;
    int32_t mPort = 0;  // a cable's
    int32_t mNumber = 0;
};

// One message of one channel.
struct Delivery
{
    enum class Place
    {
        Placed,       // its samples go where the stream is
        Undecodable,  // its samples cannot be counted: the stream breaks off here
        Unplaced,     // sent after a break-off and before a restart: counted, but without a place
    };

    size_t mChannel = 0;  // in Plan::mChannels
    // The samples that came: a digital packet's, or the chunks of a waveform that came.
    Span mData;
    Place mPlace = Place::Placed;
    // An analog waveform: where the whole waveform ends (mData.mTo when none of it is missing).
    int64_t mWaveformEnd = 0;
    // A placed digital packet that restarts its stream (a start part at mData.mFrom) though the
    // stream skipped nothing: it begins where the data before it ended, or back over it.
    bool mRestart = false;

    bool Whole() const { return mData.mTo == mWaveformEnd; }
};

// Messages that arrive at once: a waveform of every analog channel, or one digital packet.
using Batch = std::vector<Delivery>;

struct Plan
{
    std::optional<int64_t> mDurationUs;  // a timed capture's durationSec; nothing: triggered
    int32_t mMinWaveforms = 1;           // a triggered capture's
    std::vector<Channel> mChannels;
    std::vector<Batch> mArrivals;   // in arrival order
    int64_t mLagFloorUs = 100'000;  // "at least 0.1 s"
    // Triggered: what a waveform still to come could span behind the newest data, beyond the lag
    // allowance ("its pre- and post-trigger samples"; the hand-fed session takes 1.2 ms).
    int64_t mWaveformHoldUs = 1'200;
};

// The places where the README's words can be read two ways.
struct Reading
{
    // A timed capture's waveform cut short: its chunks that came hold their time, or, as "a
    // waveform cut short ... makes it wait for more" may mean, the waveform holds none of it.
    bool mCutChunksHold = true;
    // "the largest lag ... with which any stream's data arrived behind the newest data of
    // another": measured from a message's first sample, or from its last.
    bool mLagFromFirstSample = true;
    // "one found stopped also lets go the triggers it covered before, which no later one could
    // join across its gap": all of them, or, as "data that can no longer be part of the result
    // ... is released" may mean, not those that a channel far behind may still complete.
    bool mStoppedLetsGoWhatItCovered = true;
    // Of a triggered capture that does not complete, "the channels that delivered": an analog
    // channel counts once it holds a whole waveform, or once any chunk came.
    bool mDeliveredMeansWhole = true;
};

// The readings that can make a difference to `plan`.
std::vector<Reading> Readings(const Plan& plan);

// What a capture holds after a message, judged while it runs: nothing the result may still need
// is let go, and nothing is held long past the region the hold rules keep.
struct Holding
{
    // By channel: what the result may still need (what a recording ending now writes, the
    // triggers that may yet complete it, the stretch that may yet grow to the duration): stored
    // after this message, or it was let go early.
    std::vector<Runs> mNeeded;
    // No stored stretch lies wholly before it: the region "While a timed capture waits it holds"
    // (its held stretch and what could still complete it, measured from the earliest end of the
    // channels still delivering, which is how far behind a lag the streams showed reaches), or,
    // triggered, the first trigger not let go and what a waveform still to come could span.
    // Nothing: no bound yet.
    std::optional<int64_t> mNothingBefore;
    // Timed: the time between the held stretch and what could still complete it, measured as
    // mNothingBefore is, of which no channel holds any once the stretch lies wholly before it
    // (but for the piece of a chunk that reaches into either side).
    std::optional<Span> mLetGo;
};

struct Expected
{
    // The batch after which the recording is complete (its index); nothing when it never is.
    std::optional<size_t> mCompletesAt;
    // A timed capture completed by a stretch exactly durationSec long: "holds the whole span"
    // and "ends at its start plus durationSec, to the sample" may also ask for the sample at its
    // end, so completion may come later, or only when judged on what was stored.
    bool mCompletionMayWait = false;
    // A triggered capture without any waveform: its trigger never fired, no file is written.
    bool mNoWaveform = false;
    // What each channel's file holds, from its first sample to its last; empty: nothing.
    std::vector<Span> mWritten;
    // Triggered: the waveforms every analog channel that writes any writes, in time order.
    std::vector<Span> mTriggers;
    bool mSuccessful = false;
    // recordedDurationSec in microseconds: any of these (a triggered capture's "time all
    // channels hold together" may count the waveforms or the span from the first to the last).
    std::vector<int64_t> mRecordedUs;
    // False where the README leaves what is written open; mLoose says why. Completion, success
    // and what holds of every recording are still judged.
    bool mJudged = true;
    std::string mLoose;
    // After each message taken, by its index, up to the one that completes the capture.
    std::vector<Holding> mHolding;
};

Expected Model(const Plan& plan, const Reading& reading);

// --- the pieces, for reading the model against the README ---------------------------------
// The runs that every list holds together.
Runs Together(const std::vector<Runs>& lists);
// The first run at least `durationUs` long, cut to it; else the longest (the first of equal
// ones); nothing when no run has any length.
std::optional<Span> HeldStretch(const Runs& runs, int64_t durationUs);

}  // namespace Zelkor::Testing::CaptureModel
