/*
 * Answers min/max and next-value queries on one message through a pyramid that the constructor
 * builds from its buffer. Range queries scan the loose samples at both ends and take whole groups
 * from the pyramid, one level at a time. Value searches climb while nothing matches, come down at
 * the first matching entry and then scan for the exact offset. Each entry must stay exact for its
 * samples, so the buffer must not change after construction.
 */
#include "analog_data/AnalogData.h"

#include <stdexcept>
#include <utility>

namespace Zelkor::Graph {

namespace {
constexpr uint64_t kGroup = 16;
// Below this many remaining samples a search scans instead of using the pyramid.
constexpr uint64_t kLinearSearchLimit = 32;

// The test of a pyramid entry against the searched value; a sample x is tested as {x, x}.
struct MatchGE
{
    // The test is exact for a whole group: it holds a sample >= v precisely when its maximum is >=
    // v.
    int16_t v;
    bool operator()(const AnalogStats& s) const { return s.mMax >= v; }
};
struct MatchGT
{
    int16_t v;
    bool operator()(const AnalogStats& s) const { return s.mMax > v; }
};
struct MatchLE
{
    int16_t v;
    bool operator()(const AnalogStats& s) const { return s.mMin <= v; }
};
struct MatchLT
{
    int16_t v;
    bool operator()(const AnalogStats& s) const { return s.mMin < v; }
};
}  // namespace

const std::string* AnalogData::TypeName()
{
    static const std::string name = "Zelkor::Graph::AnalogData";
    return &name;
}

AnalogData::AnalogData() : Data(TypeName()) {}

AnalogData::AnalogData(std::shared_ptr<const Samples> samples) : Data(TypeName()), mSamples(std::move(samples))
{
    BuildPyramid();
    uint64_t levelCapacities = 0;
    for (const auto& level : mStatsLevels)
        levelCapacities += level.capacity();
    // Counts capacities, not sizes, so even a short message counts at least the 32 level places
    // that BuildPyramid reserves.
    mMemorySize = 80 + 2 * (mSamples ? mSamples->capacity() : 0) + 24 * mStatsLevels.capacity() + 4 * levelCapacities;
}

AnalogData::AnalogData(AnalogData&& other) noexcept
    : Data(std::move(other)), mSamples(std::move(other.mSamples)), mStatsLevels(std::move(other.mStatsLevels)),
      mBlockCount(std::exchange(other.mBlockCount, 0)), mMemorySize(std::exchange(other.mMemorySize, 0))
{
}

AnalogData& AnalogData::operator=(AnalogData&& other) noexcept
{
    if (this != &other)
    {
        Data::operator=(std::move(other));
        mSamples = std::move(other.mSamples);
        mStatsLevels = std::move(other.mStatsLevels);
        mBlockCount = std::exchange(other.mBlockCount, 0);
        mMemorySize = std::exchange(other.mMemorySize, 0);
    }
    return *this;
}

// For 100 samples there are 6 complete groups and the levels get 6, 3 and 1 entries; samples 96 to
// 99 stay outside, so the queries must scan them.
void AnalogData::BuildPyramid()
{
    const uint64_t n = GetSampleCount();
    const uint64_t g0 = n / kGroup;

    mStatsLevels.reserve(32);
    mStatsLevels.emplace_back(g0);
    uint64_t size = g0;
    do
    {
        size /= 2;
        mStatsLevels.emplace_back(size);
    } while (size > 1);

    if (g0 == 0)
        return;

    // One write position per level; each level-0 entry written carries upward like a
    // binary counter, so a parent is written as soon as both its children exist.
    std::vector<uint64_t> position(mStatsLevels.size(), 0);
    const int16_t* p = mSamples->data();
    for (uint64_t g = 0; g < g0; ++g, p += kGroup)
    {
        int16_t lo = INT16_MAX;
        int16_t hi = INT16_MIN;
        for (uint64_t i = 0; i < kGroup; ++i)
        {
            lo = std::min(lo, p[i]);
            hi = std::max(hi, p[i]);
        }
        mStatsLevels[0][position[0]++] = {lo, hi};
        ++mBlockCount;
        const uint64_t count = static_cast<uint64_t>(mBlockCount);
        if (count % 2 != 0)
            continue;
        // After 4 groups (binary 100) entries are written at levels 1 and 2; after 6 (binary 110)
        // just at level 1, since bit 1 is set and the new entry there has no partner yet.
        for (size_t k = 1; k < mStatsLevels.size(); ++k)
        {
            const auto& below = mStatsLevels[k - 1];
            AnalogStats merged = below[position[k - 1] - 2];
            merged.Merge(below[position[k - 1] - 1]);
            mStatsLevels[k][position[k]++] = merged;
            if ((count >> k) & 1)
                break;
        }
    }
}

const AnalogData::Samples& AnalogData::GetSamples() const
{
    static const Samples empty;
    return mSamples ? *mSamples : empty;
}

int16_t AnalogData::GetSample(uint64_t index) const
{
    if (index >= GetSampleCount())
        throw std::out_of_range("invalid vector subscript");
    return (*mSamples)[index];
}

AnalogStats AnalogData::GetStats(const SampleInterval& interval) const
{
    AnalogStats result;
    if (interval.mBegin < 0 || interval.mEnd < interval.mBegin ||
        static_cast<uint64_t>(interval.mEnd) > GetSampleCount())
        throw std::out_of_range("AnalogData::GetStats: interval outside the message");
    const uint64_t begin = static_cast<uint64_t>(interval.mBegin);
    const uint64_t end = static_cast<uint64_t>(interval.mEnd);
    if (begin == end)
        return result;
    const int16_t* s = mSamples->data();
    // Needed before the rounding below: for [17, 20) it would give b = 32 and e = 16. From 16
    // samples on, b never exceeds e.
    if (end - begin < kGroup)
    {
        for (uint64_t i = begin; i < end; ++i)
            result.Merge(s[i]);
        return result;
    }
    const uint64_t b = (begin + kGroup - 1) / kGroup * kGroup;
    const uint64_t e = end / kGroup * kGroup;
    for (uint64_t i = begin; i < b; ++i)
        result.Merge(s[i]);
    for (uint64_t i = e; i < end; ++i)
        result.Merge(s[i]);
    uint64_t lo = b / kGroup;
    uint64_t hi = e / kGroup;
    // For [10, 100), groups 1 to 5 remain: level 0 gives group 1, then level 1 gives entries 1 and
    // 2 (groups 2-3 and 4-5), and lo meets hi. An odd bound is settled at its own level because
    // the parent would also cover a group outside the range.
    for (size_t k = 0; lo != hi; ++k)
    {
        const auto& level = mStatsLevels[k];
        if (lo & 1)
            result.Merge(level[lo++]);
        if (hi & 1)
            result.Merge(level[--hi]);
        lo /= 2;
        hi /= 2;
    }
    return result;
}

// Returns the first matching entry of [col, end) at level k, or end. An odd col is tested alone,
// since its parent also covers the entry before it. Whole pairs are left to the level above, whose
// answer times 2 is where the last loop resumes: at the two children of a match, or at the
// unpaired last entry, if any.
template <typename Match>
uint64_t AnalogData::Descend(uint64_t col, uint64_t end, size_t k, Match match) const
{
    const auto& level = mStatsLevels[k];
    if ((col & 1) && col < end)
    {
        if (match(level[col]))
            return col;
        ++col;
    }
    if (end >= col + 2 && k + 1 < mStatsLevels.size())
        col = 2 * Descend(col / 2, end / 2, k + 1, match);
    for (; col < end; ++col)
        if (match(level[col]))
            return col;
    return end;
}

template <typename Match>
int64_t AnalogData::FindNext(uint32_t start, Match match) const
{
    const uint64_t n = GetSampleCount();
    if (start >= n)
        return kNotFound;
    const int16_t* s = mSamples->data();
    auto scan = [&](uint64_t from, uint64_t to) -> int64_t {
        for (uint64_t i = from; i < to; ++i)
            if (match(AnalogStats{s[i], s[i]}))
                return static_cast<int64_t>(i);
        return kNotFound;
    };
    // Beyond this limit, rounding start up to a group border skips at most 15 samples, so at least
    // one complete group remains for Descend.
    if (n - start <= kLinearSearchLimit)
        return scan(start, n);
    const uint64_t b = (uint64_t{start} + kGroup - 1) / kGroup * kGroup;
    if (const int64_t found = scan(start, b); found != kNotFound)
        return found;
    const uint64_t g0 = n / kGroup;
    // When no group matches, group equals g0 and the scan covers just the samples after the last
    // complete group; otherwise it ends within the matching group.
    const uint64_t group = Descend(b / kGroup, g0, 0, match);
    return scan(group * kGroup, n);
}

int64_t AnalogData::FindNextValueGE(uint32_t start, int16_t value) const { return FindNext(start, MatchGE{value}); }
int64_t AnalogData::FindNextValueGT(uint32_t start, int16_t value) const { return FindNext(start, MatchGT{value}); }
int64_t AnalogData::FindNextValueLE(uint32_t start, int16_t value) const { return FindNext(start, MatchLE{value}); }
int64_t AnalogData::FindNextValueLT(uint32_t start, int16_t value) const { return FindNext(start, MatchLT{value}); }

}  // namespace Zelkor::Graph
