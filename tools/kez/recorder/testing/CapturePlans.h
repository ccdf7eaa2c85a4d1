#pragma once
// Random captures for the model test, each made again from its seed: a Scenario says in a
// few words what every channel does (healthy, silent, late, lagging, stopped, broken off and
// restarted, with gaps; waveforms cut short now and then; a trigger pace or a trigger that
// never fires; an oscilloscope whose data comes late and may fall further behind), and PlanOf
// lays it out as the messages the instrument would send, in the order they arrive: a cable's
// data of time t arrives with the oscilloscope's data of time t + its lag, the oscilloscope's
// (its analog and derived channels') behind its own lag, and the oscilloscope starts once the
// cables that deliver from the start have. A stream may also restart without skipping anything.
//
//     const Scenario scenario = RandomScenario(seed);
//     const CaptureModel::Plan plan = PlanOf(scenario);
//     std::cout << Describe(scenario);   // one line, for a row of a table
//
// Times are microseconds of data time, on the 100 µs grid of a waveform chunk, so that every
// span the model names lies on whole chunks and whole samples.

#include "kez/recorder/testing/CaptureModel.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Zelkor::Testing::CaptureModel {

// One digital channel's data: from mFromUs (a late start when after the oscilloscope's),
// mLagUs behind the oscilloscope, until mStopUs; its stream breaks at each Break.
struct DigitalScenario
{
    struct Break
    {
        int64_t mAtUs = 0;
        int64_t mRestartUs = 0;     // its data goes on from here (isStart); never when past the end
        bool mUndecodable = false;  // an undecodable packet, then packets without a place; else silence
    };

    // Its stream restarts (a start part) at the packet that begins at mAtUs, without skipping
    // anything: that packet carries its data from mBackUs before it, in place (0) or back over
    // what the stream sent, all of it placed.
    struct Restart
    {
        int64_t mAtUs = 0;
        int64_t mBackUs = 0;
    };

    Channel mChannel;
    bool mSilent = false;
    bool mLate = false;  // begins mFromUs, after the oscilloscope's start
    int64_t mFromUs = 0;
    int64_t mLagUs = 0;
    std::optional<int64_t> mStopUs;
    std::vector<Break> mBreaks;
    std::vector<Restart> mRestarts;
};

struct Scenario
{
    uint64_t mSeed = 0;
    std::optional<int64_t> mDurationUs;  // timed; else triggered
    int32_t mMinWaveforms = 1;
    int64_t mWaveformUs = 200;  // a waveform's length
    int64_t mPaceUs = 0;        // triggered: from one trigger to the next; 0: it never fires
    int64_t mFirstTriggerUs = 0;
    std::vector<int32_t> mAnalog;  // the analog channels' numbers
    int32_t mCutPercent = 0;       // the chance of an analog waveform cut short
    std::vector<DigitalScenario> mDigital;
    int64_t mPacketUs = 1000;  // a digital message's length
    int64_t mScopeFromUs = 0;  // the oscilloscope's first data
    int64_t mEndUs = 0;        // nothing arrives after the oscilloscope's data of this time
    // The oscilloscope's data of time t (its analog and derived channels') arrives with the
    // data of time t + mScopeLagUs of a cable that keeps pace, and falls behind by a further
    // mScopeFallsBehindPercent of the time it covers.
    int64_t mScopeLagUs = 0;
    int64_t mScopeFallsBehindPercent = 0;

    // How far behind the oscilloscope's data of time `us` arrives.
    int64_t ScopeLagAt(int64_t us) const
    {
        return mScopeLagUs + mScopeFallsBehindPercent * std::max<int64_t>(us - mScopeFromUs, 0) / 100;
    }
};

// Which restarts that skip nothing a plan may draw. Without them, the plans seeds made before
// streams could restart so, kept for the seeds that name a fault found then. Back over what the
// stream sent, only when asked: the session appends such a restart's samples where the stream's
// data ended, which places every later sample as late as the restart went back (its start part's
// timestamp is its first sample), so those plans disagree with the model until the two agree.
enum class Restarts
{
    None,
    InPlace,
    InPlaceOrBackOver,
};

// `scopeMayLag` false: the plans seeds made before the oscilloscope could come late, kept for
// the seeds that name a fault found then.
Scenario RandomScenario(uint64_t seed, bool scopeMayLag = true, Restarts restarts = Restarts::InPlace);
// A time in milliseconds, as short as it goes ("12.3 ms"; "never" past any plan's end).
std::string MsText(int64_t us);
// "LA 0.1", "derived 1", "analog 2".
std::string NameOf(const Channel& channel);
Plan PlanOf(const Scenario& scenario);
std::string Describe(const Scenario& scenario);
// What each channel of a plan delivered, one line each: its runs, the waveforms cut short, the
// packets that broke off or came without a place.
std::string DescribeDeliveries(const Plan& plan);

}  // namespace Zelkor::Testing::CaptureModel
