#pragma once
// One run of consecutive raw analog samples (signed 16-bit converter codes) in a shared,
// immutable buffer, with a min/max pyramid over groups of 16 samples built at
// construction. The pyramid answers "next sample above/below v" and "min/max of a
// sub-range" without visiting every sample.
//
// Pyramid: level 0 holds one AnalogStats per complete group of 16 samples (the last
// n mod 16 samples are in no group); level k holds floor(size(k-1) / 2) entries, entry j
// merging entries 2j and 2j+1 of level k-1. Levels stop right after the first level
// (from level 1 on) with at most one entry, so there are always at least two.

#include "analog_data/AnalogStats.h"
#include "graph_time/SampleInterval.h"
#include "packed_data_collection/Data.h"

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace Zelkor::Graph {

class AnalogData : public Data
{
public:
    using Samples = std::vector<int16_t>;
    // Returned by the value searches when no sample qualifies.
    static constexpr int64_t kNotFound = std::numeric_limits<int64_t>::max();

    static const std::string* TypeName();

    AnalogData();
    // Takes over the buffer, builds the pyramid and computes the memory size. A message
    // holds fewer than 2^32 samples (pyramid offsets are 32-bit).
    explicit AnalogData(std::shared_ptr<const Samples> samples);
    AnalogData(AnalogData&& other) noexcept;
    AnalogData& operator=(AnalogData&& other) noexcept;
    AnalogData(const AnalogData&) = delete;
    AnalogData& operator=(const AnalogData&) = delete;
    ~AnalogData() override = default;

    // The samples; an empty vector when there is no buffer.
    const Samples& GetSamples() const;
    uint64_t GetSampleCount() const { return mSamples ? mSamples->size() : 0; }
    // Bounds-tested: an index at or past the count throws std::out_of_range("invalid vector subscript").
    int16_t GetSample(uint64_t index) const;

    // Min/max of the samples [begin, end) (offsets in this message); an empty range gives
    // the empty value. A range outside [0, count] throws std::out_of_range.
    AnalogStats GetStats(const SampleInterval& interval) const;

    // Offset of the first sample at or after start that is >=, >, <=, < value; kNotFound
    // when there is none (also for a start at or past the count).
    int64_t FindNextValueGE(uint32_t start, int16_t value) const;
    int64_t FindNextValueGT(uint32_t start, int16_t value) const;
    int64_t FindNextValueLE(uint32_t start, int16_t value) const;
    int64_t FindNextValueLT(uint32_t start, int16_t value) const;

    uint64_t GetMemorySize() const override { return mMemorySize; }

    // The pyramid, level 0 first (for inspection and tests).
    const std::vector<std::vector<AnalogStats>>& GetStatsLevels() const { return mStatsLevels; }
    int32_t GetBlockCount() const { return mBlockCount; }

private:
    template <typename Match>
    int64_t FindNext(uint32_t start, Match match) const;
    template <typename Match>
    uint64_t Descend(uint64_t col, uint64_t end, size_t level, Match match) const;
    void BuildPyramid();

    std::shared_ptr<const Samples> mSamples;
    std::vector<std::vector<AnalogStats>> mStatsLevels;
    int32_t mBlockCount = 0;
    uint64_t mMemorySize = 0;
};

}  // namespace Zelkor::Graph
