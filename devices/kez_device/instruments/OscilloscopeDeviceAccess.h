#pragma once
// What the oscilloscope needs of its device, as a seam: the device's constants, origin time
// and signal offsets, whether it is simulated, and the front-end hardware under the device's
// interface lock. KezDeviceAccess binds it to a KezDevice; tests bind it to a recording fake
// (a KezFpga over a recording transfer), so register traces of the pipeline need no device.

#include "graph_time/GraphTime.h"
#include "kez_device/KezDeviceInterface.h"
#include "kez_device/component/KezFpga.h"
#include "kez_device/component/VgaConfig.h"
#include "kez_device/models/KezDeviceConstants.h"
#include "kez_device/models/KezDeviceSignalOffsets.h"

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace Zelkor {

class KezDevice;

// The oscilloscope's chips. Calls are made only inside OscilloscopeDeviceAccess::WithHardware.
class OscilloscopeHardware
{
public:
    virtual ~OscilloscopeHardware();
    virtual KezFpga& Fpga() = 0;
    virtual void SetVga(uint8_t channel, const VgaConfig& config) = 0;
    virtual void SetDacVoltage(uint8_t channel, double volts) = 0;
    virtual void ConfigureAfe(const std::array<AfeChannelConfiguration, 4>& entries, bool force) = 0;
    // The ADC's JESD link status as one text.
    virtual std::string AdcJesdStatusText() = 0;
};

class OscilloscopeDeviceAccess
{
public:
    virtual ~OscilloscopeDeviceAccess();
    virtual std::optional<KezDeviceConstants> GetDeviceConstants() const = 0;
    virtual Graph::GraphTime GetOriginTime() const = 0;
    virtual KezDeviceSignalOffsets GetSignalOffsets() const = 0;
    virtual bool IsSimulated() const = 0;
    // Runs `function` under the device's interface lock. Throws DeviceError without running it
    // when the device is in its error state; a DeviceError of `function` passes through (the
    // device logs it and fails).
    virtual void WithHardware(const std::function<void(OscilloscopeHardware&)>& function) = 0;
};

// The access of a real (or simulated) KezDevice; the device outlives its instruments.
std::shared_ptr<OscilloscopeDeviceAccess> MakeKezDeviceAccess(KezDevice& device);

}  // namespace Zelkor
