#pragma once
// One enabled channel of a recording, whatever its kind: a smart-cable channel of a port, a
// channel the oscilloscope derives, or an analog input. Completion, the release of what can
// no longer be part of the result, the trim, the recorded span and the export ask the same
// of every channel through it, so that every kind is judged by one rule; what only waveforms
// have (whole waveforms, the waveform in progress) stays with AnalogRecorder (Analog()).
//
//     std::vector<RecordedChannel> channels = ListRecordedChannels(ports, derived, analog);
//     for (const RecordedChannel& channel : channels)
//         if (!channel.Delivered()) ZLOG_INFO(..., "{} delivered nothing", channel.Name());
//
// A view refers to its recorder: the recorders must outlive it and stay where they are (the
// session keeps them in std::map, whose nodes do not move). A smart-cable channel's
// collection is looked up each time, since it is made once the recording starts.
//
// Threads: the bookkeeping accessors (collected interval and runs, losses) read the intake's
// bookkeeping and follow its lock (the session's mutex, or the intake has stopped); the
// storage accessors touch the collections and belong to the processing thread while it runs,
// to the caller's thread once it has been joined.

#include "kez/recorder/DataRecorderChannels.h"
#include "kez/recorder/HoldPlan.h"
#include "kez/recorder/RecordedRuns.h"

#include "graph_time/GraphInterval.h"
#include "graph_time/GraphTime.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Zelkor {

// Whether a recorded interval holds any time (a channel that delivered nothing has none).
inline bool HasLength(const Graph::GraphInterval& interval) { return !(interval.mBegin == interval.mEnd); }

class RecordedChannel
{
public:
    enum class Kind
    {
        SmartCable,
        Derived,
        Analog,
    };
    static const char* KindName(Kind kind);

    RecordedChannel(LogicAnalyzerPortRecorder& port, int32_t portNumber, int32_t channel);
    explicit RecordedChannel(DerivedDigitalRecorder& derived);
    explicit RecordedChannel(AnalogRecorder& analog);

    Kind GetKind() const { return mKind; }
    bool IsDigital() const { return mKind != Kind::Analog; }
    // For notes and logs: "logic analyzer channel 0.1", "derived digital channel 2",
    // "analog channel 3".
    std::string Name() const;
    // For the channel summary and the waits in the log, which tools read back: "LASC channel
    // 0.1", "Derived channel 2", "Analog channel 3".
    std::string LogName() const;
    // The channel's name and file in the export.
    std::string ExportName() const;
    std::filesystem::path ExportFile(const std::filesystem::path& outputPath) const;
    // The analog recorder of an analog channel (nothing otherwise), for the waveform rules.
    AnalogRecorder* Analog() const { return mAnalog; }
    // The smart-cable channel's port (0 for the other kinds), and the channel's number.
    int32_t Port() const { return mPortNumber; }
    int32_t Number() const { return mChannel; }

    // --- the intake's bookkeeping ------------------------------------------------------------
    // From its first data to its last (holes and all); without length before it delivered.
    Graph::GraphInterval CollectedInterval() const;
    bool Delivered() const;
    // The gap-free runs it delivered (none before it delivered).
    const RecordedRuns& CollectedRuns() const;
    // Forgets the runs before `t`, with the data released there.
    void DropCollectedRunsBefore(const Graph::GraphTime& t);
    // Forgets the runs outside what a timed capture's plan holds (ClipRunsToHold), with the data
    // released there.
    void ClipCollectedRuns(const TimedHold& hold);
    // Whether a run of it that went on past `end` was cut there by such a clip (its data after
    // `end` was let go; it had no gap there).
    bool RunCutAt(const Graph::GraphTime& end) const;
    // A digital channel's undecodable packets so far (nothing before any, or for an analog one).
    const DigitalLoss* Loss() const;
    // Where its data broke off: the end of what it delivered (the zero time before it
    // delivered anything), while an undecodable packet left its stream without a place and
    // no restart has come since. Nothing otherwise.
    std::optional<Graph::GraphTime> BrokenOffAt() const;
    // While its data is broken off: where its stream has come to at least (BrokenOffAt plus the
    // time the packets since carried); a restart begins no earlier. Nothing otherwise.
    std::optional<Graph::GraphTime> PassedTo() const;

    // --- storage ------------------------------------------------------------------------------
    // Whether it has a collection (a smart-cable channel's is made once the recording starts).
    bool HasStorage() const;
    bool HoldsData() const;
    // What its collection holds (an analog one whole chunks); for a channel that holds data.
    Graph::GraphInterval StoredInterval() const;
    // Lets go of what is stored before `t` as the capture goes on (a digital channel keeps its
    // last sample: its collection goes on from there).
    void ReleaseStoredBefore(const Graph::GraphTime& t);
    // Cuts the collection to [start, end]: a digital channel to the sample, an analog one to
    // whole chunks, a triggered capture's analog one to the whole waveforms inside. Throws
    // std::runtime_error "gap end {} must be earlier than trim start {}" when a hole its stream's
    // restarts left reaches into the span by the restart rule (RestartLeavesGap: the bridged
    // hole would be exported as data), and std::out_of_range for a smart-cable channel without a
    // collection.
    void TrimTo(const Graph::GraphTime& start, const Graph::GraphTime& end);
    // Lets go of everything stored: a trim that keeps no time of the recording (a triggered
    // capture that keeps no trigger). A digital collection stays ready, holding no sample.
    void KeepNothing();
    // The digital collection the trim and the export read: the held copy once WriteHeldCopy
    // chose it (nothing for an analog channel or one not made yet).
    Graph::DigitalDataCollection2* DigitalCollection() const;

    // --- a timed capture's held stretch (processing thread) ------------------------------------
    // Kept apart from the collection the processing thread stores into, so that what lies
    // between it and the newest data can go: whether that collection stores everything up to
    // `t` (false while it stores nothing);
    bool StoresUpTo(const Graph::GraphTime& t) const;
    // what setting the stretch aside takes, made first so that nothing changes when it throws:
    // an analog channel's new collection, holding the chunks after the span; a digital
    // channel's copy of the span (none while its collection holds none of it);
    struct HeldPart
    {
        std::unique_ptr<Graph::WaveformDataCollection> mAfter;
        std::unique_ptr<Graph::DigitalDataCollection2> mCopy;
    };
    HeldPart PrepareHeld(const Graph::GraphInterval& span) const;
    // setting it aside (AnalogRecorder::SetAside; a digital copy replaces the one before);
    void SetHeldAside(const Graph::GraphInterval& span, HeldPart part);
    // and, once the recording keeps that stretch, the trim and the export read the held copy
    // where the channel has one;
    void WriteHeldCopy();
    // or, once the plan no longer holds it, the copy goes.
    void DropHeldCopy();
    // The bytes its storage holds now, for the capture's lag budget: its collections' (the held
    // copy's too) and the whole waveforms' waiting for a verdict. A look at each, not a walk.
    uint64_t HeldBytes() const;
    // For tests: the stretches its storage holds, the live collection's and the held copy's (an
    // analog channel's chunks that follow on without a gap joined), in time order, and a triggered
    // capture's whole waveforms that wait for the verdict on their triggers, each a stretch of its
    // own.
    std::vector<Graph::GraphInterval> StoredStretches() const;

private:
    // The digital collection the processing thread stores into.
    Graph::DigitalDataCollection2* LiveDigitalCollection() const;
    Graph::DigitalDataCollection2* DigitalHeldCopy() const;  // nothing before one was set aside

    Kind mKind;
    LogicAnalyzerPortRecorder* mPort = nullptr;
    DerivedDigitalRecorder* mDerived = nullptr;
    AnalogRecorder* mAnalog = nullptr;
    int32_t mPortNumber = 0;
    int32_t mChannel = 0;
};

// One view per enabled channel, in the order the notes and the export list them: the
// smart-cable channels by port and channel, then the derived channels, then the analog ones.
std::vector<RecordedChannel> ListRecordedChannels(std::map<int32_t, LogicAnalyzerPortRecorder>& ports,
                                                  std::map<int32_t, DerivedDigitalRecorder>& derived,
                                                  std::map<int32_t, AnalogRecorder>& analog);

// The number of waveforms a collection holds.
int64_t CountWaveforms(Graph::WaveformDataCollection& collection);

}  // namespace Zelkor
