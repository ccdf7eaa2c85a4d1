/*
 * Judges a recorded plan in two passes and collects one line per difference. The first pass checks
 * promises that need no model, such as equal spans and files that agree with the account. The
 * second runs the model once for each reading of the messages that were fed, compares storage,
 * completion, success, written spans, triggers and recorded time, and keeps the reading with the
 * fewest differences. A recording that failed with an error gets the first pass alone. Times are
 * whole microseconds and are compared with a small tolerance.
 */
#include "kez/recorder/testing/ModelComparison.h"

#include "kez/recorder/testing/CapturePlans.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

namespace Zelkor::Testing::CaptureModel {

namespace {

// A digital file keeps a sample either side of what it writes; a time read back from a
// double may round to the next microsecond.
constexpr int64_t kSampleUs = 1;
// A waveform's chunk (CapturePlans.h lays every span on whole chunks).
constexpr int64_t kWaveformChunkUs = 100;

// The tolerance is inclusive: with the default, 1000 and 1001 are near, 1000 and 1002 are not.
bool Near(int64_t a, int64_t b, int64_t tolerance = kSampleUs) { return std::llabs(a - b) <= tolerance; }

// Each end has its own tolerance, so near spans can differ in length by two samples: 0-100 and
// 1-99 are near.
bool Near(const Span& a, const Span& b) { return Near(a.mFrom, b.mFrom) && Near(a.mTo, b.mTo); }

// "1.2-3.4 ms"
std::string Text(const Span& span)
{
    return span.Empty() ? "nothing"
                        : fmt::format("{:g}-{}", static_cast<double>(span.mFrom) / 1000.0, MsText(span.mTo));
}

// Describes a message by its first delivery, so the batch must not be empty. An index past the
// plan's arrivals throws from at().
std::string BatchText(const Plan& plan, std::optional<size_t> at)
{
    if (!at)
        return "never";
    const Delivery& first = plan.mArrivals.at(*at).front();
    const Channel& channel = plan.mChannels[first.mChannel];
    return fmt::format("after message {} ({} of {})", *at,
                       channel.mKind == Kind::Analog ? std::string("the waveform") : NameOf(channel) + "'s packet",
                       Text(first.mData));
}

// A note names a channel when it contains one of the channel's names anywhere in its text. Without
// recorded names the answer is false.
bool Named(const Observed& observed, size_t c)
{
    for (const std::string& note : observed.mNotes)
        for (const std::string& name : observed.mNames[c])
            if (note.find(name) != std::string::npos)
                return true;
    return false;
}

// What holds of every recording, whatever it was asked and whatever came.
std::vector<std::string> Promises(const Plan& plan, const Observed& observed)
{
    std::vector<std::string> found;
    // This is gathered while messages are being fed, so it is valid even if the recording failed
    // later and is reported before the error.
    if (observed.mCountedNotStored)
        found.push_back("counted: " + *observed.mCountedNotStored);
    if (observed.mError)
    {
        // After an error the per-channel results may be filled in part or not at all, and checking
        // them would add differences that merely follow from the failure.
        found.push_back("error: " + *observed.mError);
        return found;
    }
    // RecordPlan returns before it fills in spans, files and names in this case, so the checks
    // below would accuse each channel of writing nothing.
    if (observed.mOutcome == CompletionOutcome::FirstWaveformTimedOut)
        return found;
    const size_t n = plan.mChannels.size();
    // "Every channel exports the same span"
    std::optional<size_t> first;
    // The first channel that writes something is the reference for the others. Channels that write
    // nothing are left to the notes check further down.
    for (size_t c = 0; c < n; ++c)
    {
        if (observed.mWritten[c].Empty())
            continue;
        if (!first)
            first = c;
        else if (!Near(observed.mWritten[c], observed.mWritten[*first]))
            found.push_back(fmt::format("same span: {} writes {}, {} writes {}", NameOf(plan.mChannels[*first]),
                                        Text(observed.mWritten[*first]), NameOf(plan.mChannels[c]),
                                        Text(observed.mWritten[c])));
    }
    // The files hold what the account says, all from one zero time.
    for (size_t c = 0; c < n; ++c)
    {
        const std::optional<Span>& file = observed.mFiles[c];
        const Span& written = observed.mWritten[c];
        // File times count from the export's zero and account times from the plan's, so the two
        // cannot be compared directly. Lengths are compared, and then the shift between file and
        // account against the first channel's shift. If the first channel is written at 1000-3000
        // with a file of 0-2000, its shift is -1000; another channel written at 1000-3000 whose
        // file starts at 50 has -950 and is reported. The tolerance is doubled because both values
        // in each difference may be a sample off.
        const bool agree =
            written.Empty()
                ? !file.has_value()
                : file && Near(file->Length(), written.Length(), 2 * kSampleUs) &&
                      (!first || !observed.mFiles[*first] ||
                       Near(file->mFrom - written.mFrom,
                            observed.mFiles[*first]->mFrom - observed.mWritten[*first].mFrom, 2 * kSampleUs));
        if (!agree)
            found.push_back(fmt::format("files: {}'s file holds {} from its zero, its account {}",
                                        NameOf(plan.mChannels[c]), file ? Text(*file) : "nothing", Text(written)));
    }
    // "every file that holds none of what is written" is named, and a channel that holds
    // nothing leaves no time together.
    for (size_t c = 0; c < n; ++c)
    {
        if (!observed.mWritten[c].Empty())
            continue;
        if (!Named(observed, c))
            found.push_back(fmt::format("notes: {} writes nothing and no note names it", NameOf(plan.mChannels[c])));
        // An exact comparison with zero is meant: however short the time, it contradicts a channel
        // that holds nothing.
        if (observed.mRecordedSeconds != 0.0)
            found.push_back(fmt::format("recorded: {} writes nothing, yet recordedDurationSec is {}",
                                        NameOf(plan.mChannels[c]), observed.mRecordedSeconds));
        if (observed.mSuccessful)
            found.push_back(fmt::format("success: successful while {} writes nothing", NameOf(plan.mChannels[c])));
    }
    // "A recording is successful only when every enabled channel ... holds the whole span asked for"
    if (observed.mSuccessful && plan.mDurationUs && first &&
        !Near(observed.mWritten[*first].Length(), *plan.mDurationUs))
        found.push_back(fmt::format("success: successful with {} written of the {} asked for",
                                    Text(observed.mWritten[*first]), MsText(*plan.mDurationUs)));
    return found;
}

std::string RunsText(const Runs& runs)
{
    std::string text;
    for (const Span& run : runs)
        text += (text.empty() ? "" : " ") + Text(run);
    return text.empty() ? "nothing" : text;
}

// What the session's storage held after each message against the model's Holding: the first
// message after which it let go of what the result may still need, and the first after which it
// held a stretch wholly before the region (a digital collection keeps its last sample to go on
// from, and its copy reaches a sample past what it holds).
std::vector<std::string> HeldAgainstModel(const Plan& plan, const Observed& observed, const Expected& expected)
{
    std::vector<std::string> found;
    // One line of each kind is enough, since an early loss or a leftover tends to show again after
    // later messages. The outer loop ends once both kinds have been found.
    bool letGoEarly = false;
    bool heldLong = false;
    for (size_t i = 0; i < observed.mStored.size() && i < expected.mHolding.size() && !(letGoEarly && heldLong); ++i)
    {
        const Holding& holding = expected.mHolding[i];
        for (size_t c = 0; c < plan.mChannels.size(); ++c)
        {
            Runs stored = observed.mStored[i][c];
            // The set-aside and live stretches may touch or overlap, and a needed span may cross
            // from one to the other. Joined with a sample of slack, 0-100 and 101-200 become
            // 0-200, which holds a needed 50-150.
            std::sort(stored.begin(), stored.end(), [](const Span& a, const Span& b) { return a.mFrom < b.mFrom; });
            Runs joined;
            for (const Span& stretch : stored)
                if (!joined.empty() && stretch.mFrom <= joined.back().mTo + kSampleUs)
                    joined.back().mTo = std::max(joined.back().mTo, stretch.mTo);
                else
                    joined.push_back(stretch);
            for (const Span& needed : holding.mNeeded[c])
            {
                const bool held = std::any_of(joined.begin(), joined.end(), [&](const Span& s) {
                    return s.mFrom <= needed.mFrom + kSampleUs && needed.mTo <= s.mTo + kSampleUs;
                });
                if (held || letGoEarly)
                    continue;
                letGoEarly = true;
                found.push_back(fmt::format("let go early: after message {}, {} stores {}, the model needs {}", i,
                                            NameOf(plan.mChannels[c]), RunsText(joined), Text(needed)));
            }
            // A chunk that reaches into the held stretch or into what could still complete stays whole.
            if (holding.mLetGo && !heldLong)
            {
                // The range that must be empty is narrowed by a chunk and a sample at each end.
                // For a mLetGo of 1000-2000 it is 1101-1899: a stored chunk at 1000-1100 is
                // accepted, while a stretch of 1000-1300 overlaps by 199 and is reported. A range
                // of 200 or less leaves nothing to check.
                const Span between{holding.mLetGo->mFrom + kWaveformChunkUs + kSampleUs,
                                   holding.mLetGo->mTo - kWaveformChunkUs - kSampleUs};
                for (const Span& stretch : joined)
                    if (const Span common{std::max(stretch.mFrom, between.mFrom), std::min(stretch.mTo, between.mTo)};
                        !between.Empty() && common.Length() > kSampleUs)
                    {
                        heldLong = true;
                        found.push_back(fmt::format("held too long: after message {}, {} stores {}, the model lets go "
                                                    "of {} between the held stretch and what could still complete it",
                                                    i, NameOf(plan.mChannels[c]), RunsText(joined),
                                                    Text(*holding.mLetGo)));
                        break;
                    }
            }
            if (!holding.mNothingBefore || heldLong)
                continue;
            // A stretch counts only when it ends more than a sample before the limit and is longer
            // than a sample. With a limit of 5000, one that ends at 4998 is reported and one that
            // ends at 4999 is not. The length condition lets through the last sample a digital
            // collection keeps.
            for (const Span& stretch : joined)
                if (stretch.mTo + kSampleUs < *holding.mNothingBefore && stretch.Length() > kSampleUs)
                {
                    heldLong = true;
                    found.push_back(fmt::format("held too long: after message {}, {} stores {}, the model holds "
                                                "nothing before {}",
                                                i, NameOf(plan.mChannels[c]), RunsText(joined),
                                                MsText(*holding.mNothingBefore)));
                    break;
                }
        }
    }
    return found;
}

std::vector<std::string> AgainstModel(const Plan& plan, const Observed& observed, const Expected& expected)
{
    std::vector<std::string> found = HeldAgainstModel(plan, observed, expected);
    // Where the model allows waiting, a later completion is accepted: the model's message 3
    // against an observed 5 passes, an observed 2 does not. A session that did not complete while
    // being fed passes too if it was judged complete once everything was stored.
    const bool waited = expected.mCompletionMayWait && expected.mCompletesAt &&
                        (observed.mCompletedAt ? *observed.mCompletedAt > *expected.mCompletesAt
                                               : observed.mOutcome == CompletionOutcome::Complete);
    if (expected.mCompletesAt != observed.mCompletedAt && !waited)
        found.push_back(fmt::format("completion: complete {}{}, the model {}", BatchText(plan, observed.mCompletedAt),
                                    !observed.mCompletedAt && observed.mOutcome == CompletionOutcome::Complete
                                        ? " (judged complete once stored)"
                                        : "",
                                    BatchText(plan, expected.mCompletesAt)));
    if (expected.mNoWaveform != (observed.mOutcome == CompletionOutcome::FirstWaveformTimedOut))
        found.push_back(
            fmt::format("no waveform: ends as if {}", expected.mNoWaveform ? "a waveform came" : "no waveform came"));
    // Without a waveform on either side there are no written spans to compare, and a mismatch
    // between the two has already been reported above.
    if (observed.mOutcome == CompletionOutcome::FirstWaveformTimedOut || expected.mNoWaveform)
        return found;
    if (expected.mSuccessful != observed.mSuccessful)
        found.push_back(fmt::format("success: {}, the model {}", observed.mSuccessful ? "successful" : "not successful",
                                    expected.mSuccessful ? "successful" : "not"));
    // When the model does not judge the result, the written spans, triggers and recorded time are
    // left uncompared.
    if (!expected.mJudged)
        return found;
    for (size_t c = 0; c < plan.mChannels.size(); ++c)
    {
        if (!Near(observed.mWritten[c], expected.mWritten[c]))
            found.push_back(fmt::format("written: {} writes {}, the model {}", NameOf(plan.mChannels[c]),
                                        Text(observed.mWritten[c]), Text(expected.mWritten[c])));
        // The waveforms of the triggers written, by their distance from the first (the
        // trigger's own place inside its waveform is the session's).
        if (plan.mChannels[c].mKind != Kind::Analog || plan.mDurationUs || observed.mWritten[c].Empty())
            continue;
        // Distances from the first trigger cancel the unknown offset inside the waveform: triggers
        // at 1050 and 1250 match waveforms that begin at 1000 and 1200, both being 0 and 200.
        // Lists of unequal size skip the loop, so front() is not reached on an empty list.
        const std::vector<int64_t>& triggers = observed.mTriggers[c];
        bool same = triggers.size() == expected.mTriggers.size();
        for (size_t t = 0; same && t < triggers.size(); ++t)
            same = Near(triggers[t] - triggers.front(), expected.mTriggers[t].mFrom - expected.mTriggers.front().mFrom);
        if (!same)
            found.push_back(fmt::format("triggers: {} writes {} waveforms, the model {} ({} to {})",
                                        NameOf(plan.mChannels[c]), triggers.size(), expected.mTriggers.size(),
                                        expected.mTriggers.empty() ? "-" : Text(expected.mTriggers.front()),
                                        expected.mTriggers.empty() ? "-" : Text(expected.mTriggers.back())));
    }
    // The model may accept several recorded times, and one near match is enough. A judged result
    // must bring at least one, because the message reads the first entry when none matches.
    const int64_t recorded = std::llround(observed.mRecordedSeconds * 1e6);
    if (std::none_of(expected.mRecordedUs.begin(), expected.mRecordedUs.end(),
                     [&](int64_t us) { return Near(us, recorded); }))
        found.push_back(fmt::format("recorded: recordedDurationSec {}, the model {}", MsText(recorded),
                                    MsText(expected.mRecordedUs.front())));
    return found;
}

}  // namespace

std::vector<std::string> Disagreements(const Plan& plan, const Observed& observed)
{
    // The session stops being fed once it is complete, so the model must see just the messages
    // that were delivered. Otherwise it could expect data from later ones.
    Plan fed = plan;
    fed.mArrivals.resize(observed.mFed);
    std::vector<std::string> found = Promises(plan, observed);
    if (observed.mError)
        return found;
    // A plan can be read in more than one way, and the recording needs to match one of them.
    // Reporting the closest reading keeps the list short; on a tie the earlier reading stays.
    std::optional<std::vector<std::string>> fewest;
    for (const Reading& reading : Readings(fed))
    {
        std::vector<std::string> against = AgainstModel(fed, observed, Model(fed, reading));
        if (!fewest || against.size() < fewest->size())
            fewest = std::move(against);
    }
    if (fewest)
        found.insert(found.end(), fewest->begin(), fewest->end());
    return found;
}

// "same span: a writes ..." gives "same span". Text without a colon is returned whole, since
// substr then takes everything.
std::string KindOf(const std::string& disagreement) { return disagreement.substr(0, disagreement.find(':')); }

}  // namespace Zelkor::Testing::CaptureModel
