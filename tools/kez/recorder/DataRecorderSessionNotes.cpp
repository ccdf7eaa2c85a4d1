// The notes of a recording session that the intake and the processing thread leave: data left
// out, and the waveforms let go as the capture went on.
#include "kez/recorder/Counting.h"
#include "kez/recorder/DataRecorderSession.h"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

namespace Zelkor {

using Graph::GraphInterval;
using Graph::GraphTime;

// Turns the counters and records gathered during a capture into sentences appended to mNotes,
// which GetNotes hands out together with the file notes. FinishProcessing runs the steps once it
// has joined the processing thread: lags let go first, then digital losses, analog losses and
// finally the host's delays. Since it may run again, each step guards against repeating itself, by
// a flag tested in the caller or by emptying what it reports. The small getters in between take
// mMutex instead, so they can be asked while the capture is still running.
void DataRecorderSession::NoteAnalogLosses()
{
    mIncompleteNoted = true;
    std::vector<std::string> digitalNames;
    for (const RecordedChannel& channel : mChannels)
        if (channel.IsDigital())
            digitalNames.push_back(channel.Name());
    // Finished once ahead of the loop, so that every recorder's notes below are drawn from the
    // same closed tally.
    if (mLetGo)
        mLetGo->Finish();
    for (const auto& [channel, recorder] : mAnalogRecorders)
    {
        if (recorder.IncompleteWaveforms() > 0)
            mNotes.push_back(fmt::format("analog channel {}: {} {} left out", channel,
                                         Counting::CountOf(recorder.IncompleteWaveforms(), "incomplete waveform"),
                                         Counting::WasOrWere(recorder.IncompleteWaveforms())));
        if (mLetGo)
        {
            const std::vector<std::string> letGo =
                mLetGo->Notes(recorder.mList, fmt::format("analog channel {}", channel), digitalNames);
            mNotes.insert(mNotes.end(), letGo.begin(), letGo.end());
        }
        // Without a trigger ledger, as in a timed capture, the count is 0 and no note is written.
        if (const uint64_t late = mTriggerLedger ? mTriggerLedger->CameLate(recorder.mList) : 0; late > 0)
            mNotes.push_back(fmt::format("analog channel {}: {} {} let go as the capture went on, since {} came "
                                         "more than the lag allowance behind the newest data of another stream",
                                         channel, Counting::CountOf(late, "whole waveform"), Counting::WasOrWere(late),
                                         Counting::ItOrThey(late)));
    }
}

// Gives 0 both for a channel without an analog recorder and for a session that keeps no tally of
// waveforms let go, so a caller cannot tell these from a channel that lost nothing.
uint64_t DataRecorderSession::WholeWaveformsLetGo(int32_t channel) const
{
    std::lock_guard lock(mMutex);
    const auto recorder = mAnalogRecorders.find(channel);
    return mLetGo && recorder != mAnalogRecorders.end() ? mLetGo->SoFar(recorder->second.mList) : 0;
}

void DataRecorderSession::NoteHostFellBehind()
{
    // Once: FinishProcessing may be called again.
    const double queueWaited = std::exchange(mQueueWaitNoted, true) ? 0.0 : mQueue.SecondsWaited();
    // Reading the wait also clears it, so a later call reports reads only if NoteReadsWaited has
    // set a new value since. The queue's total is not cleared here, hence its separate flag.
    const double readsWaited = std::exchange(mReadsWaited, 0.0);
    if (!(queueWaited > 0.0) && !(readsWaited > 0.0))
        return;
    // Binary megabytes: 1,572,864 bytes are shown as 1.5 MB.
    const auto megabytes = [](uint64_t bytes) { return static_cast<double>(bytes) / (1 << 20); };
    std::vector<std::string> parts;
    if (queueWaited > 0.0)
        parts.push_back(fmt::format("the intake waited {:.3f} s for the store ({}, its queue full at {:.1f} MB)",
                                    queueWaited, Counting::CountOf(mQueue.Waits(), "wait"), megabytes(mQueue.Bound())));
    if (readsWaited > 0.0)
        parts.push_back(fmt::format("the bulk stream's reads waited {:.3f} s for the decoding ({:.1f} MB waited to be "
                                    "decoded)",
                                    readsWaited, megabytes(mBudget.mDecodeBacklog)));
    mNotes.push_back(fmt::format("the host fell behind the instrument's data: {}; meanwhile the data waited at the "
                                 "instrument, which drops what it cannot hold",
                                 fmt::join(parts, ", and ")));
}

size_t DataRecorderSession::IntakesWaitingForRoom() const
{
    std::lock_guard lock(mMutex);
    return mWaitingForRoom;
}

uint64_t DataRecorderSession::MostQueuedBytes() const
{
    std::lock_guard lock(mMutex);
    return mQueue.MostHeld();
}

// Falls back to 0 once NoteLagsLetGo has turned the entries into notes, so ask before
// FinishProcessing.
size_t DataRecorderSession::LagsLetGoPastTheBudget() const
{
    std::lock_guard lock(mMutex);
    return mLagsLetGo.size();
}

void DataRecorderSession::NoteDigitalLosses()
{
    // FinishProcessing tests this flag before calling, which keeps a second run from repeating the
    // notes.
    mLossesNoted = true;
    const auto note = [this](const std::string& name, const DigitalLoss& loss, const GraphInterval& collected) {
        if (loss.mUndecodable == 0)
            return;
        const std::string_view them = Counting::ItOrThem(loss.mUndecodable);
        // Seconds from the channel's first collected sample to the first loss: data from 10.0 s
        // with a loss at 12.5 s gives 2.5. A loss before the first sample, an unknown loss time or
        // an empty interval gives 0.
        const double at = loss.mFirstAt && HasLength(collected)
                              ? std::max(0.0, loss.mFirstAt->GetDifferenceSeconds(collected.mBegin))
                              : 0.0;
        mNotes.push_back(
            fmt::format("{}: {} {} left out, and with {} the {} after {} that {} no known place until their stream "
                        "restarts; the channel's data breaks off {:.9g} s after its first sample",
                        name, Counting::CountOf(loss.mUndecodable, "undecodable digital packet"),
                        Counting::WasOrWere(loss.mUndecodable), them, Counting::CountOf(loss.mUnplaced, "packet"), them,
                        Counting::HasOrHave(loss.mUnplaced), at));
    };
    // Loss() may be null, and a channel with a record but no undecodable packet is passed over by
    // the lambda.
    for (const RecordedChannel& channel : mChannels)
        if (const DigitalLoss* loss = channel.Loss())
            note(channel.Name(), *loss, channel.CollectedInterval());
}

void DataRecorderSession::NoteLagsLetGo()
{
    std::vector<LagLetGo> letGo;
    {
        // Swapping under the lock keeps it short, leaves the formatting outside it, and empties
        // the list so that a second call adds nothing.
        std::lock_guard lock(mMutex);
        letGo.swap(mLagsLetGo);
    }
    const auto megabytes = [](uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); };
    for (const LagLetGo& streams : letGo)
    {
        // Counts the streams let go in one decision, so the verb and pronoun agree with the joined
        // names.
        const size_t count = streams.mNames.size();
        std::string note =
            fmt::format("{} {} no longer waited for once the capture held {:.1f} MB, past its memory "
                        "budget of {:.1f} MB: {} ran {:.3f} s behind the newest data of another stream",
                        fmt::join(streams.mNames, " and "), Counting::WasOrWere(count), megabytes(streams.mHeldBytes),
                        megabytes(mLagBudget), Counting::ItOrThey(count), streams.mBehindSeconds);
        // No less than what the capture held: that was the data of that time, or part of it.
        if (streams.mBytesPerSecond)
            note += fmt::format(", and holding what came in that time would have taken about {:.1f} MB ({:.1f} MB for "
                                "each second behind)",
                                megabytes(std::max(streams.mHeldBytes, static_cast<uint64_t>(*streams.mBytesPerSecond *
                                                                                             streams.mBehindSeconds))),
                                megabytes(static_cast<uint64_t>(*streams.mBytesPerSecond)));
        mNotes.push_back(std::move(note));
    }
}

std::vector<std::string> DataRecorderSession::GetNotes() const
{
    // Copied without taking mMutex, so call this when no step is adding notes, such as after
    // FinishProcessing has returned. Session notes come before file notes.
    std::vector<std::string> notes = mNotes;
    notes.insert(notes.end(), mFileNotes.begin(), mFileNotes.end());
    return notes;
}

}  // namespace Zelkor
