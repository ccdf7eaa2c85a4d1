#pragma once
// What the device keeps of the instrument's health: the temperature level the heartbeat
// computes, the FPGA faults it checks for, and the health record read with the status.
//
// Level: the front end (AFE) at or above the critical threshold is Critical, else at or
// above the hot threshold Hot, else Normal. Critical is tested first, so a critical reading
// is never reported as merely hot whatever the thresholds' order.

#include "kez_device/component/BoardChips.h"
#include "kez_device/protocol/KezTemperatures.h"

#include "graph_time/GraphTime.h"
#include "zelkor_base/Enum.h"

#include <cstdint>
#include <optional>

namespace Zelkor {

ZELKOR_ENUM_TYPED(KezTemperatureLevel, int32_t, Normal = 0, Hot = 1, Critical = 2)
ZELKOR_ENUM_TYPED(FpgaHealthError, uint32_t, JesdSyncError = 0, DdrOccFifoUnderflow = 1, DdrIccFifoOverflow = 2)

KezTemperatureLevel GetKezTemperatureLevel(const KezTemperatures& temperatures);

struct KezHealth
{
    // Written by every successful heartbeat.
    std::optional<Graph::GraphTime> mOriginTime;
    std::optional<KezTemperatures> mTemperatures;
    std::optional<KezTemperatureLevel> mTemperatureLevel;
    // Written by the initialisation.
    std::optional<uint32_t> mFx3WakeReason;
    std::optional<PmicShutdownReason> mPmicShutdownReasonAtBoot;
};

}  // namespace Zelkor
