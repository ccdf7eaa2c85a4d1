/*
 * Plays a plan into a real session by hand and notes what can be seen from outside. The plan is
 * turned into recording options, its batches are sent one at a time, and storage and completion
 * are read after each. Feeding ends at completion or when the batches run out; then the session is
 * finished, judged, trimmed and exported, and the binary files are read back. Plan times are
 * microseconds after a fixed zero, and results are kept in the plan's channel order, which may
 * differ from the session's.
 */
#include "kez/recorder/testing/ModelledSession.h"

#include "kez/recorder/testing/CapturePlans.h"
#include "kez/recorder/testing/CountedIsStored.h"
#include "kez/recorder/testing/ExportedFiles.h"
#include "kez/recorder/testing/RecordingOptions.h"
#include "kez/recorder/testing/SessionMessages.h"
#include "kez/recorder/testing/StartedSession.h"
#include "kez/recorder/testing/TriggeredSettings.h"

#include "zelkor_base/testing/TemporaryFolder.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <memory>

namespace Zelkor::Testing::CaptureModel {

namespace {

constexpr int64_t kZeroMs = 1'700'000'000'000;
constexpr int64_t kChunkUs = 100;  // a chunk of SessionMessages.h: 100 samples at 1 MHz

// Splits the time into whole milliseconds and a fraction: 1234567 us is 1234 ms after the zero
// plus 0.567 ms. This keeps the small part out of the large number, where a double would lose
// precision.
Graph::GraphTime At(int64_t us)
{
    return Graph::GraphTime(kZeroMs + us / 1000, static_cast<double>(us % 1000) / 1000.0);
}

// The inverse of At. Rounding rather than truncating keeps a value such as 2.9999 us from becoming
// 2.
int64_t Us(const Graph::GraphTime& t) { return std::llround(t.GetDifferenceSeconds(At(0)) * 1e6); }

Span SpanOf(const Graph::GraphInterval& interval)
{
    // An interval without length becomes the default span, which the comparison reads as a channel
    // that writes nothing.
    return HasLength(interval) ? Span{Us(interval.mBegin), Us(interval.mEnd)} : Span{};
}

int64_t Microseconds(double seconds) { return std::llround(seconds * 1e6); }

RecordDataOptions OptionsOf(const Plan& plan, const std::filesystem::path& out)
{
    std::vector<EnabledChannel> enabled;
    bool derived = false;
    for (const Channel& channel : plan.mChannels)
        switch (channel.mKind)
        {
        case Kind::Cable: enabled.push_back(LogicAnalyzerChannel{channel.mPort, channel.mNumber, std::nullopt}); break;
        case Kind::Derived:
            enabled.push_back(DerivedDigitalChannel{channel.mNumber, 0.5, 1.5, std::nullopt});
            derived = true;
            break;
        case Kind::Analog:
            enabled.push_back(AnalogChannel{channel.mNumber, 0.0, 10.0, ProbeAttenuation::Probe1x});
            break;
        }
    CaptureSettings capture = TimedCaptureSettings{};
    // A plan with a duration is a timed recording, 10000 us giving 0.01 s; one without is
    // triggered and asks for a minimum number of waveforms.
    if (plan.mDurationUs)
        capture = TimedCaptureSettings{static_cast<double>(*plan.mDurationUs) / 1e6};
    else
        capture = TriggeredSettings(plan.mMinWaveforms, 1.0).Samples(100, 100).Get();
    RecordingOptions options(std::move(enabled), capture, out);
    // The binary format is what FileSpan reads back, and it needs the ratio of 1 to turn a sample
    // count into a time.
    options.Ratio(1).Export(ExportType::Binary);
    if (derived)
        options.Derived();
    return options;
}

// Sends the plan's messages: a digital stream restarts (isStart) where its data does not go
// on from the last placed sample or the plan says so, and its messages carry the sample zero of
// its latest start.
class Feeder
{
public:
    Feeder(StartedSession& session, const Plan& plan) : mSession(session), mPlan(plan), mStreams(plan.mChannels.size())
    {
    }

    void Feed(const Batch& batch)
    {
        // One analog delivery makes the whole batch a single waveform message, so analog and
        // digital deliveries must not share a batch.
        if (std::any_of(batch.begin(), batch.end(),
                        [&](const Delivery& d) { return mPlan.mChannels[d.mChannel].mKind == Kind::Analog; }))
            FeedWaveform(batch);
        else
            for (const Delivery& delivery : batch)
                FeedDigital(delivery);
    }

private:
    struct Stream
    {
        // Sample zero of the latest start, empty until the first placed data.
        std::optional<int64_t> mZero;
        // Where the last placed data ended; the next data has to begin exactly here to go on
        // without a restart.
        std::optional<int64_t> mPlacedEnd;
        // Set by an undecodable message and cleared by the next placed one, which must then be a
        // start.
        bool mBroken = false;
    };

    void FeedWaveform(const Batch& batch)
    {
        // Counted up before use, so the first waveform has id 1. The chunks of all channels in the
        // batch share it.
        ++mWaveformId;
        auto chunks = std::make_shared<Graph::VectorRawWaveformData>();
        int64_t most = 0;
        for (const Delivery& delivery : batch)
            most = std::max(most, delivery.mData.Length() / kChunkUs);
        // Chunk by chunk, the channels in turn, as the instrument sends them.
        for (int64_t index = 0; index < most; ++index)
            for (const Delivery& delivery : batch)
                if (index < delivery.mData.Length() / kChunkUs)
                    chunks->mChunks.push_back(WaveformChunk(
                        static_cast<uint8_t>(mPlan.mChannels[delivery.mChannel].mNumber), mWaveformId,
                        At(delivery.mData.mFrom), static_cast<uint64_t>(index),
                        static_cast<uint64_t>((delivery.mWaveformEnd - delivery.mData.mFrom) / kChunkUs)));
        mSession->OnWaveformData(chunks);
    }

    void FeedDigital(const Delivery& delivery)
    {
        const Channel& channel = mPlan.mChannels[delivery.mChannel];
        Stream& stream = mStreams[delivery.mChannel];
        const Span& data = delivery.mData;
        // Two runs give the element a level change in the middle. The second takes the remainder,
        // so an odd length is kept: 101 splits into 50 and 51.
        const std::vector<int64_t> runs{data.Length() / 2, data.Length() - data.Length() / 2};
        const uint64_t configuration =
            channel.mKind == Kind::Cable ? kSessionCableConfiguration : kSessionScopeConfiguration;
        KezDigitalMessage element;
        switch (delivery.mPlace)
        {
        case Delivery::Place::Placed:
        {
            // After data up to 500, a delivery from 500 goes on with the old zero, while one from
            // 600 starts anew with zero 600.
            const bool start =
                !stream.mPlacedEnd || stream.mBroken || *stream.mPlacedEnd != data.mFrom || delivery.mRestart;
            if (start)
                stream.mZero = data.mFrom;
            element = DigitalElement(channel.mNumber, configuration, At(*stream.mZero), runs, start);
            stream.mPlacedEnd = data.mTo;
            stream.mBroken = false;
            break;
        }
        case Delivery::Place::Undecodable:
            element = Undecodable(channel.mNumber, configuration, At(stream.mZero.value_or(data.mFrom)));
            // mPlacedEnd stays as it was, so without this flag data that follows on from it would
            // be sent as if nothing had been lost.
            stream.mBroken = true;
            break;
        case Delivery::Place::Unplaced:
            // The stream's state is left alone, so placed data may still go on from the last
            // placed end afterwards.
            element = DigitalElement(channel.mNumber, configuration, At(stream.mZero.value_or(data.mFrom)), runs);
            break;
        }
        if (channel.mKind == Kind::Cable)
            mSession->OnLogicAnalyzerData(mSession->PortRecorders().at(channel.mPort), DigitalBatch({element}));
        else
            mSession->OnDerivedDigitalData(mSession->DerivedRecorders().at(channel.mNumber), DigitalBatch({element}));
    }

    StartedSession& mSession;
    const Plan& mPlan;
    std::vector<Stream> mStreams;
    uint64_t mWaveformId = 0;
};

// A cable channel is identified by port and number together; for the other kinds the number is
// enough.
bool Same(const RecordedChannel& recorded, const Channel& channel)
{
    switch (recorded.GetKind())
    {
    case RecordedChannel::Kind::SmartCable:
        return channel.mKind == Kind::Cable && channel.mPort == recorded.Port() && channel.mNumber == recorded.Number();
    case RecordedChannel::Kind::Derived: return channel.mKind == Kind::Derived && channel.mNumber == recorded.Number();
    case RecordedChannel::Kind::Analog: break;
    }
    return channel.mKind == Kind::Analog && channel.mNumber == recorded.Number();
}

// What an exported binary file holds, from the export's zero time.
std::optional<Span> FileSpan(const RecordedChannel& channel, const std::filesystem::path& out)
{
    const std::filesystem::path file = channel.ExportFile(out);
    if (channel.IsDigital())
    {
        const std::vector<DigitalStretch> stretches = ReadDigitalFile(file);
        if (stretches.empty())
            return std::nullopt;
        // Reaches from the first stretch's begin to the last one's end, so a gap between stretches
        // does not show here.
        return Span{Microseconds(stretches.front().mBeginSec), Microseconds(stretches.back().mEndSec)};
    }
    const std::vector<ExportedWaveform> waveforms = ReadWaveformFile(file);
    if (waveforms.empty())
        return std::nullopt;
    const ExportedWaveform& last = waveforms.back();
    // Every sample is written: the downsample ratio is 1.
    return Span{Microseconds(waveforms.front().mBeginSec),
                Microseconds(last.mBeginSec + static_cast<double>(last.mSamples.size()) / last.mSampleRateHz)};
}

}  // namespace

Observed RecordPlan(const Plan& plan)
{
    // Declared before the session so that it is destroyed after it, and the export's folder
    // outlasts its writer.
    const TemporaryFolder folder{"rec-model"};
    const std::filesystem::path out = folder / "out";
    StartedSession session(OptionsOf(plan, out), CompletionMargin(std::chrono::milliseconds(10)));
    Observed observed;
    const size_t n = plan.mChannels.size();
    // Sized before anything can throw, because the comparison indexes these lists by plan channel
    // even after an early return.
    observed.mWritten.assign(n, {});
    observed.mTriggers.assign(n, {});
    observed.mFiles.assign(n, std::nullopt);
    observed.mNames.assign(n, {});
    try
    {
        // The plan's channel of each of the session's.
        std::vector<size_t> planIndex;
        // Each session channel must match exactly one plan channel. A missing or second match
        // would shift the entries after it, and stored stretches would be credited to the wrong
        // channel.
        for (const RecordedChannel& channel : session->Channels())
            for (size_t c = 0; c < n; ++c)
                if (Same(channel, plan.mChannels[c]))
                    planIndex.push_back(c);
        Feeder feeder(session, plan);
        bool anyWaveform = false;
        for (const Batch& batch : plan.mArrivals)
        {
            feeder.Feed(batch);
            anyWaveform = anyWaveform || plan.mChannels[batch.front().mChannel].mKind == Kind::Analog;
            // Counted after Feed returns, so a message that throws is not included and the latest
            // message's index is mFed - 1.
            ++observed.mFed;
            // Read before the completion check, so that the message that completes the collection
            // has its entry in mStored too.
            const std::vector<DataRecorderSession::ChannelHolding> holding = session->HoldingOnceStored();
            if (!observed.mCountedNotStored)
                if (const std::optional<std::string> lost = CountedNotStored(session->Channels(), holding, At(0)))
                    observed.mCountedNotStored = fmt::format("after message {}: {}", observed.mFed - 1, *lost);
            std::vector<Runs>& stored = observed.mStored.emplace_back(n);
            for (size_t r = 0; r < holding.size(); ++r)
                for (const Graph::GraphInterval& stretch : holding[r].mStored)
                    stored.at(planIndex.at(r)).push_back({Us(stretch.mBegin), Us(stretch.mEnd)});
            if (session->IsCollectionComplete())
            {
                observed.mCompletedAt = observed.mFed - 1;
                break;
            }
        }
        session->FinishProcessing();
        // Stands for how the recorder's wait would have ended. A triggered plan without any
        // waveform ends on the first waveform; otherwise an incomplete collection has run out of
        // time. JudgeStored then decides with the stored data in view.
        CompletionOutcome waited = CompletionOutcome::CompletionTimedOut;
        if (observed.mCompletedAt)
            waited = CompletionOutcome::Complete;
        else if (!plan.mDurationUs && !anyWaveform)
            waited = CompletionOutcome::FirstWaveformTimedOut;
        observed.mOutcome = session->JudgeStored(waited);
        // The recorder writes nothing when the first waveform never came.
        if (observed.mOutcome == CompletionOutcome::FirstWaveformTimedOut)
            return observed;
        session->TrimAndSummarise(CompletenessOf(observed.mOutcome));
        session->Export();
        // A failed export does not end the gathering. If reading a file back then throws, the
        // handler below replaces this message.
        if (session->GetExportError())
            observed.mError = "the export failed: " + *session->GetExportError();
        observed.mSuccessful = session->HoldsWhatWasAsked();
        observed.mRecordedSeconds = session->GetRecordedSpan().mSeconds;
        observed.mNotes = session->GetNotes();
        const std::vector<RecordedChannel>& channels = session->Channels();
        for (size_t r = 0; r < channels.size(); ++r)
            for (size_t c = 0; c < n; ++c)
                if (Same(channels[r], plan.mChannels[c]))
                {
                    // The account is in the session's order, r, and the observation in the plan's,
                    // c.
                    const ChannelAccount& account = session->Account().mChannels.at(r);
                    observed.mWritten[c] = SpanOf(account.mWritten);
                    for (const Graph::GraphTime& trigger : account.mTriggers)
                        observed.mTriggers[c].push_back(Us(trigger));
                    observed.mFiles[c] = FileSpan(channels[r], out);
                    observed.mNames[c] = {channels[r].ExportName(), channels[r].Name()};
                }
    }
    catch (const std::exception& error)
    {
        // A throw becomes part of the observation, so a run over many plans can carry on. What was
        // gathered before it is kept.
        observed.mError = std::string("the recording threw: ") + error.what();
    }
    return observed;
}

}  // namespace Zelkor::Testing::CaptureModel
