#pragma once
// Helpers of the digital collection tests: chunks built from run lengths, and the runs a
// reader walks, clipped to its interval.

#include "digital/testing/RleTestData.h"
#include "digital_data/DigitalDataCollection2.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

namespace Zelkor::Testing {

using Digital::BitState;
constexpr BitState H = BitState::High;
constexpr BitState L = BitState::Low;

inline Graph::DigitalData ChunkOfBytes(const std::vector<std::uint8_t>& bytes, BitState initial, std::uint8_t kind = 0)
{
    Digital::DigitalSequence sequence(Digital::CopyToByteArray(bytes.data(), bytes.size()), initial);
    if (kind != 0)
        sequence.SetKind(kind);
    return Graph::DigitalData(std::move(sequence));
}

inline Graph::DigitalData Chunk(BitState initial, const std::vector<std::int64_t>& runs, std::uint8_t kind = 0)
{
    return ChunkOfBytes(EncodeRuns(runs), initial, kind);
}

struct WalkedRun
{
    std::int64_t start;
    std::int64_t length;
    BitState level;
    bool gap = false;
    bool operator==(const WalkedRun&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const WalkedRun& run)
{
    return out << "{" << run.start << "+" << run.length << (run.level == H ? " H" : " L") << (run.gap ? " gap" : "")
               << "}";
}

// Every run the reader shows, clipped to its interval.
inline std::vector<WalkedRun> Walk(const Graph::DigitalDataCollection2::Reader& reader)
{
    std::vector<WalkedRun> runs;
    const auto interval = reader.GetSampleInterval();
    auto it = reader.EdgeBegin();
    if (it == reader.EdgeEnd())
        return runs;
    do
    {
        const std::int64_t end = std::min(it.mRunStart + it.mRunLength, interval.mEnd);
        runs.push_back({it.mRunStart, end - it.mRunStart, it.mBitState, it.IsInGap()});
    } while (it.Advance());
    return runs;
}

// Adjacent runs of one level and one gap state joined, so that block boundaries do not show.
inline std::vector<WalkedRun> Joined(const std::vector<WalkedRun>& runs)
{
    std::vector<WalkedRun> joined;
    for (const auto& run : runs)
    {
        if (run.length == 0)
            continue;
        if (!joined.empty() && joined.back().level == run.level && joined.back().gap == run.gap &&
            joined.back().start + joined.back().length == run.start)
            joined.back().length += run.length;
        else
            joined.push_back(run);
    }
    return joined;
}

inline Graph::SamplingConfiguration TestSampling() { return Graph::SamplingConfiguration{1e6, Graph::GraphTime()}; }

}  // namespace Zelkor::Testing
