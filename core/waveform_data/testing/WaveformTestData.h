#pragma once
// Builders of waveform chunks for tests: samples laid out in packet-like bytes (a header
// in front, the sample bytes split over two spans, optional statistics behind).

#include "waveform_data/RawWaveformData.h"
#include "waveform_data/WaveformStatistics.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace Zelkor::Testing {

inline constexpr uint32_t kHeaderBytes = 36;

struct ChunkRecipe
{
    uint64_t waveformId = 0;
    uint64_t index = 0;
    uint64_t total = 1;
    int64_t firstSample = 0;
    std::vector<int16_t> samples = {};
    double rate = 1e6;
    Graph::GraphTime start = {};
    // Statistics placed behind the samples: none, the correct ones, or these bytes.
    enum class Stats
    {
        None,
        Correct,
        Given
    } stats = Stats::None;
    std::vector<int16_t> givenStats = {};
};

inline Graph::RawWaveformData MakeChunk(const ChunkRecipe& shape)
{
    std::vector<int16_t> stats;
    if (shape.stats == ChunkRecipe::Stats::Correct)
    {
        stats.resize(Graph::WaveformStatsBytes(shape.samples.size()) / 2);
        Graph::ComputeWaveformStats(shape.samples, stats);
    }
    else if (shape.stats == ChunkRecipe::Stats::Given)
        stats = shape.givenStats;

    const size_t sampleBytes = shape.samples.size() * 2;
    std::vector<uint8_t> bytes(kHeaderBytes + sampleBytes + stats.size() * 2);
    for (size_t i = 0; i < kHeaderBytes; ++i)
        bytes[i] = static_cast<uint8_t>(0xA0 + i);
    // memcpy from an empty vector's null data pointer is undefined, even for 0 bytes.
    if (sampleBytes != 0)
        std::memcpy(bytes.data() + kHeaderBytes, shape.samples.data(), sampleBytes);
    if (!stats.empty())
        std::memcpy(bytes.data() + kHeaderBytes + sampleBytes, stats.data(), stats.size() * 2);

    // Two pieces, cut inside the samples, as a chunk straddling two bulk buffers is.
    auto owner = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
    const size_t cut = std::min(owner->size(), size_t{kHeaderBytes} + sampleBytes / 3 + 1);
    Graph::RawWaveformData chunk;
    chunk.mData.PushBack(ByteSpan(owner->data(), cut), owner);
    chunk.mData.PushBack(ByteSpan(owner->data() + cut, owner->size() - cut), owner);
    chunk.mSamplesOffset = kHeaderBytes;
    if (shape.stats != ChunkRecipe::Stats::None)
    {
        chunk.mStatsOffset = static_cast<uint32_t>(kHeaderBytes + sampleBytes);
        chunk.mStatsSize = static_cast<uint32_t>(stats.size() * 2);
    }
    chunk.mWaveformId = shape.waveformId;
    chunk.mRequestId = 0;
    chunk.mWaveformChunkIndex = shape.index;
    chunk.mTotalChunksInWaveform = shape.total;
    chunk.mSampleInterval = {shape.firstSample, shape.firstSample + static_cast<int64_t>(shape.samples.size())};
    chunk.mSampleRate = shape.rate;
    chunk.mStartTime = shape.start;
    chunk.mTransform = {0.001, -0.5};
    chunk.mCodePair = {-2048, 2047};
    chunk.mConfigurationId = 9;
    return chunk;
}

inline std::vector<int16_t> RandomCodes(size_t n, std::mt19937& rng, int lo = -2000, int hi = 2000)
{
    std::uniform_int_distribution<int> dist(lo, hi);
    std::vector<int16_t> v(n);
    for (auto& x : v)
        x = static_cast<int16_t>(dist(rng));
    return v;
}

}  // namespace Zelkor::Testing
