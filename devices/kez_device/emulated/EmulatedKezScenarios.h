#pragma once
// Named scenarios of the emulated instrument, and the devices a process plugs into its
// emulated bus.
//
// ZELKOR_EMULATED_DEVICES lists the emulated devices, separated by ';', each a device name
// with an optional ':' and comma-separated scenarios:
//
//     ZELKOR_EMULATED_DEVICES="kez"                          one healthy instrument (also when unset)
//     ZELKOR_EMULATED_DEVICES="kez:firmware-1.0.53;kez:overheating"
//     ZELKOR_EMULATED_DEVICES="kez:error-reply=227,no-cables"
//     ZELKOR_EMULATED_DEVICES="none"                         no device (an empty value too)
//
// Device names: "kez". The scenarios are the table in EmulatedKezScenarios.cpp (name, how it
// takes its argument, what it does), which EmulatedKezScenarioNames gives; the README's list
// is checked against it. A signal file's path may not hold ';' or ','.

#include "kez_device/emulated/EmulatedKezInstrument.h"

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Zelkor {

inline constexpr const char* kEmulatedDevicesVariable = "ZELKOR_EMULATED_DEVICES";

struct EmulatedDeviceRequest
{
    std::string device;
    std::vector<std::string> scenarios;
};

// Every scenario as it is written (a parameterised one as "error-reply=N") with a line saying
// what it does, in the table's order.
std::vector<std::pair<std::string, std::string>> EmulatedKezScenarioNames();

// Changes the options as the scenario says; throws ZelkorException naming an unknown scenario
// or a bad parameter.
void ApplyEmulatedKezScenario(EmulatedKezOptions& options, std::string_view scenario);

// The list as the variable gives it; throws ZelkorException on an unknown device name or an
// empty device entry. "none" and the empty text give no device.
std::vector<EmulatedDeviceRequest> ParseEmulatedDevices(std::string_view text);

// The options of the index-th emulated instrument of a process (its own port and serial),
// with the scenarios applied.
EmulatedKezOptions EmulatedKezOptionsFor(const EmulatedDeviceRequest& request, std::size_t index);

// Plugs the devices ZELKOR_EMULATED_DEVICES names (one instrument when it is unset) and
// returns them; the caller keeps them for as long as they are to stay plugged. Throws
// ZelkorException for a value it cannot read, before plugging anything.
std::vector<std::shared_ptr<EmulatedKezInstrument>> PlugEmulatedDevicesFromEnvironment(
    const std::shared_ptr<EmulatedUsbBus>& bus);

}  // namespace Zelkor
