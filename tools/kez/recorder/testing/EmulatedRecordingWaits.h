#pragma once
// How long a test's recording on the emulated instrument waits: for the instruments a few
// seconds, for completion and the cables' first data generously, as the emulated stream runs
// slower under the sanitizers. Only a recording that fails waits that long.

#include "kez/recorder/RecordDataCommand.h"

#include <chrono>

namespace Zelkor::Testing {

inline Cli::RecordDataWaits EmulatedRecordingWaits()
{
    Cli::RecordDataWaits waits;
    waits.mInstrumentTimeout = std::chrono::milliseconds(3000);
    waits.mTimings.mCompletionMargin = std::chrono::milliseconds(60000);
    waits.mTimings.mSmartCableStartWait = std::chrono::milliseconds(30000);
    return waits;
}

}  // namespace Zelkor::Testing
