/*
 * Compares, channel by channel, the runs a session counts with the stretches it stores, and puts
 * the first uncovered run into words. The stored stretches are sorted and joined first, because a
 * counted run may span two that touch. Channels and holdings are matched by index, so both lists
 * must be in the same order, and the comparison ends with the shorter one.
 */
#include "kez/recorder/testing/CountedIsStored.h"

#include "kez/recorder/testing/SessionMessages.h"

#include <fmt/format.h>

#include <algorithm>

namespace Zelkor::Testing {

std::optional<std::string> CountedNotStored(const std::vector<RecordedChannel>& channels,
                                            const std::vector<DataRecorderSession::ChannelHolding>& holding,
                                            const Graph::GraphTime& zero)
{
    constexpr double kHalfSample = 0.5 / kSessionRate;
    const auto ms = [&](const Graph::GraphTime& t) { return fmt::format("{:g}", t.GetDifferenceSeconds(zero) * 1e3); };
    for (size_t c = 0; c < channels.size() && c < holding.size(); ++c)
    {
        std::vector<Graph::GraphInterval> stored = holding[c].mStored;
        std::sort(stored.begin(), stored.end(),
                  [](const auto& a, const auto& b) { return a.mBegin.GetDifferenceSeconds(b.mBegin) < 0.0; });
        std::vector<Graph::GraphInterval> joined;
        // After the sort a stretch need only be compared with the last joined one: 1-2 ms and 2-3
        // ms become 1-3 ms, which covers a counted 1.5-2.5 ms. The max keeps the longer end when a
        // stretch lies inside its predecessor.
        for (const Graph::GraphInterval& stretch : stored)
            if (!joined.empty() && stretch.mBegin.GetDifferenceSeconds(joined.back().mEnd) <= kHalfSample)
                joined.back().mEnd = std::max(joined.back().mEnd, stretch.mEnd);
            else
                joined.push_back(stretch);
        for (const Graph::GraphInterval& counted : holding[c].mCounted)
        {
            if (counted.mEnd.GetDifferenceSeconds(counted.mBegin) < kHalfSample)
                continue;
            const bool covered = std::any_of(joined.begin(), joined.end(), [&](const Graph::GraphInterval& s) {
                return counted.mBegin.GetDifferenceSeconds(s.mBegin) > -kHalfSample &&
                       s.mEnd.GetDifferenceSeconds(counted.mEnd) > -kHalfSample;
            });
            if (covered)
                continue;
            std::string storedText;
            for (const Graph::GraphInterval& s : joined)
                storedText += fmt::format(" {}-{} ms", ms(s.mBegin), ms(s.mEnd));
            return fmt::format("{} counts {}-{} ms but stores{}", channels[c].Name(), ms(counted.mBegin),
                               ms(counted.mEnd), storedText.empty() ? " nothing" : storedText);
        }
    }
    return std::nullopt;
}

}  // namespace Zelkor::Testing
