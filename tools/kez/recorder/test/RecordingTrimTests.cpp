// Where the trim leaves each channel's data to begin and end, fed through a session as the
// instrument sends it: timed and triggered captures, complete or not, smart-cable and derived
// channels, a digital channel that starts late or ends early, analog channels that deliver
// nothing or never a whole waveform. A triggered capture keeps on every channel, the digital
// ones too, only the time of the triggers it keeps, and nothing when it keeps none.
#include "kez/recorder/DataRecorderSession.h"
#include "kez/recorder/testing/RecordingOptions.h"
#include "kez/recorder/testing/StartedSession.h"
#include "kez/recorder/testing/TriggeredSettings.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace Zelkor::Testing::TrimTable {
namespace {

using Graph::GraphInterval;
using Graph::GraphTime;

const GraphTime T0(1'700'000'000'000, 0.0);
GraphTime At(double us) { return T0 + us * 1e-6; }
double Us(const GraphTime& t) { return t.GetDifferenceSeconds(T0) * 1e6; }

const AnalogChannel kAnalog0{0, 0.0, 10.0, ProbeAttenuation::Probe1x};
const AnalogChannel kAnalog1{1, 0.0, 10.0, ProbeAttenuation::Probe1x};
const LogicAnalyzerChannel kCable0{0, 0, std::nullopt};
const LogicAnalyzerChannel kCable1{0, 1, std::nullopt};
const DerivedDigitalChannel kDerived2{2, 0.5, 1.5, std::nullopt};

// Waveform k of a triggered capture: 200 µs (two chunks of 100), k ms after T0.
double TriggerUs(uint64_t k) { return 1000.0 * static_cast<double>(k); }

// What a channel holds after the trim, in µs from T0: from, to; nothing when it holds no data.
using Held = std::optional<std::pair<double, double>>;
Held From(double fromUs, double toUs) { return std::make_pair(fromUs, toUs); }
const Held kNothing;

struct Case
{
    const char* name;
    std::vector<EnabledChannel> channels;  // listed by kind: cables, derived, analog
    CaptureSettings capture;
    std::function<void(StartedSession&)> feed;
    Completeness completeness;
    std::vector<Held> held;  // per channel, in the session's order: cables, derived, analog
};

// Channel `channel` of the cable on port 0 holds [fromUs, toUs), one stream.
void Cable(StartedSession& session, int32_t channel, double fromUs, double toUs)
{
    session.Cable(0, channel, At(fromUs), {static_cast<int64_t>(std::llround(toUs - fromUs))}, true);
}

// Waveforms `first` .. `last` of analog channels 0 and 1, whole.
void BothHold(StartedSession& session, uint64_t first, uint64_t last)
{
    for (uint64_t k = first; k <= last; ++k)
        for (uint8_t channel : {0, 1})
            session.Waveform(channel, k, At(TriggerUs(k)));
}

TEST(RecordingTrim, WhereEveryChannelBeginsAndEnds)
{
    // A digital channel keeps the samples from the span's begin to its end, the sample at the
    // end included (1 µs here) where it holds one; an analog one whole chunks (timed) or the
    // whole waveforms inside (triggered).
    const std::vector<Case> cases = {
        // --- timed -------------------------------------------------------------------------
        {"timed, complete: from where the late cable starts, the duration to the sample",
         {kCable0, kAnalog0},
         TimedCaptureSettings{0.0004},
         [](StartedSession& s) {
             Cable(s, 0, 150, 1000);
             for (uint64_t k = 0; k < 4; ++k)
                 s.Waveform(0, k + 1, At(200.0 * static_cast<double>(k)));
         },
         Completeness::Complete,
         {From(150, 551), From(100, 600)}},
        {"timed, incomplete: the stretch the channels hold together, shorter than asked",
         {kCable0, kAnalog0},
         TimedCaptureSettings{0.001},
         [](StartedSession& s) {
             Cable(s, 0, 0, 1000);
             for (uint64_t k = 0; k < 4; ++k)
                 s.Waveform(0, k + 1, At(200.0 * static_cast<double>(k)));
         },
         Completeness::Incomplete,
         {From(0, 801), From(0, 800)}},
        {"timed, complete: a derived channel that starts late, analog chunks kept whole at both ends",
         {kDerived2, kAnalog0},
         TimedCaptureSettings{0.0004},
         [](StartedSession& s) {
             s.Derived(2, At(250), {750}, true);
             for (uint64_t k = 0; k < 4; ++k)
                 s.Waveform(0, k + 1, At(200.0 * static_cast<double>(k)));
         },
         Completeness::Complete,
         {From(250, 651), From(200, 700)}},
        // --- triggered ---------------------------------------------------------------------
        {"triggered, complete: from the first trigger's begin to the last one's end",
         {kCable0, kAnalog0, kAnalog1},
         TriggeredSettings(3, 1.0),
         [](StartedSession& s) {
             Cable(s, 0, 0, 4000);
             BothHold(s, 0, 2);
         },
         Completeness::Complete,
         {From(0, 2201), From(0, 2200), From(0, 2200)}},
        // Trigger 2 begins where the cable's data begins: it is kept, those before it are not.
        {"triggered, a cable that starts late, at a trigger's begin",
         {kCable0, kAnalog0, kAnalog1},
         TriggeredSettings(3, 1.0),
         [](StartedSession& s) {
             Cable(s, 0, 2000, 6000);
             BothHold(s, 0, 4);
         },
         Completeness::Complete,
         {From(2000, 4201), From(2000, 4200), From(2000, 4200)}},
        {"triggered, a derived channel that starts just after a trigger's begin",
         {kDerived2, kAnalog0, kAnalog1},
         TriggeredSettings(3, 1.0),
         [](StartedSession& s) {
             s.Derived(2, At(2001), {3999}, true);
             BothHold(s, 0, 5);
         },
         Completeness::Complete,
         {From(3000, 5201), From(3000, 5200), From(3000, 5200)}},
        // Trigger 1 ends where the cable's data ends: it is kept, the one after it is not.
        {"triggered, incomplete: the cable ends at a trigger's end",
         {kCable0, kAnalog0, kAnalog1},
         TriggeredSettings(5, 1.0),
         [](StartedSession& s) {
             Cable(s, 0, 0, 1200);
             BothHold(s, 0, 2);
         },
         Completeness::Incomplete,
         {From(0, 1200), From(0, 1200), From(0, 1200)}},
        {"triggered, incomplete: the cable ends inside a trigger",
         {kCable0, kAnalog0, kAnalog1},
         TriggeredSettings(5, 1.0),
         [](StartedSession& s) {
             Cable(s, 0, 0, 1199);
             BothHold(s, 0, 2);
         },
         Completeness::Incomplete,
         {From(0, 201), From(0, 200), From(0, 200)}},
        {"triggered, incomplete: an analog channel that delivered nothing does not count",
         {kCable0, kAnalog0, kAnalog1},
         TriggeredSettings(3, 1.0),
         [](StartedSession& s) {
             Cable(s, 0, 0, 4000);
             for (uint64_t k = 0; k < 3; ++k)
                 s.Waveform(0, k, At(TriggerUs(k)));
         },
         Completeness::Incomplete,
         {From(0, 2201), From(0, 2200), kNothing}},
        {"triggered, incomplete: a cable channel that delivered nothing does not count",
         {kCable0, kCable1, kAnalog0, kAnalog1},
         TriggeredSettings(3, 1.0),
         [](StartedSession& s) {
             Cable(s, 0, 0, 4000);
             BothHold(s, 0, 1);
         },
         Completeness::Incomplete,
         {From(0, 1201), kNothing, From(0, 1200), From(0, 1200)}},
        // What ends a capture without a trigger kept (a device error before any waveform, the
        // time-out, a stop) leaves every channel empty, the digital ones too.
        {"triggered, no waveform came: the cable keeps nothing",
         {kCable0, kDerived2, kAnalog0, kAnalog1},
         TriggeredSettings(3, 1.0),
         [](StartedSession& s) {
             Cable(s, 0, 0, 5000);
             s.Derived(2, T0, {5000}, true);
         },
         Completeness::Incomplete,
         {kNothing, kNothing, kNothing, kNothing}},
        {"triggered, no trigger held whole by both analog channels: nothing is kept",
         {kCable0, kAnalog0, kAnalog1},
         TriggeredSettings(3, 1.0),
         [](StartedSession& s) {
             Cable(s, 0, 0, 5000);
             for (uint64_t k = 0; k < 3; ++k)
             {
                 s.Waveform(0, k, At(TriggerUs(k)));
                 s.Waveform(1, k, At(TriggerUs(k)), 1);
             }
         },
         Completeness::Incomplete,
         {kNothing, kNothing, kNothing}},
        {"triggered, the waveforms all come before the cable's data: nothing is kept",
         {kCable0, kAnalog0, kAnalog1},
         TriggeredSettings(3, 1.0),
         [](StartedSession& s) {
             BothHold(s, 0, 2);
             Cable(s, 0, 2500, 5000);
         },
         Completeness::Incomplete,
         {kNothing, kNothing, kNothing}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        StartedSession session(RecordingOptions(c.channels, c.capture).Ratio(1).Derived());
        c.feed(session);
        EXPECT_EQ(session->IsCollectionComplete(), c.completeness == Completeness::Complete);
        session->FinishProcessing();
        session->Trim(c.completeness);
        const std::vector<RecordedChannel>& channels = session->Channels();
        ASSERT_EQ(channels.size(), c.held.size());
        for (size_t i = 0; i < channels.size(); ++i)
        {
            SCOPED_TRACE(channels[i].Name());
            const Held& expected = c.held[i];
            EXPECT_EQ(channels[i].HoldsData(), expected.has_value());
            if (!expected || !channels[i].HoldsData())
                continue;
            const GraphInterval stored = channels[i].StoredInterval();
            EXPECT_NEAR(Us(stored.mBegin), expected->first, 1e-3);
            EXPECT_NEAR(Us(stored.mEnd), expected->second, 1e-3);
        }
        // What the account says the files hold comes from the same trim: nothing kept, no time.
        const bool nothingKept =
            std::none_of(c.held.begin(), c.held.end(), [](const Held& h) { return h.has_value(); });
        if (nothingKept)
        {
            EXPECT_EQ(session->GetRecordedSpan().mSeconds, 0.0);
            for (const ChannelAccount& account : session->Account().mChannels)
                EXPECT_FALSE(HasLength(account.mWritten));
        }
    }
}

}  // namespace
}  // namespace Zelkor::Testing::TrimTable
