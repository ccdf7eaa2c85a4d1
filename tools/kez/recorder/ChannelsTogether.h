#pragma once
// What the enabled channels of a recording hold together, measured over one list of
// RecordedChannel views, so that every kind of channel counts by the same rule. Completion,
// the trim and the notes ask these, and a timed capture's plan measures by the same rule over
// views of its own (HoldPlan.h); they read the intake's bookkeeping, so they follow its lock
// (the session's mutex, or the intake has stopped).

#include "kez/recorder/HoldPlan.h"
#include "kez/recorder/Intake.h"
#include "kez/recorder/RecordDataOptions.h"
#include "kez/recorder/RecordedChannel.h"
#include "kez/recorder/RecordedRuns.h"

#include "graph_time/GraphInterval.h"
#include "graph_time/GraphTime.h"
#include "zelkor_base/Enum.h"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

namespace Zelkor {

// Which channels a measure of what the channels hold together counts: every enabled one (a
// channel that holds nothing leaves them nothing together), or only those that delivered data of
// the span (what a recording that does not complete keeps, and may release around; a digital
// channel whose data ended before every analog channel's began counts as one that delivered
// nothing, CountedForTheSpan in HoldPlan.h).
ZELKOR_ENUM(ChannelsCounted, Every, DeliveredOnly)

// What the counted channels hold together and how far all of them delivered: CommonProgressOf
// (HoldPlan.h), which a timed capture's plan measures with too. Nothing without a counted channel.
std::optional<CommonProgress> GetCommonProgress(const std::vector<RecordedChannel>& channels, ChannelsCounted counted);

// A timed capture's first stretch that every enabled channel holds without a gap and that is
// longer than `durationSec`; nothing before there is one. A stretch that is closed holds what
// was asked for when it is exactly as long as the duration: one that a later one follows, one
// that ends with the last chunk of a whole waveform (a timed capture's waveform is as long as
// its duration), and any once the intake has stopped.
std::optional<Graph::GraphInterval> CompletingStretch(const std::vector<RecordedChannel>& channels, double durationSec,
                                                      Intake intake);

// Whether every digital channel has delivered data (true without any).
bool EveryDigitalChannelDelivered(const std::vector<RecordedChannel>& channels);

// The time every counted channel's collected interval covers (holes and all).
Graph::GraphInterval CommonCollectedInterval(const std::vector<RecordedChannel>& channels, ChannelsCounted counted);

}  // namespace Zelkor
