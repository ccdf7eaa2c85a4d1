#include "kez/recorder/DataRecorderSession.h"
#include "kez/recorder/Overloaded.h"
#include "kez/recorder/RecordingExport.h"

#include "digital_data/RunScan.h"
#include "zelkor_base/Exceptions.h"
#include "zelkor_base/Logging.h"
#include "zelkor_base/Utilities.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <stdexcept>
#include <string_view>

namespace Zelkor {

using Graph::GraphInterval;
using Graph::GraphTime;

namespace {

// Device data: an element whose runs cannot be decoded is left out here, before anything
// counts it, and the recording goes on. Its sample count, or nothing when it is left out.
// Runs alone are checked and counted in one pass; the message's lookup table, which the
// intake never uses, is built only for a message with literal bytes or one that fails (for
// the words of its problem).
std::optional<int64_t> DecodableSamples(const KezDigitalMessage& element, std::string_view source)
{
    if (!element.mData || element.mData->GetSequence().Empty())
        return 0;
    const Graph::RunScan scan = Graph::ScanRuns(element.mData->GetSequence().GetRuns(), Digital::LiteralBytes::Allowed);
    if (scan.mSound && !scan.mLiterals)
        return scan.mSamples;
    try
    {
        return element.mData->GetSampleCount();
    }
    catch (const std::exception& error)
    {
        ZLOG_ERROR(Loggers::main, "{} channel {}: undecodable digital data left out: {}", source, element.mChannel,
                   MessageOf(error));
        return std::nullopt;
    }
}

// "1 whole waveform" or "3 whole waveforms", and the verb that agrees: a note counts one as often as many.
std::string CountOf(uint64_t count, std::string_view thing)
{
    return fmt::format("{} {}{}", count, thing, count == 1 ? "" : "s");
}
std::string_view WasOrWere(uint64_t count) { return count == 1 ? "was" : "were"; }

}  // namespace

DataRecorderSession::DataRecorderSession(RecordDataOptions options, DataRecorderTimings timings)
    : mOptions(std::move(options)), mTimings(timings), mTrim(mOptions.mCaptureSettings, mChannels, mNotes)
{
    for (const EnabledChannel& entry : mOptions.mEnabledChannels)
    {
        std::visit(Overloaded{[&](const LogicAnalyzerChannel& la) {
                                  mLogicAnalyzerPortRecorders[la.mPort].mChannelSettings[la.mChannel] = la;
                              },
                              [&](const DerivedDigitalChannel& derived) {
                                  mDerivedDigitalRecorders[derived.mChannel].mSettings = derived;
                              },
                              [&](const auto& analog) { mAnalogRecorders[analog.mChannel].mSettings = analog; }},
                   entry);
    }
    // Waveforms of a triggered capture lie apart by design: it keeps whole ones only.
    const bool triggered = std::holds_alternative<TriggeredCaptureSettings>(mOptions.mCaptureSettings);
    for (auto& [channel, recorder] : mAnalogRecorders)
        recorder.mWholeWaveformsOnly = triggered;
    mChannels = ListRecordedChannels(mLogicAnalyzerPortRecorders, mDerivedDigitalRecorders, mAnalogRecorders);
    if (triggered)
    {
        std::vector<TriggerLedger::List> lists;
        for (RecordedChannel& channel : mChannels)
            if (AnalogRecorder* analog = channel.Analog())
                lists.push_back({&analog->mWholeWaveforms, &analog->mLatestChunkBegin});
        mTriggerLedger.emplace(std::move(lists), RequiredTriggers());
    }
}

DataRecorderSession::~DataRecorderSession() { FinishProcessing(); }

DataRecorderSession::Collections DataRecorderSession::GetCollections()
{
    Collections collections;
    for (const RecordedChannel& channel : mChannels)
    {
        if (AnalogRecorder* analog = channel.Analog())
            collections.mAnalog[channel.Number()] = &analog->mCollection;
        else if (Graph::DigitalDataCollection2* digital = channel.DigitalCollection())
        {
            if (channel.GetKind() == RecordedChannel::Kind::SmartCable)
                collections.mSmartCable[{channel.Port(), channel.Number()}] = digital;
            else
                collections.mDerived[channel.Number()] = digital;
        }
    }
    return collections;
}

// --- intake ------------------------------------------------------------------------------

void DataRecorderSession::ExpectPortConfiguration(int32_t port, uint64_t id)
{
    std::lock_guard lock(mMutex);
    mLogicAnalyzerPortRecorders.at(port).mExpectedConfigurationId = id;
}

void DataRecorderSession::ExpectScopeConfiguration(uint64_t id)
{
    std::lock_guard lock(mMutex);
    mExpectedScopeConfigurationId = id;
}

void DataRecorderSession::OnLogicAnalyzerData(LogicAnalyzerPortRecorder& port,
                                              const std::shared_ptr<Graph::VectorKezDigitalMessage>& batch)
{
    {
        std::lock_guard lock(mMutex);
        if (mComplete || !port.mExpectedConfigurationId || !batch)
            return;
        for (const KezDigitalMessage& element : batch->mMessages)
        {
            if (element.mId != *port.mExpectedConfigurationId)
                continue;
            DigitalLoss& loss = port.mLosses[element.mChannel];
            if (!loss.Placeable(element))
                continue;
            const std::optional<int64_t> samples = DecodableSamples(element, "logic analyzer");
            if (!samples)
            {
                const auto collected = port.mCollectedIntervals.find(element.mChannel);
                loss.Undecodable(element, collected == port.mCollectedIntervals.end()
                                              ? std::nullopt
                                              : std::optional<GraphTime>(collected->second.mEnd));
                continue;
            }
            AdvanceCollectedInterval(port.mCollectedIntervals[element.mChannel], element, *samples);
            AdvanceCollectedRuns(port.mCollectedRuns[element.mChannel], element, *samples);
            mWorkQueue.push_back({std::make_shared<const KezDigitalMessage>(element), nullptr, &port});
        }
        AfterIntake();
    }
    mCondition.notify_one();
}

void DataRecorderSession::OnDerivedDigitalData(DerivedDigitalRecorder& recorder,
                                               const std::shared_ptr<Graph::VectorKezDigitalMessage>& batch)
{
    std::lock_guard lock(mMutex);
    if (mComplete || !mExpectedScopeConfigurationId || !batch)
        return;
    for (const KezDigitalMessage& element : batch->mMessages)
    {
        if (element.mId != *mExpectedScopeConfigurationId || element.mChannel != recorder.mSettings.mChannel)
            continue;
        if (!recorder.mLoss.Placeable(element))
            continue;
        const std::optional<int64_t> samples = DecodableSamples(element, "derived digital");
        if (!samples)
        {
            recorder.mLoss.Undecodable(element, HasLength(recorder.mCollectedInterval)
                                                    ? std::optional<GraphTime>(recorder.mCollectedInterval.mEnd)
                                                    : std::nullopt);
            continue;
        }
        AdvanceCollectedInterval(recorder.mCollectedInterval, element, *samples);
        AdvanceCollectedRuns(recorder.mCollectedRuns, element, *samples);
        mWorkQueue.push_back(
            {std::make_shared<const KezDigitalMessage>(element), nullptr, recorder.mSettings.mChannel});
    }
    AfterIntake();
    mCondition.notify_one();
}

void DataRecorderSession::OnWaveformData(std::shared_ptr<Graph::VectorRawWaveformData> batch)
{
    std::lock_guard lock(mMutex);
    if (mComplete || !mExpectedScopeConfigurationId || !batch)
        return;
    const uint64_t expected = *mExpectedScopeConfigurationId;
    const auto foreign = [expected](const Graph::RawWaveformData& chunk) {
        return chunk.mDeviceConfigurationId != expected;
    };
    if (std::any_of(batch->mChunks.begin(), batch->mChunks.end(), foreign))
    {
        // Other subscribers share the batch: the filtered one is a copy.
        auto filtered = std::make_shared<Graph::VectorRawWaveformData>();
        std::copy_if(batch->mChunks.begin(), batch->mChunks.end(), std::back_inserter(filtered->mChunks),
                     [&](const Graph::RawWaveformData& chunk) { return !foreign(chunk); });
        batch = std::move(filtered);
    }
    if (batch->mChunks.empty())
        return;
    // Chunks of waveforms passed over (PassesOver): neither counted nor queued.
    std::vector<bool> passedOver;
    for (auto& [channel, recorder] : mAnalogRecorders)
    {
        const Graph::RawWaveformData* first = nullptr;
        const Graph::RawWaveformData* last = nullptr;
        for (size_t i = 0; i < batch->mChunks.size(); ++i)
        {
            const Graph::RawWaveformData& chunk = batch->mChunks[i];
            if (chunk.mChannel != channel)
                continue;
            if (!first)
                first = &chunk;
            last = &chunk;
            const GraphTime begin = chunk.GetGraphInterval().mBegin;
            if (!mLatestChunkBegin || begin > *mLatestChunkBegin)
                mLatestChunkBegin = begin;
            if (const GraphTime end = chunk.GetGraphInterval().mEnd; !mLatestChunkEnd || end > *mLatestChunkEnd)
                mLatestChunkEnd = end;
            if (!recorder.mLatestChunkBegin || begin > *recorder.mLatestChunkBegin)
                recorder.mLatestChunkBegin = begin;
            // Judged once per waveform, at its first chunk; the rest of its chunks follow.
            if (chunk.mWaveformChunkIndex == 0 && recorder.mCollectedChain.Follows(chunk))
            {
                recorder.mPassedOverWaveform.reset();
                if (PassesOver(chunk))
                {
                    recorder.mPassedOverWaveform = chunk.mWaveformId;
                    ++recorder.mPassedOverWaveforms;
                }
            }
            if (recorder.mPassedOverWaveform == chunk.mWaveformId)
            {
                passedOver.resize(batch->mChunks.size());
                passedOver[i] = true;
                continue;
            }
            // What the collection will store (ProcessData decides the same way): a chunk that
            // does not follow on adds nothing, and its waveform is not whole.
            const WaveformChain::Step step = recorder.mCollectedChain.Advance(chunk);
            if (!step.mFollowsOn)
                continue;
            if (step.mContinuesWithoutGap)
                recorder.mCollectedRuns.back().mEnd = chunk.GetGraphInterval().mEnd;
            else
                StartRun(recorder.mCollectedRuns, chunk.GetGraphInterval());
            if (step.mCompletedWaveform)
            {
                ++recorder.mWaveformCount;
                recorder.mWholeWaveforms.push_back(*step.mCompletedWaveform);
            }
        }
        if (!first)
            continue;
        if (!HasLength(recorder.mCollectedInterval))
        {
            recorder.mCollectedInterval.mBegin = first->GetGraphInterval().mBegin;
            if (!mFirstWaveformReceived)
            {
                mFirstWaveformReceived = true;
                mFirstWaveformPromise.set_value();
            }
        }
        recorder.mCollectedInterval.mEnd = last->GetGraphInterval().mEnd;
    }
    if (!passedOver.empty())
    {
        auto taken = std::make_shared<Graph::VectorRawWaveformData>();
        for (size_t i = 0; i < batch->mChunks.size(); ++i)
            if (!passedOver[i])
                taken->mChunks.push_back(batch->mChunks[i]);
        if (taken->mChunks.empty())
        {
            AfterIntake();
            return;
        }
        batch = std::move(taken);
    }
    mWorkQueue.push_back({nullptr, std::move(batch), AnalogTarget{}});
    AfterIntake();
    mCondition.notify_one();
}

void DataRecorderSession::AfterIntake()
{
    if (mComplete)
        return;
    if (mTriggerLedger)
        LetLostTriggersGo();
    MarkCompleteIfDone();
    AdvanceReleasePoint();
}

void DataRecorderSession::MarkCompleteIfDone()
{
    if (!mComplete && IsCollectionComplete())
    {
        mComplete = true;
        mCompletePromise.set_value();
    }
}

void DataRecorderSession::OnDeviceError(std::string text)
{
    {
        std::lock_guard lock(mMutex);
        if (mComplete)
            return;
        ZLOG_ERROR(Loggers::main, "the instrument failed during the recording: {}", text);
        mDeviceError = std::move(text);
        mComplete = true;
        mCompletePromise.set_value();
        if (!mFirstWaveformReceived)
        {
            mFirstWaveformReceived = true;
            mFirstWaveformPromise.set_value();
        }
    }
    mCondition.notify_all();
}

std::optional<std::string> DataRecorderSession::GetDeviceError() const
{
    std::lock_guard lock(mMutex);
    return mDeviceError;
}

bool DataRecorderSession::WaitForSmartCableData()
{
    const auto started = std::chrono::steady_clock::now();
    std::unique_lock lock(mMutex);
    const auto waiting = [](const RecordedChannel& channel) {
        return channel.GetKind() == RecordedChannel::Kind::SmartCable && !channel.Delivered();
    };
    const bool allStreaming = mCondition.wait_for(lock, mTimings.mSmartCableStartWait, [&] {
        return mDeviceError || std::none_of(mChannels.begin(), mChannels.end(), waiting);
    });
    ZLOG_INFO(
        Loggers::main, "Waiting for LASC channels to collect data took {} milliseconds",
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
    if (!allStreaming)
        for (const RecordedChannel& channel : mChannels)
            if (waiting(channel))
                ZLOG_ERROR(Loggers::main, "{} has not delivered any data", channel.LogName());
    return allStreaming;
}

std::optional<GraphInterval> DataRecorderSession::CompletingStretch(Intake intake) const
{
    const auto* timed = std::get_if<TimedCaptureSettings>(&mOptions.mCaptureSettings);
    if (!timed)
        return std::nullopt;
    return Zelkor::CompletingStretch(mChannels, timed->mDurationSec, intake);
}

// --- release of what can no longer be part of the result ------------------------------------

std::optional<GraphTime> DataRecorderSession::ReleasePoint() const
{
    std::lock_guard lock(mMutex);
    return mReleaseBefore;
}

void DataRecorderSession::LetLostTriggersGo()
{
    // Lost for good: the bookkeeping forgets their waveforms, and the processing thread does not
    // store them. One that only channels without any data lack is what the channels that
    // delivered hold together, which a recording that does not complete keeps (RecordingTrim):
    // the latest minWaveforms of them that the digital channels cover stay, no more than a
    // complete recording would keep; those the digital channels do not cover yet stay until
    // they do.
    std::optional<GraphTime> digitalEnd;
    for (const RecordedChannel& channel : mChannels)
        if (channel.IsDigital())
        {
            const GraphTime end = channel.Delivered() ? channel.CollectedInterval().mEnd : GraphTime();
            digitalEnd = digitalEnd ? std::min(*digitalEnd, end) : end;
        }
    const DigitalBegin digital = GetDigitalBegin(mChannels);
    TriggerLedger::LetGo gone = mTriggerLedger->Update(digital.mBegin, digitalEnd);
    for (const TriggerLedger::GoneTrigger& trigger : gone.mTriggers)
        if (!digital.mBegin || !(trigger.mSpan.mBegin < *digital.mBegin))
            mLetGoUnplaced.push_back(trigger);
    CountLetGo(digital);
    if (gone.mTriggers.empty())
        return;
    // In time order, as the processing thread looks them up.
    std::vector<GraphInterval> lost = gone.Spans();
    if (mLostTriggers.empty() || !(lost.front().mBegin < mLostTriggers.back().mBegin))
    {
        mLostTriggers.insert(mLostTriggers.end(), lost.begin(), lost.end());
        return;
    }
    std::vector<GraphInterval> merged;
    merged.reserve(mLostTriggers.size() + lost.size());
    std::merge(mLostTriggers.begin(), mLostTriggers.end(), lost.begin(), lost.end(), std::back_inserter(merged),
               [](const GraphInterval& a, const GraphInterval& b) { return a.mBegin < b.mBegin; });
    mLostTriggers = std::move(merged);
}

void DataRecorderSession::CountLetGo(const DigitalBegin& digital)
{
    // Where every digital channel's data begins is no earlier than where those that delivered
    // begin: a trigger before that never counted, and letting it go tells nothing of the files.
    // The entries are looked at again only when that moves (a channel's first data; each is
    // added only from it on), so a cable that never delivers costs no more than the entries.
    if (digital.mBegin != mLetGoCountedFrom)
    {
        mLetGoCountedFrom = digital.mBegin;
        const auto beforeDigital = [&](const TriggerLedger::GoneTrigger& trigger) {
            return digital.mBegin && trigger.mSpan.mBegin < *digital.mBegin;
        };
        mLetGoUnplaced.erase(std::remove_if(mLetGoUnplaced.begin(), mLetGoUnplaced.end(), beforeDigital),
                             mLetGoUnplaced.end());
    }
    // Until every digital channel has delivered the rest wait, unless the intake has stopped.
    if (!digital.mAllDelivered && !mComplete)
        return;
    std::vector<AnalogRecorder*> lists;
    for (RecordedChannel& channel : mChannels)
        if (AnalogRecorder* analog = channel.Analog())
            lists.push_back(analog);
    for (const TriggerLedger::GoneTrigger& trigger : mLetGoUnplaced)
        for (size_t i = 0; i < lists.size(); ++i)
            if ((trigger.mLists >> i & 1) != 0)
                ++(trigger.mWhileSilent ? lists[i]->mLetGoWhileSilent : lists[i]->mReleasedWaveforms);
    mLetGoUnplaced.clear();
}

void DataRecorderSession::AdvanceReleasePoint()
{
    if (mComplete)
        return;
    const std::optional<GraphTime> point =
        std::visit(Overloaded{[&](const TimedCaptureSettings& timed) { return TimedReleasePoint(timed.mDurationSec); },
                              [&](const TriggeredCaptureSettings&) { return TriggeredReleasePoint(); }},
                   mOptions.mCaptureSettings);
    if (!point || (mReleaseBefore && !(*point > *mReleaseBefore)))
        return;
    mReleaseBefore = point;
    // The bookkeeping forgets it too, so that it stays as small as what is held.
    for (RecordedChannel& channel : mChannels)
        channel.DropCollectedRunsBefore(*point);
    // Completion and the trim count the whole waveforms that are still held; of those let go,
    // the ones before the digital channels' data never counted.
    const std::optional<GraphTime> digitalBegin = GetDigitalBegin(mChannels).mBegin;
    size_t list = 0;
    for (RecordedChannel& channel : mChannels)
    {
        AnalogRecorder* recorder = channel.Analog();
        if (!recorder)
            continue;
        auto& whole = recorder->mWholeWaveforms;
        const auto kept = FirstWaveformFrom(whole, *point);
        const auto counted = FirstWaveformFrom(whole, digitalBegin);
        if (kept > counted)
            recorder->mReleasedWaveforms += static_cast<uint64_t>(kept - counted);
        if (mTriggerLedger)
            mTriggerLedger->ErasedFront(list, static_cast<size_t>(kept - whole.begin()));
        whole.erase(whole.begin(), kept);
        ++list;
    }
}

std::optional<GraphTime> DataRecorderSession::TimedReleasePoint(double durationSec) const
{
    // The channels that delivered: a channel that never does must not keep all the others'
    // data in memory until the limit (a recording without it keeps what they hold together).
    const std::optional<CommonProgress> common = GetCommonProgress(mChannels, ChannelsCounted::DeliveredOnly);
    if (!common)
        return std::nullopt;
    // The stretch still growing may yet complete the recording; of those that ended (each
    // shorter than the duration) the longest recent one is what a recording that does not
    // complete keeps.
    const GraphTime oldest = common->mFrontier - kHeldDurations * durationSec;
    RecordedRuns candidates;
    for (const GraphInterval& run : common->mRuns)
        if (!(run.mEnd < common->mFrontier) || !(run.mBegin < oldest))
            candidates.push_back(run);
    const std::optional<GraphInterval> best = LongestRun(candidates);
    if (!best)
        return std::nullopt;
    return best->mBegin;
}

size_t DataRecorderSession::RequiredTriggers() const
{
    return static_cast<size_t>(
        std::max(std::get<TriggeredCaptureSettings>(mOptions.mCaptureSettings).mMinWaveforms, 1));
}

std::optional<GraphTime> DataRecorderSession::TriggeredReleasePoint() const
{
    // The lost triggers are gone (LetLostTriggersGo): what lies before the first trigger left,
    // one that every analog channel holds whole or still may, goes on every channel; so does
    // what lies before the first one that every digital channel has data for. A waveform still
    // being taken in may yet make one. Without either, nothing taken in can: it all goes, the
    // last chunk of a waveform before the digital channels' data too (kept, it would be a piece
    // of a waveform where whole ones are written).
    std::optional<GraphTime> point;
    const auto keep = [&](const GraphTime& from) { point = point ? std::min(*point, from) : from; };
    const std::optional<GraphTime> digitalBegin = GetDigitalBegin(mChannels).mBegin;
    for (const RecordedChannel& channel : mChannels)
        if (const AnalogRecorder* analog = channel.Analog())
        {
            // The first trigger left begins with the earliest of the channels' first waveforms.
            const auto& whole = analog->mWholeWaveforms;
            if (const auto first = FirstWaveformFrom(whole, digitalBegin); first != whole.end())
                keep(first->mBegin);
            if (const auto& inProgress = analog->mCollectedChain.WaveformInProgress())
                keep(*inProgress);
        }
    if (!point && mLatestChunkEnd)
        keep(*mLatestChunkEnd);
    return point;
}

void DataRecorderSession::ReleaseStoredBefore(const GraphTime& t)
{
    for (RecordedChannel& channel : mChannels)
        channel.ReleaseStoredBefore(t);
}

bool DataRecorderSession::PassesOver(const Graph::RawWaveformData& first) const
{
    // Until a digital channel whose data broke off restarts, nothing after its end can be held
    // together with it. A timed capture keeps the stretches it shares with the others (the
    // fallback of a recording that does not complete); the whole waveform after them is
    // not taken in. A triggered capture keeps the whole waveforms a complete recording needs
    // (a restart would leave a hole inside any span that keeps later ones).
    const auto* triggered = std::get_if<TriggeredCaptureSettings>(&mOptions.mCaptureSettings);
    if (!triggered)
    {
        // A channel that delivered nothing sets no span of a recording that does not complete.
        const std::optional<GraphTime> brokenOff = BrokenOffEnd(mChannels, ChannelsCounted::DeliveredOnly);
        return brokenOff && !(first.GetGraphInterval().mBegin < *brokenOff);
    }
    const std::optional<GraphTime> brokenOff = BrokenOffEnd(mChannels, ChannelsCounted::Every);
    if (!brokenOff || !(WaveformEndBound(first) > *brokenOff))
        return false;
    return mTriggerLedger->CountCommon().mRequiredEnd.has_value();
}

bool DataRecorderSession::IsCollectionComplete() const
{
    if (std::holds_alternative<TimedCaptureSettings>(mOptions.mCaptureSettings))
    {
        // Every channel must hold the whole duration without a gap.
        return CompletingStretch().has_value();
    }
    const auto& triggered = std::get<TriggeredCaptureSettings>(mOptions.mCaptureSettings);
    // Refused before a recording starts; without analog channels nothing could complete it.
    if (mAnalogRecorders.empty() || triggered.mMinWaveforms < 1)
        return false;
    if (!GetDigitalBegin(mChannels).mAllDelivered)
        return false;
    // The required waveforms are triggers that every analog channel holds whole: the export
    // writes those alone. The end of the last of them is what every digital channel must reach.
    const std::optional<GraphTime> requiredEnd = mTriggerLedger->CountCommon().mRequiredEnd;
    if (!requiredEnd)
        return false;
    for (const RecordedChannel& channel : mChannels)
    {
        if (!channel.IsDigital())
            continue;
        const GraphTime end = channel.CollectedInterval().mEnd;
        if (end < *requiredEnd)
        {
            // The completion wait's own words for the two digital kinds.
            const std::string name = channel.GetKind() == RecordedChannel::Kind::Derived
                                         ? fmt::format("Derived digital channel {}", channel.Number())
                                         : channel.LogName();
            ZLOG_DEBUG(Loggers::main, "{} ends at {}, which is before the required end time of {}", name, end,
                       *requiredEnd);
            return false;
        }
    }
    ZLOG_INFO(Loggers::main, "complete");
    return true;
}

// --- processing thread --------------------------------------------------------------------

void DataRecorderSession::StartProcessing()
{
    if (!mProcessDataThread.joinable())
        mProcessDataThread = std::thread([this] { ProcessDataThread(); });
}

void DataRecorderSession::FinishProcessing()
{
    {
        std::lock_guard lock(mMutex);
        mComplete = true;
    }
    mCondition.notify_all();
    if (mProcessDataThread.joinable())
        mProcessDataThread.join();
    if (!mLossesNoted)
        NoteDigitalLosses();
    if (!mLetGoUnplaced.empty())
        CountLetGo(GetDigitalBegin(mChannels));
    if (mRefusedItems > 0)
        mNotes.push_back(fmt::format("{} could not be stored and {} left out", CountOf(mRefusedItems, "message"),
                                     WasOrWere(mRefusedItems)));
    if (mRefusedChunks > 0)
        mNotes.push_back(fmt::format("{} did not follow on and {} left out", CountOf(mRefusedChunks, "waveform chunk"),
                                     WasOrWere(mRefusedChunks)));
    mRefusedItems = mRefusedChunks = 0;
    for (const auto& [channel, recorder] : mAnalogRecorders)
    {
        if (mIncompleteNoted)
            break;
        if (recorder.IncompleteWaveforms() > 0)
            mNotes.push_back(fmt::format("analog channel {}: {} {} left out", channel,
                                         CountOf(recorder.IncompleteWaveforms(), "incomplete waveform"),
                                         WasOrWere(recorder.IncompleteWaveforms())));
        if (recorder.mReleasedWaveforms > 0 &&
            std::holds_alternative<TriggeredCaptureSettings>(mOptions.mCaptureSettings))
            mNotes.push_back(fmt::format("analog channel {}: {} {} let go as the capture went on, "
                                         "since another analog channel did not hold their triggers whole",
                                         channel, CountOf(recorder.mReleasedWaveforms, "whole waveform"),
                                         WasOrWere(recorder.mReleasedWaveforms)));
        if (recorder.mLetGoWhileSilent > 0)
            mNotes.push_back(fmt::format("analog channel {}: {} {} let go as the capture went on, "
                                         "since an analog channel had not delivered any data by then",
                                         channel, CountOf(recorder.mLetGoWhileSilent, "whole waveform"),
                                         WasOrWere(recorder.mLetGoWhileSilent)));
        if (recorder.mPassedOverWaveforms > 0)
            mNotes.push_back(fmt::format("analog channel {}: {} past the end of a digital channel's "
                                         "broken-off data {} left out",
                                         channel, CountOf(recorder.mPassedOverWaveforms, "waveform"),
                                         WasOrWere(recorder.mPassedOverWaveforms)));
    }
    mIncompleteNoted = true;
}

CompletionOutcome DataRecorderSession::JudgeStored(CompletionOutcome waited) const
{
    if (waited != CompletionOutcome::CompletionTimedOut)
        return waited;
    const bool holds = std::holds_alternative<TimedCaptureSettings>(mOptions.mCaptureSettings)
                           ? CompletingStretch(Intake::Stopped).has_value()
                           : IsCollectionComplete();
    const double limit = CompletionLimit().count();
    if (!holds)
    {
        ZLOG_ERROR(Loggers::main, "the recording did not complete within {} seconds; keeping what was recorded", limit);
        return waited;
    }
    ZLOG_INFO(Loggers::main,
              "the limit of {} seconds passed, and the data stored after it holds what was asked for: the recording "
              "is complete",
              limit);
    return CompletionOutcome::Complete;
}

void DataRecorderSession::NoteDigitalLosses()
{
    mLossesNoted = true;
    const auto note = [this](const std::string& name, const DigitalLoss& loss, const GraphInterval& collected) {
        if (loss.mUndecodable == 0)
            return;
        const double at = loss.mFirstAt && HasLength(collected)
                              ? std::max(0.0, loss.mFirstAt->GetDifferenceSeconds(collected.mBegin))
                              : 0.0;
        mNotes.push_back(fmt::format(
            "{}: {} undecodable digital packets were left out, and with them the {} packets after them that have no "
            "known place until their stream restarts; the channel's data breaks off {:.9g} s after its first sample",
            name, loss.mUndecodable, loss.mUnplaced, at));
    };
    for (const RecordedChannel& channel : mChannels)
        if (const DigitalLoss* loss = channel.Loss())
            note(channel.Name(), *loss, channel.CollectedInterval());
}

void DataRecorderSession::ProcessDataThread()
{
    Utilities::SetThreadName("ProcessDataThread");
    const bool triggered = std::holds_alternative<TriggeredCaptureSettings>(mOptions.mCaptureSettings);
    const auto guarded = [this](auto&& store) { StoreGuarded(store); };
    for (;;)
    {
        std::deque<WorkItem> batch;
        bool complete = false;
        std::optional<GraphTime> releaseBefore;
        // The triggers found lost up to the swap: every chunk of them is in this batch or
        // before it, so the batch's verdict needs no older ones.
        std::vector<GraphInterval> lost;
        StoreVerdict verdict;
        {
            std::unique_lock lock(mMutex);
            mCondition.wait(lock, [this] { return !mWorkQueue.empty() || mComplete; });
            complete = mComplete;
            batch.swap(mWorkQueue);
            releaseBefore = mReleaseBefore;
            lost.swap(mLostTriggers);
            verdict.mDecidedUpTo = mTriggerLedger ? mTriggerLedger->DecidedUpTo() : mLatestChunkBegin;
        }
        verdict.mReleaseBefore = releaseBefore;
        verdict.mAllDecided = complete || !triggered;
        verdict.mLost = &lost;
        // Each item lets go of its read buffers once stored, not with the whole batch: a
        // batch that grew during a stall would otherwise be held twice, once here and once
        // again as the queue that fills while it is worked off.
        while (!batch.empty())
        {
            ProcessItem(batch.front(), verdict);
            batch.pop_front();
        }
        // Not a structured binding: some compilers cannot capture one.
        for (auto& entry : mAnalogRecorders)
            guarded([&] { entry.second.Settle(verdict); });
        // The release point was set for data up to this batch, which is stored now.
        if (releaseBefore && (!mReleasedBefore || *releaseBefore > *mReleasedBefore))
        {
            try
            {
                ReleaseStoredBefore(*releaseBefore);
            }
            catch (const std::exception& error)
            {
                ZLOG_ERROR(Loggers::main, "recorded data could not be released: {}", MessageOf(error));
            }
            mReleasedBefore = releaseBefore;
        }
        if (complete)
            return;
    }
}

template <class Store>
void DataRecorderSession::StoreGuarded(Store&& store)
{
    // Device data the collections refuse is left out; the rest of the recording goes on.
    try
    {
        store();
    }
    catch (const std::exception& error)
    {
        ++mRefusedItems;
        ZLOG_ERROR(Loggers::main, "recorded data could not be stored: {}", MessageOf(error));
    }
}

void DataRecorderSession::ProcessItem(const WorkItem& item, const StoreVerdict& verdict)
{
    const auto guarded = [this](auto&& store) { StoreGuarded(store); };
    std::visit(Overloaded{[&](LogicAnalyzerPortRecorder* port) { guarded([&] { port->ProcessData(*item.mDigital); }); },
                          [&](int32_t channel) {
                              guarded([&] { mDerivedDigitalRecorders.at(channel).ProcessData(*item.mDigital); });
                          },
                          [&](AnalogTarget) {
                              // Not a structured binding: some compilers cannot capture one.
                              for (auto& entry : mAnalogRecorders)
                                  guarded(
                                      [&] { mRefusedChunks += entry.second.ProcessData(*item.mWaveforms, verdict); });
                          }},
               item.mTarget);
}

// --- completion -----------------------------------------------------------------------------

std::chrono::duration<double> DataRecorderSession::CompletionLimit() const
{
    // Beyond this a wait is as good as unbounded (and the clock arithmetic stays in range).
    constexpr double kLongestSeconds = 1e8;
    double seconds =
        std::visit(Overloaded{[](const TimedCaptureSettings& timed) { return timed.mDurationSec; },
                              [](const TriggeredCaptureSettings& triggered) {
                                  return triggered.mTimeoutSec * std::max<double>(1.0, triggered.mMinWaveforms);
                              }},
                   mOptions.mCaptureSettings);
    if (!std::isfinite(seconds) || seconds < 0.0)
        seconds = 0.0;
    seconds += std::chrono::duration<double>(mTimings.mCompletionMargin).count();
    return std::chrono::duration<double>(std::min(seconds, kLongestSeconds));
}

CompletionOutcome DataRecorderSession::WaitForCompletion()
{
    const auto started = std::chrono::steady_clock::now();
    if (const auto* triggered = std::get_if<TriggeredCaptureSettings>(&mOptions.mCaptureSettings))
    {
        const double timeoutMs = std::clamp(triggered->mTimeoutSec * 1000.0, -1.0, 2147483647.0);
        const auto waitMs = std::chrono::milliseconds(std::isfinite(timeoutMs) ? static_cast<int32_t>(timeoutMs) : 0);
        std::future<void> first = mFirstWaveformPromise.get_future();
        ZLOG_INFO(Loggers::main, "Waiting up to {} seconds for the first waveform...", triggered->mTimeoutSec);
        const auto status = first.wait_for(std::max(waitMs, std::chrono::milliseconds(0)));
        if (status != std::future_status::ready)
        {
            ZLOG_ERROR(Loggers::main, "failed to trigger in time");
            return CompletionOutcome::FirstWaveformTimedOut;
        }
        if (GetDeviceError())
            return CompletionOutcome::DeviceFailed;
        ZLOG_INFO(
            Loggers::main, "first object received after {} milliseconds",
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
    }
    std::future<void> complete = mCompletePromise.get_future();
    const auto limit = CompletionLimit();
    if (complete.wait_until(started + std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit)) !=
        std::future_status::ready)
    {
        // An error only if what is stored once the backlog is in does not hold it (JudgeStored).
        ZLOG_INFO(Loggers::main, "the limit of {} seconds passed before the recording completed", limit.count());
        return CompletionOutcome::CompletionTimedOut;
    }
    return GetDeviceError() ? CompletionOutcome::DeviceFailed : CompletionOutcome::Complete;
}

// --- trim and export -------------------------------------------------------------------------

void DataRecorderSession::TrimAndSummarise(Completeness completeness)
{
    mTrim.PrintChannelSummary();
    Trim(completeness);
    mTrim.PrintChannelSummary();
    if (const auto* triggered = std::get_if<TriggeredCaptureSettings>(&mOptions.mCaptureSettings);
        triggered && completeness == Completeness::Incomplete)
        mFileNotes = ShortTriggeredNotes(mAccount, mChannels, triggered->mMinWaveforms);
}

void DataRecorderSession::Trim(Completeness completeness)
{
    mTrim.Trim(completeness);
    mAccount =
        AccountRecording(mOptions.mCaptureSettings, mChannels, mTrim.GetRecordedInterval(), mTrim.LongestStretchKept());
}

std::vector<std::filesystem::path> DataRecorderSession::Export()
{
    ExportedRecording exported = ExportRecording(mOptions, mChannels, mAccount);
    mExportError = std::move(exported.mError);
    mFileNotes = std::move(exported.mNotes);
    return std::move(exported.mFiles);
}

std::vector<std::string> DataRecorderSession::GetNotes() const
{
    std::vector<std::string> notes = mNotes;
    notes.insert(notes.end(), mFileNotes.begin(), mFileNotes.end());
    return notes;
}

}  // namespace Zelkor
