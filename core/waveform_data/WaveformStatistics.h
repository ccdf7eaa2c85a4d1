#pragma once
// The min/max pyramid stored with every waveform chunk.
//
// A block is 256 consecutive samples from the chunk's first sample; only whole blocks have
// statistics. Each block has five levels: entry a of level L (0..4) is the min/max of the
// 16 * 2^L samples from 16 * 2^L * a. Layout, level after level over all B blocks: the 16B
// level-0 entries, then 8B, 4B, 2B and B entries; each entry is {min, max} as two int16,
// so entry a of level L lies at byte B * {0, 64, 96, 112, 120}[L] + 4a, 124 * B bytes in all.

#include "analog_data/AnalogStats.h"
#include "graph_time/SampleInterval.h"

#include <array>
#include <cstdint>
#include <span>

namespace Zelkor::Graph {

inline constexpr int kWaveformStatsLevels = 5;
// Byte offset of each level per block (multiply by the block count).
inline constexpr std::array<uint32_t, kWaveformStatsLevels> kWaveformStatsLevelOffsets = {0, 64, 96, 112, 120};

// Bytes of the pyramid of a chunk of `sampleCount` samples (0 below 256 samples).
constexpr uint64_t WaveformStatsBytes(uint64_t sampleCount) { return sampleCount / 256 * 124; }

// Fills `pyramid` (WaveformStatsBytes(samples.size()) / 2 values) from the samples.
void ComputeWaveformStats(std::span<const int16_t> samples, std::span<int16_t> pyramid);

// The stored entry a of level L of a pyramid over `blocks` blocks.
inline AnalogStats WaveformStatsEntry(std::span<const int16_t> pyramid, uint32_t blocks, int level, uint64_t entry)
{
    const uint64_t value = (uint64_t{blocks} * kWaveformStatsLevelOffsets[static_cast<size_t>(level)] + 4 * entry) / 2;
    return {pyramid[value], pyramid[value + 1]};
}

}  // namespace Zelkor::Graph
