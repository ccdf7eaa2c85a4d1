#include "kez/recorder/RecordingAccount.h"
#include "kez/recorder/ChannelsTogether.h"
#include "kez/recorder/Counting.h"
#include "kez/recorder/TriggerRule.h"

#include "zelkor_base/Logging.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace Zelkor {

using Graph::GraphInterval;
using Graph::GraphTime;

namespace {

bool IsEmpty(const GraphInterval& interval) { return !(interval.mBegin < interval.mEnd); }

// The waveforms a collection holds that meet `interval`, as the export finds them, with their
// triggers.
struct StoredWaveforms
{
    std::vector<GraphInterval> mSpans;
    std::vector<GraphTime> mTriggers;
};

StoredWaveforms WaveformsMeeting(Graph::WaveformDataCollection& collection, const GraphInterval& interval)
{
    StoredWaveforms stored;
    if (IsEmpty(interval))
        return stored;
    const auto reader = collection.GetReader();
    const auto [first, last] = reader.FindWaveformsInInterval(interval);
    for (auto waveform = first; !(waveform == last); ++waveform)
    {
        if (!waveform.HasChunks())
            continue;
        const auto head = waveform.FirstChunk();
        const auto tail = waveform.EndChunk().Previous();
        stored.mSpans.push_back({head->GetGraphInterval().mBegin, tail->GetGraphInterval().mEnd});
        stored.mTriggers.push_back(head->GetTriggerTime());
    }
    return stored;
}

GraphInterval Clip(const GraphInterval& span, const GraphInterval& interval)
{
    const GraphInterval clipped{std::max(span.mBegin, interval.mBegin), std::min(span.mEnd, interval.mEnd)};
    return IsEmpty(clipped) ? GraphInterval{} : clipped;
}

// Those of `triggers` that are the same trigger (SameTrigger) as one of `kept` (in time order, by
// begin), without a walk over `kept` for each: the kept ones that begin before a trigger ends are
// a prefix of them, and one of those overlaps it when the latest end among them lies after its
// begin.
std::vector<GraphInterval> AmongKept(const std::vector<GraphInterval>& triggers, const std::vector<GraphInterval>& kept)
{
    std::vector<GraphTime> latestEnd;  // latestEnd[k]: the latest end of kept[0..k]
    latestEnd.reserve(kept.size());
    for (const GraphInterval& decided : kept)
        latestEnd.push_back(latestEnd.empty() ? decided.mEnd : std::max(latestEnd.back(), decided.mEnd));
    std::vector<GraphInterval> among;
    for (const GraphInterval& trigger : triggers)
    {
        const auto before = std::partition_point(
            kept.begin(), kept.end(), [&](const GraphInterval& decided) { return decided.mBegin < trigger.mEnd; });
        const auto count = static_cast<size_t>(before - kept.begin());
        if (count > 0 && trigger.mBegin < latestEnd[count - 1])
            among.push_back(trigger);
    }
    return among;
}

// A triggered capture's analog channels: each writes the waveforms of the triggers that every
// channel that delivered data holds whole inside the interval (and, given them, that are among
// `kept`), its own trigger times for them (a channel that delivered nothing, which a recording
// that did not complete may have, does not keep the others' triggers from the files).
void AccountTriggers(std::vector<RecordedChannel>& channels, const GraphInterval& interval,
                     const std::vector<GraphInterval>* kept, std::vector<ChannelAccount>& accounts)
{
    std::vector<StoredWaveforms> stored(channels.size());
    std::vector<TriggerList> lists;
    for (size_t i = 0; i < channels.size(); ++i)
    {
        AnalogRecorder* analog = channels[i].Analog();
        if (!analog || !channels[i].Delivered())
            continue;
        stored[i] = WaveformsMeeting(analog->Stored(), interval);
        lists.push_back({&stored[i].mSpans, 0, std::nullopt});
    }
    std::vector<GraphInterval> common =
        CommonSpans(TriggersUntilCommon(lists, {}, Intake::Stopped, std::numeric_limits<size_t>::max()));
    if (kept)
        common = AmongKept(common, *kept);
    for (size_t i = 0; i < channels.size(); ++i)
    {
        const StoredWaveforms& own = stored[i];
        auto trigger = common.begin();
        std::optional<GraphInterval> written;
        for (size_t k = 0; k < own.mSpans.size() && trigger != common.end(); ++k)
        {
            while (trigger != common.end() && !(own.mSpans[k].mBegin < trigger->mEnd))
                ++trigger;
            if (trigger == common.end() || !SameTrigger(own.mSpans[k], *trigger))
                continue;
            accounts[i].mTriggers.push_back(own.mTriggers[k]);
            written = written ? GraphInterval{written->mBegin, own.mSpans[k].mEnd} : own.mSpans[k];
            ++trigger;
        }
        if (written)
            accounts[i].mWritten = Clip(*written, interval);
    }
}

// Timed: where each stretch held together ends short of the duration, the channels whose own
// stretch ends there.
std::vector<ChannelGap> GapsEndingStretches(const std::vector<RecordedChannel>& channels, const RecordedSpan& span,
                                            double durationSec)
{
    // Stretch ends and channel ends are the same times, computed alike; the tolerance is far
    // below a sample.
    constexpr double kSameTime = 1e-12;
    const GraphTime reached = span.mInterval.mBegin + GraphTime::FractionalMilliseconds(durationSec * 1000.0);
    std::vector<ChannelGap> gaps;
    for (const GraphInterval& stretch : span.mHeld)
    {
        if (!(stretch.mEnd.GetDifferenceSeconds(reached) < -kSameTime))
            continue;
        for (const RecordedChannel& channel : channels)
        {
            const RecordedRuns& runs = channel.CollectedRuns();
            // Its run that holds the stretch's end, and the one after it.
            const auto run = std::partition_point(runs.begin(), runs.end(), [&](const GraphInterval& r) {
                return r.mEnd.GetDifferenceSeconds(stretch.mEnd) < -kSameTime;
            });
            // A run cut there as the capture went on had no gap of its own.
            if (run == runs.end() || run->mEnd.GetDifferenceSeconds(stretch.mEnd) > kSameTime ||
                channel.RunCutAt(run->mEnd))
                continue;
            const auto next = std::next(run);
            gaps.push_back(
                {&channel, run->mEnd, next == runs.end() ? std::nullopt : std::optional<GraphTime>(next->mBegin)});
        }
    }
    return gaps;
}

}  // namespace

RecordingAccount AccountRecording(const CaptureSettings& capture, std::vector<RecordedChannel>& channels,
                                  const GraphInterval& interval, bool longestStretchKept,
                                  const std::vector<GraphInterval>* keptTriggers)
{
    RecordingAccount account;
    account.mInterval = interval;
    account.mChannels.resize(channels.size());
    const auto* triggered = std::get_if<TriggeredCaptureSettings>(&capture);
    if (triggered)
        AccountTriggers(channels, interval, keptTriggers, account.mChannels);
    for (size_t i = 0; i < channels.size(); ++i)
        if (!(triggered && channels[i].Analog()) && channels[i].HoldsData())
            account.mChannels[i].mWritten = Clip(channels[i].StoredInterval(), interval);

    RecordedSpan& span = account.mSpan;
    span.mLongestStretchKept = longestStretchKept;
    std::vector<GraphInterval> written;
    for (const ChannelAccount& channel : account.mChannels)
        if (!IsEmpty(channel.mWritten))
            written.push_back(channel.mWritten);
    if (written.empty())
        return account;
    span.mInterval = Graph::ComputeCommonInterval(written);
    // A channel that writes nothing leaves the channels no time together.
    if (written.size() < channels.size() || IsEmpty(span.mInterval))
        return account;
    span.mSeconds = span.mInterval.mEnd.GetDifferenceSeconds(span.mInterval.mBegin);
    if (triggered)
    {
        // Every analog channel writes the same triggers.
        account.mHoldsWhatWasAsked = std::all_of(channels.begin(), channels.end(), [&](const RecordedChannel& channel) {
            const size_t i = static_cast<size_t>(&channel - channels.data());
            return !channel.Analog() ||
                   account.mChannels[i].mTriggers.size() >= static_cast<size_t>(triggered->mMinWaveforms);
        });
        return account;
    }
    std::optional<RecordedRuns> common;
    for (const RecordedChannel& channel : channels)
        common = common ? IntersectRuns(*common, channel.CollectedRuns())
                        : ClipRuns(channel.CollectedRuns(), span.mInterval);
    span.mHeld = *common;
    span.mGaps = common->empty() ? 0 : common->size() - 1;
    // Without a hole the span's own length, free of the noise that summing pieces adds.
    const double held = TotalSeconds(*common);
    if (span.mGaps > 0 || common->empty() || std::abs(held - span.mSeconds) > 1e-9)
        span.mSeconds = held;
    const double durationSec = std::get<TimedCaptureSettings>(capture).mDurationSec;
    // The trim measures the span in time, the channels hold it in samples.
    constexpr double kSampleTolerance = 1e-9;
    account.mHoldsWhatWasAsked = span.mGaps == 0 && span.mSeconds + kSampleTolerance >= durationSec;
    if (!account.mHoldsWhatWasAsked)
        account.mGaps = GapsEndingStretches(channels, span, durationSec);
    return account;
}

void LeaveOutUnwritten(RecordingAccount& account, const std::vector<bool>& written)
{
    bool leftOut = false;
    for (size_t i = 0; i < account.mChannels.size(); ++i)
        if (i >= written.size() || !written[i])
        {
            account.mChannels[i] = ChannelAccount{};
            leftOut = true;
        }
    if (!leftOut)
        return;
    // The export interval stays the one the written files were cut to.
    RecordedSpan& span = account.mSpan;
    span.mSeconds = 0.0;
    span.mGaps = 0;
    span.mHeld.clear();
    account.mGaps.clear();
    account.mHoldsWhatWasAsked = false;
}

std::vector<std::string> ShortTriggeredNotes(const RecordingAccount& account,
                                             const std::vector<RecordedChannel>& channels, int32_t minWaveforms)
{
    std::vector<std::string> notes;
    for (size_t i = 0; i < channels.size() && i < account.mChannels.size(); ++i)
    {
        const size_t held = account.mChannels[i].mTriggers.size();
        if (channels[i].Analog() && held < static_cast<size_t>(std::max(minWaveforms, 0)))
            notes.push_back(fmt::format("{} holds {} of the {} asked for", channels[i].Name(), held,
                                        Counting::CountOf(minWaveforms, "whole waveform")));
    }
    return notes;
}

std::string NoteSeconds(double seconds) { return fmt::format("{:.9g}", std::abs(seconds) < 1e-12 ? 0.0 : seconds); }

std::string ShortRecordingNote(const CaptureSettings& capture, const RecordingAccount& account,
                               const std::vector<RecordedChannel>& channels)
{
    if (const auto* triggered = std::get_if<TriggeredCaptureSettings>(&capture))
    {
        std::vector<std::string> held;
        for (size_t i = 0; i < channels.size(); ++i)
            if (channels[i].Analog())
                held.push_back(
                    fmt::format("{} of analog {}", account.mChannels.at(i).mTriggers.size(), channels[i].Number()));
        return fmt::format("asked for {} of every analog channel; the files hold {}",
                           Counting::CountOf(triggered->mMinWaveforms, "whole waveform"), fmt::join(held, ", "));
    }
    const RecordedSpan& span = account.mSpan;
    const double asked = std::get<TimedCaptureSettings>(capture).mDurationSec;
    if (span.mHeld.empty())
        return fmt::format("asked for {} s; the recorded channels hold no time together", NoteSeconds(asked));
    constexpr size_t kListed = 8;
    const auto from = [&](const GraphTime& t) { return NoteSeconds(t - span.mInterval.mBegin); };
    std::vector<std::string> stretches;
    for (size_t i = 0; i < std::min(span.mHeld.size(), kListed); ++i)
        stretches.push_back(fmt::format("{} to {} s", from(span.mHeld[i].mBegin), from(span.mHeld[i].mEnd)));
    if (span.mHeld.size() > kListed)
        stretches.push_back(fmt::format("and {} more", span.mHeld.size() - kListed));
    const size_t holeCount = span.mHeld.size() - 1;
    const std::string holes = holeCount == 0   ? ""
                              : holeCount == 1 ? "; the hole lies between them"
                                               : fmt::format("; the {} holes lie between them", holeCount);
    const std::string kept =
        span.mLongestStretchKept ? "; only the longest stretch they held together without a gap is kept" : "";
    std::vector<std::string> gaps;
    for (size_t i = 0; i < std::min(account.mGaps.size(), kListed); ++i)
    {
        const ChannelGap& gap = account.mGaps[i];
        gaps.push_back(
            gap.mTo ? fmt::format("{} has a gap from {} to {} s", gap.mChannel->Name(), from(gap.mFrom), from(*gap.mTo))
                    : fmt::format("{} has no data after {} s", gap.mChannel->Name(), from(gap.mFrom)));
    }
    if (account.mGaps.size() > kListed)
        gaps.push_back(fmt::format("and {} more", account.mGaps.size() - kListed));
    const std::string ended = gaps.empty() ? "" : fmt::format("; what ends them: {}", fmt::join(gaps, ", "));
    return fmt::format("asked for {} s; the channels hold {} s together, of the {} s from the first to the last "
                       "sample kept: {}{}{}{}",
                       NoteSeconds(asked), NoteSeconds(span.mSeconds),
                       NoteSeconds(span.mInterval.mEnd - span.mInterval.mBegin), fmt::join(stretches, ", "), holes,
                       kept, ended);
}

}  // namespace Zelkor
