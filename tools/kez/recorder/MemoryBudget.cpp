#include "kez/recorder/MemoryBudget.h"

#include <algorithm>

namespace Zelkor {

MemoryBudget MemoryBudget::Of(uint64_t total)
{
    return {total, std::clamp(total / 8, kDecodeBacklogFloor, kDecodeBacklogCeiling),
            std::clamp(total / 16, kQueueFloor, kQueueCeiling)};
}

}  // namespace Zelkor
