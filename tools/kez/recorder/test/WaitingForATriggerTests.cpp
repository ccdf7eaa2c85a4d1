// A triggered capture waiting for a trigger, fed by hand: before its first trigger, and after
// one that no channel could hold together, it keeps of the time behind the newest data only
// what a waveform still to come could span (its own length and the streams' lag), however long
// it waits.
#include "kez/recorder/DataRecorderSession.h"
#include "kez/recorder/testing/RecordingOptions.h"
#include "kez/recorder/testing/StartedSession.h"
#include "kez/recorder/testing/TriggerTimes.h"
#include "kez/recorder/testing/TriggeredSettings.h"

#include "zelkor_base/Enum.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

namespace Zelkor::Testing::WaitingForATrigger {
namespace {

// What comes before the cable's 3 s: nothing, trigger 0 with A1's waveform cut short, or
// trigger 0 whole before the cable's data begins.
ZELKOR_ENUM(First, NoTrigger, ACutShortWaveform, ATriggerBeforeTheCable)

// A0, A1 and LA 0.0, three whole waveforms of 100 + 100 samples asked for.
RecordDataOptions Options()
{
    return RecordingOptions({AnalogChannel{0, 0.0, 10.0, ProbeAttenuation::Probe1x},
                             AnalogChannel{1, 0.0, 10.0, ProbeAttenuation::Probe1x},
                             LogicAnalyzerChannel{0, 0, std::nullopt}},
                            TriggeredSettings(3, 1.0).Samples(100, 100))
        .Ratio(1);
}

// The seconds of LA 0.0's data the session stores.
double StoredCableSeconds(DataRecorderSession& session)
{
    for (const RecordedChannel& channel : session.Channels())
        if (channel.IsDigital() && channel.HoldsData())
        {
            const Graph::GraphInterval stored = channel.StoredInterval();
            return stored.mEnd - stored.mBegin;
        }
    return 0.0;
}

TEST(WaitingForATrigger, HoldsNoMoreThanAWaveformToComeCouldSpan)
{
    // What a waveform still to come could span: the floor of the lag allowance (no stream lags
    // here) and a waveform's 200 µs, and the cable's last millisecond as it came.
    constexpr double kHeld = DataRecorderTimings::kStreamLagSeconds + 0.0002 + 0.001;
    for (size_t index = 0; index < EnumCount<First>(); ++index)
    {
        const First first = EnumValueAt<First>(index);
        SCOPED_TRACE(EnumToName(first));
        StartedSession session(Options());
        // The cable's millisecond `ms`, its data beginning at ms 1 after a trigger before it.
        const Graph::GraphTime cableZero = first == First::ATriggerBeforeTheCable ? TriggerStart(1) : TriggerStart(0);
        if (first != First::NoTrigger)
        {
            session.Waveform(0, 0, TriggerStart(0));
            session.Waveform(1, 0, TriggerStart(0), first == First::ACutShortWaveform ? 1 : 2);
        }
        for (uint64_t ms = 0; ms < 3000; ++ms)
            session.Cable(0, 0, cableZero, {500, 500}, ms == 0);
        EXPECT_FALSE(session->IsCollectionComplete());
        session->FinishProcessing();
        EXPECT_LE(StoredCableSeconds(*session), kHeld);
        EXPECT_GT(StoredCableSeconds(*session), 0.0);
    }
}

// A slow moment of the host: LA 0.1's data comes a second late once, all of it at once, then in
// step again. The lag it showed widens what is held while it could still matter, not for the rest
// of the capture: once the streams have gone on past it, what is held is what it was before.
TEST(WaitingForATrigger, AfterASlowMomentHoldsNoMoreThanBefore)
{
    constexpr double kHeld = DataRecorderTimings::kStreamLagSeconds + 0.0002 + 0.001;
    StartedSession session(
        RecordingOptions({AnalogChannel{0, 0.0, 10.0, ProbeAttenuation::Probe1x},
                          LogicAnalyzerChannel{0, 0, std::nullopt}, LogicAnalyzerChannel{0, 1, std::nullopt}},
                         TriggeredSettings(3, 1.0).Samples(100, 100))
            .Ratio(1));
    constexpr uint64_t kSlowFrom = 500;
    constexpr uint64_t kSlowFor = 1000;
    for (uint64_t ms = 0; ms < 5000; ++ms)
    {
        session.Cable(0, 0, TriggerStart(0), {500, 500}, ms == 0);
        if (ms == kSlowFrom + kSlowFor)
            for (uint64_t late = kSlowFrom; late < ms; ++late)
                session.Cable(0, 1, TriggerStart(0), {500, 500});
        if (ms < kSlowFrom || ms >= kSlowFrom + kSlowFor)
            session.Cable(0, 1, TriggerStart(0), {500, 500}, ms == 0);
    }
    EXPECT_FALSE(session->IsCollectionComplete());
    session->FinishProcessing();
    // Within a sample: the times add up otherwise here.
    EXPECT_LE(StoredCableSeconds(*session), kHeld + 1e-6);
    EXPECT_GT(StoredCableSeconds(*session), 0.0);
}

}  // namespace
}  // namespace Zelkor::Testing::WaitingForATrigger
