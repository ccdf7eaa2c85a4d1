#pragma once
// Which end an interval merge keeps, decided per end (begin and end separately).

#include "zelkor_base/Enum.h"

namespace Zelkor::Graph {

// Earliest keeps the earlier of the two ends, Latest the later.
ZELKOR_ENUM(MergePolicy, Earliest = 0, Latest = 1)

}  // namespace Zelkor::Graph
