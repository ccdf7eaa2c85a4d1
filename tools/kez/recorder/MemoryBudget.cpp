/*
 * Splits a memory budget into clamped shares: 4 GiB gives 64 MiB and 32 MiB.
 */
#include "kez/recorder/MemoryBudget.h"

#include <algorithm>

namespace Zelkor {

MemoryBudget MemoryBudget::Of(uint64_t total)
{
    return {total, std::clamp(total / 64, kDecodeBacklogFloor, kDecodeBacklogCeiling),
            std::clamp(total / 128, kQueueFloor, kQueueCeiling)};
}

}  // namespace Zelkor
