#pragma once
// The check that completion counts only what stays stored, for tests that feed a session by hand:
// every run a channel's bookkeeping counts must lie inside what its storage holds (within half a
// sample at the hand-fed rate: a digital copy reaches a sample past the stretch it holds).
//
//     if (const auto lost = CountedNotStored(session->Channels(), session->HoldingOnceStored(), zero))
//         FAIL() << *lost;   // "analog channel 0 counts 1.2-3.4 ms but stores 2-3.4 ms"

#include "kez/recorder/DataRecorderSession.h"
#include "kez/recorder/RecordedChannel.h"

#include "graph_time/GraphTime.h"

#include <optional>
#include <string>
#include <vector>

namespace Zelkor::Testing {

// The first counted run that no stored stretch covers, in words, with times in milliseconds after
// `zero`; nothing when every one is covered. The set-aside copy and the live collection may meet or
// overlap: they count as one stretch then. A run without time needs nothing stored.
std::optional<std::string> CountedNotStored(const std::vector<RecordedChannel>& channels,
                                            const std::vector<DataRecorderSession::ChannelHolding>& holding,
                                            const Graph::GraphTime& zero);

}  // namespace Zelkor::Testing
