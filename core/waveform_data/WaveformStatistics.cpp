#include "waveform_data/WaveformStatistics.h"

#include "zelkor_base/Assert.h"

#include <algorithm>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace Zelkor::Graph {

void ComputeWaveformStats(std::span<const int16_t> samples, std::span<int16_t> pyramid)
{
    const uint64_t blocks = samples.size() / 256;
    ZELKOR_ASSERT(pyramid.size() == blocks * 62);
    if (blocks == 0)
        return;

    // Level 0 straight from the samples, 16 at a time. This pass reads every sample, so
    // it is the one that decides the append rate.
    int16_t* out = pyramid.data();
    const int16_t* in = samples.data();
    const uint64_t groups = blocks * 16;
#if defined(__SSE2__)
    for (uint64_t g = 0; g < groups; ++g, in += 16)
    {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 8));
        __m128i lo = _mm_min_epi16(a, b);
        __m128i hi = _mm_max_epi16(a, b);
        // Fold 8 lanes to 1: swap the 64-bit halves, then the 32-bit pairs, then the 16-bit pairs.
        lo = _mm_min_epi16(lo, _mm_shuffle_epi32(lo, 0x4E));
        hi = _mm_max_epi16(hi, _mm_shuffle_epi32(hi, 0x4E));
        lo = _mm_min_epi16(lo, _mm_shuffle_epi32(lo, 0xB1));
        hi = _mm_max_epi16(hi, _mm_shuffle_epi32(hi, 0xB1));
        lo = _mm_min_epi16(lo, _mm_shufflelo_epi16(lo, 0xB1));
        hi = _mm_max_epi16(hi, _mm_shufflelo_epi16(hi, 0xB1));
        out[2 * g] = static_cast<int16_t>(_mm_cvtsi128_si32(lo));
        out[2 * g + 1] = static_cast<int16_t>(_mm_cvtsi128_si32(hi));
    }
#else
    for (uint64_t g = 0; g < groups; ++g, in += 16)
    {
        int16_t lo = in[0];
        int16_t hi = in[0];
        for (int i = 1; i < 16; ++i)
        {
            lo = std::min(lo, in[i]);
            hi = std::max(hi, in[i]);
        }
        out[2 * g] = lo;
        out[2 * g + 1] = hi;
    }
#endif
    // Each higher level merges pairs of the level below.
    for (int level = 1; level < kWaveformStatsLevels; ++level)
    {
        const int16_t* below = pyramid.data() + blocks * kWaveformStatsLevelOffsets[size_t(level - 1)] / 2;
        int16_t* here = pyramid.data() + blocks * kWaveformStatsLevelOffsets[size_t(level)] / 2;
        const uint64_t entries = blocks * (16u >> level);
        for (uint64_t e = 0; e < entries; ++e)
        {
            here[2 * e] = std::min(below[4 * e], below[4 * e + 2]);
            here[2 * e + 1] = std::max(below[4 * e + 1], below[4 * e + 3]);
        }
    }
}

}  // namespace Zelkor::Graph
