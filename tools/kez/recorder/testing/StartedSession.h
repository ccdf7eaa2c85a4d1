#pragma once
// A DataRecorderSession as StartRecording leaves it, for the tests that feed it the
// instrument's messages directly: the smart cables' collections made, the data of
// kSessionCableConfiguration (every port) and kSessionScopeConfiguration expected, a triggered
// capture's required waveforms set on every analog channel, the processing thread running.
// The session is reached through -> and *; the feeding helpers hand it one batch each
// (SessionMessages.h makes any other batch).
//
//     StartedSession session(RecordingOptions({analog0, analog1, cable00}, TriggeredSettings(2, 1.0)));
//     session.Waveform(0, 1, T0);                 // waveform 1 of channel 0, both of its chunks
//     session.Waveform(1, 1, T0, 1);              // channel 1 loses its second chunk
//     session.Cable(0, 0, T0, {3000}, true);      // port 0, channel 0: 3 ms from its start
//     EXPECT_FALSE(session->IsCollectionComplete());

#include "kez/recorder/DataRecorderSession.h"
#include "kez/recorder/RecordDataOptions.h"
#include "kez/recorder/testing/SessionMessages.h"

#include "graph_time/GraphTime.h"

#include <chrono>
#include <cstdint>
#include <vector>

namespace Zelkor::Testing {

// No wait for the cables' first data, and completion waits `margin` beyond the capture.
DataRecorderTimings CompletionMargin(std::chrono::milliseconds margin);

// The ids of the waveforms a collection stores, in order.
std::vector<uint64_t> StoredWaveformIds(Graph::WaveformDataCollection& collection);

class StartedSession
{
public:
    explicit StartedSession(RecordDataOptions options, DataRecorderTimings timings = {});
    StartedSession(const StartedSession&) = delete;
    StartedSession& operator=(const StartedSession&) = delete;

    DataRecorderSession& operator*() { return mSession; }
    DataRecorderSession* operator->() { return &mSession; }

    // Waveform `id` of analog `channel`, sample 0 at `start`: the first `chunks` of its
    // `total` chunks of 100 µs, in one batch (WaveformChunks).
    void Waveform(uint8_t channel, uint64_t id, Graph::GraphTime start, uint64_t chunks = 2, uint64_t total = 2);
    // Runs of channel `channel` of the smart cable on `port` (1 MHz, sample 0 of its stream at
    // `sampleZero`), one element in one batch; `isStart` (re)starts the stream.
    void Cable(int32_t port, int32_t channel, Graph::GraphTime sampleZero, const std::vector<int64_t>& runs,
               bool isStart = false);
    // The same for derived-digital channel `channel`.
    void Derived(int32_t channel, Graph::GraphTime sampleZero, const std::vector<int64_t>& runs, bool isStart = false);

private:
    DataRecorderSession mSession;
};

}  // namespace Zelkor::Testing
