/*
 * Passes each event to a single process-wide observer, guarded by a mutex.
 */
#include "base_device/DeviceAnalytics.h"

#include <mutex>

namespace Zelkor {

namespace {
std::mutex gMutex;
DeviceAnalyticsObserver gObserver;
}  // namespace

void EmitDeviceAnalyticsEvent(const std::string& name, const DeviceAnalyticsProperties& properties,
                              bool shouldUploadLogs)
{
    // The copy is called outside the lock, so an observer may emit or replace the observer without
    // deadlocking; a replaced one may still finish a call.
    DeviceAnalyticsObserver observer;
    {
        std::lock_guard lock(gMutex);
        observer = gObserver;
    }
    if (observer)
        observer(name, properties, shouldUploadLogs);
}

void SetDeviceAnalyticsObserver(DeviceAnalyticsObserver observer)
{
    std::lock_guard lock(gMutex);
    gObserver = std::move(observer);
}

}  // namespace Zelkor
