/*
 * Remembers disconnections per serial for the life of the process and decides from them whether a
 * returning instrument is refused. Recording, checking and clearing share one static map, and each
 * holds its mutex for the whole call.
 */
#include "kez_device/KezConnectionHistory.h"

#include "zelkor_base/RingBuffer.h"

#include <map>
#include <mutex>

namespace Zelkor {

namespace {

struct ConnectionHistory
{
    std::mutex mutex;
    std::map<std::string, RingBuffer<PreviousKezConnection, 60>> rings;
};

ConnectionHistory& History()
{
    static ConnectionHistory history;
    return history;
}

}  // namespace

void RecordKezDisconnection(const std::string& serial, PreviousKezConnection record)
{
    auto& history = History();
    std::lock_guard lock(history.mutex);
    history.rings[serial].PushBack(record);
}

KezRejectionReason CheckKezConnectionHistory(const std::string& serial, std::chrono::steady_clock::time_point now)
{
    auto& history = History();
    std::lock_guard lock(history.mutex);
    // Unlike operator[], find adds no empty ring for a serial that was never recorded.
    const auto it = history.rings.find(serial);
    if (it == history.rings.end())
        return KezRejectionReason::None;
    int recent = 0;
    for (const PreviousKezConnection& record : it->second)
    {
        // Returns at once, so an overheating record anywhere in the ring outranks a reset loop,
        // even after ten recent disconnections were counted.
        if (record.lastCriticalTemperature && now - *record.lastCriticalTemperature < std::chrono::seconds(300))
            return KezRejectionReason::RecentOverheat;
        if (now - record.disconnected < std::chrono::seconds(60))
            ++recent;
    }
    return recent >= 10 ? KezRejectionReason::ResetLoop : KezRejectionReason::None;
}

void ClearKezConnectionHistory()
{
    auto& history = History();
    std::lock_guard lock(history.mutex);
    history.rings.clear();
}

}  // namespace Zelkor
