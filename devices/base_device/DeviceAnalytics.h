#pragma once
// Analytics events of the device layer. Events go to the observers registered here; the
// process-wide analytics service attaches itself as one of them.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <variant>

namespace Zelkor {

using DeviceAnalyticsValue = std::variant<std::string, uint64_t>;
using DeviceAnalyticsProperties = std::map<std::string, DeviceAnalyticsValue>;
using DeviceAnalyticsObserver =
    std::function<void(const std::string& name, const DeviceAnalyticsProperties& properties, bool shouldUploadLogs)>;

// Hands the event to the observer (none: the event is dropped).
void EmitDeviceAnalyticsEvent(const std::string& name, const DeviceAnalyticsProperties& properties,
                              bool shouldUploadLogs);
// Replaces the observer; an empty function removes it.
void SetDeviceAnalyticsObserver(DeviceAnalyticsObserver observer);

}  // namespace Zelkor
