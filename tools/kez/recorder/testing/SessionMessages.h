#pragma once
// The instrument's messages as a DataRecorderSession takes them in, made up for the tests that
// feed it directly (StartedSession): waveform chunks of 100 samples and digital elements of
// runs, all at 1 MHz, of the configurations StartedSession expects.
//
//     WaveformChunks(1, 4, T0, 1)    // waveform 4 of analog channel 1 cut short: chunk 0 of 2
//     DigitalBatch({DigitalElement(0, kSessionCableConfiguration, T0, {500, 500}, true),
//                   Undecodable(1, kSessionCableConfiguration, T0)})

#include "kez_device/models/KezDigitalMessage.h"

#include "digital/BitState.h"
#include "graph_time/GraphTime.h"
#include "waveform_data/RawWaveformData.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace Zelkor::Testing {

// The configuration ids StartedSession expects: every smart-cable port's, and the
// oscilloscope's (its waveforms and its derived-digital data).
constexpr uint64_t kSessionCableConfiguration = 5;
constexpr uint64_t kSessionScopeConfiguration = 8;
// The sample rate of every message made here.
constexpr double kSessionRate = 1e6;

// Chunk `index` of the `total` chunks of waveform `id` of analog `channel` (sample 0 of the
// waveform at `start`): 100 samples, the chunk's own index as their value.
Graph::RawWaveformData WaveformChunk(uint8_t channel, uint64_t id, Graph::GraphTime start, uint64_t index,
                                     uint64_t total = 2);
// The first `chunks` of that waveform's `total` chunks as one batch: fewer than `total` is a
// waveform cut short (or one whose rest comes in a later batch).
std::shared_ptr<Graph::VectorRawWaveformData> WaveformChunks(uint8_t channel, uint64_t id, Graph::GraphTime start,
                                                             uint64_t chunks = 2, uint64_t total = 2);
// The chunks of several batches as one, in their order.
std::shared_ptr<Graph::VectorRawWaveformData> OneBatch(
    const std::vector<std::shared_ptr<Graph::VectorRawWaveformData>>& parts);

// Runs of samples of digital `channel` (a smart cable's or a derived one) of configuration
// `configuration`, sample 0 of its stream at `sampleZero`; `isStart` (re)starts the stream.
KezDigitalMessage DigitalElement(int32_t channel, uint64_t configuration, Graph::GraphTime sampleZero,
                                 const std::vector<int64_t>& runs, bool isStart = false,
                                 Digital::BitState level = Digital::BitState::Low);
// Runs that end inside a run: an element whose samples cannot be counted.
KezDigitalMessage Undecodable(int32_t channel, uint64_t configuration, Graph::GraphTime sampleZero,
                              bool isStart = false);
std::shared_ptr<Graph::VectorKezDigitalMessage> DigitalBatch(std::vector<KezDigitalMessage> elements);

}  // namespace Zelkor::Testing
