/*
 * Brings a DataRecorderSession to the point where it accepts data, then feeds it through the same
 * handlers for waveforms, cables and derived channels, one batch a call. Collections, expected
 * configurations and the waveform length are set before the processing thread starts, and the
 * feeding methods rely on that order. The ids expected here are the ones the message builders
 * stamp on their data, so the two must change together.
 */
#include "kez/recorder/testing/StartedSession.h"

#include <algorithm>

#include <utility>
#include <variant>

namespace Zelkor::Testing {

DataRecorderTimings CompletionMargin(std::chrono::milliseconds margin)
{
    DataRecorderTimings timings;
    timings.mSmartCableStartWait = std::chrono::milliseconds(0);
    timings.mCompletionMargin = margin;
    return timings;
}

StartedSession::StartedSession(RecordDataOptions options, DataRecorderTimings timings)
    : mSession(std::move(options), timings)
{
    for (auto& [port, recorder] : mSession.PortRecorders())
    {
        // try_emplace leaves a collection that already exists as it is.
        for (const auto& [channel, settings] : recorder.mChannelSettings)
            recorder.mCollections.try_emplace(channel);
        mSession.ExpectPortConfiguration(port, kSessionCableConfiguration);
    }
    mSession.ExpectScopeConfiguration(kSessionScopeConfiguration);
    // A waveform made here lasts 200 µs whatever the settings ask, and the tests send the
    // cable's millisecond of a trigger before its waveform: a waveform still to come may begin
    // that far behind the newest data.
    if (const auto* triggered = std::get_if<TriggeredCaptureSettings>(&mSession.Options().mCaptureSettings))
        mSession.SetWaveformSeconds(std::max(
            static_cast<double>(int64_t{triggered->mPreTriggerSamples} + triggered->mPostTriggerSamples) / kSessionRate,
            0.0012));
    // Comes last so that the thread starts with the set-up above in place. With 1000 samples
    // before and 9000 after the trigger the length set is 0.01 s; with none it is the floor of
    // 0.0012 s.
    mSession.StartProcessing();
}

void StartedSession::Waveform(uint8_t channel, uint64_t id, Graph::GraphTime start, uint64_t chunks, uint64_t total)
{
    mSession.OnWaveformData(WaveformChunks(channel, id, start, chunks, total));
}

void StartedSession::Cable(int32_t port, int32_t channel, Graph::GraphTime sampleZero, const std::vector<int64_t>& runs,
                           bool isStart)
{
    // The port must be one the session has a recorder for, as at() throws otherwise; the channel
    // is only written into the element.
    mSession.OnLogicAnalyzerData(
        mSession.PortRecorders().at(port),
        DigitalBatch({DigitalElement(channel, kSessionCableConfiguration, sampleZero, runs, isStart)}));
}

void StartedSession::Derived(int32_t channel, Graph::GraphTime sampleZero, const std::vector<int64_t>& runs,
                             bool isStart)
{
    mSession.OnDerivedDigitalData(
        mSession.DerivedRecorders().at(channel),
        DigitalBatch({DigitalElement(channel, kSessionScopeConfiguration, sampleZero, runs, isStart)}));
}

std::vector<uint64_t> StoredWaveformIds(Graph::WaveformDataCollection& collection)
{
    std::vector<uint64_t> ids;
    auto reader = collection.GetReader();
    // Compares with the last id only, so the chunks of one waveform collapse when adjacent: 1, 1,
    // 2 gives {1, 2}, while 1, 2, 1 keeps all three. An empty collection gives an empty list.
    for (auto chunk = reader.Begin(); !(chunk == reader.End()); ++chunk)
        if (ids.empty() || ids.back() != chunk->mWaveformId)
            ids.push_back(chunk->mWaveformId);
    return ids;
}

}  // namespace Zelkor::Testing
