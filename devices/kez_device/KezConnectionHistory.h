#pragma once
// The process-wide connection history of the instruments, by main-board serial: each
// disconnection is recorded (with the last time the instrument ran critically hot), and a new
// connection is refused when the serial came back too often or too soon after overheating.
// Rings of the 60 newest records per serial; one process-wide mutex, held only inside these
// functions.
//
// Check: a record whose critical time lies less than 300 s before `now` gives RecentOverheat;
// otherwise 10 or more records disconnected less than 60 s before `now` give ResetLoop.

#include "zelkor_base/Enum.h"

#include <chrono>
#include <optional>
#include <string>

namespace Zelkor {

ZELKOR_ENUM_TYPED(KezRejectionReason, int32_t, None = 0, ResetLoop = 1, RecentOverheat = 2)

// Records of the process-wide connection history, by main-board serial.
struct PreviousKezConnection
{
    std::chrono::steady_clock::time_point disconnected;
    std::optional<std::chrono::steady_clock::time_point> lastCriticalTemperature;
};
void RecordKezDisconnection(const std::string& serial, PreviousKezConnection record);
KezRejectionReason CheckKezConnectionHistory(const std::string& serial, std::chrono::steady_clock::time_point now);
// Forgets every record (the device's ResetConnectionHistory).
void ClearKezConnectionHistory();

}  // namespace Zelkor
