/*
 * Binds the oscilloscope's device interface to a KezDevice. Constants, times and offsets are
 * forwarded directly, while chip access goes through WithHardware, which enters the device's
 * interface lock and wraps the interface it gets there in a short-lived adapter. The adapter picks
 * the VGA, DAC or ADC for each call, so the oscilloscope code depends on neither class.
 */
#include "kez_device/instruments/OscilloscopeDeviceAccess.h"

#include "kez_device/KezDevice.h"

namespace Zelkor {

// Defined here rather than in the header, so that each interface's vtable has one home.
OscilloscopeHardware::~OscilloscopeHardware() = default;
OscilloscopeDeviceAccess::~OscilloscopeDeviceAccess() = default;

namespace {

class InterfaceHardware final : public OscilloscopeHardware
{
public:
    explicit InterfaceHardware(KezDeviceInterface& device) : mDevice(device) {}
    KezFpga& Fpga() override { return mDevice.GetFpga(); }
    void SetVga(uint8_t channel, const VgaConfig& config) override { mDevice.GetVga(channel).SetConfig(config); }
    void SetDacVoltage(uint8_t channel, double volts) override { mDevice.GetDac().SetVoltage(channel, volts); }
    void ConfigureAfe(const std::array<AfeChannelConfiguration, 4>& entries, bool force) override
    {
        mDevice.ConfigureAfe(entries, force);
    }
    std::string AdcJesdStatusText() override { return JesdStatusToString(mDevice.GetAdc().GetJesdStatus()); }

private:
    // Borrowed from the device for the length of one WithHardware call.
    KezDeviceInterface& mDevice;
};

class KezDeviceAccess final : public OscilloscopeDeviceAccess
{
public:
    explicit KezDeviceAccess(KezDevice& device) : mDevice(device) {}
    std::optional<KezDeviceConstants> GetDeviceConstants() const override { return mDevice.GetDeviceConstants(); }
    Graph::GraphTime GetOriginTime() const override { return mDevice.GetOriginTime(); }
    KezDeviceSignalOffsets GetSignalOffsets() const override { return mDevice.GetSignalOffsets(); }
    bool IsSimulated() const override { return mDevice.IsSimulated(); }
    void WithHardware(const std::function<void(OscilloscopeHardware&)>& function) override
    {
        mDevice.WithInterface([&](KezDeviceInterface& device) {
            // Lives on the stack inside the lock: a function that keeps the reference it is given
            // would use a dead object afterwards.
            InterfaceHardware hardware(device);
            function(hardware);
        });
    }

private:
    KezDevice& mDevice;
};

}  // namespace

std::shared_ptr<OscilloscopeDeviceAccess> MakeKezDeviceAccess(KezDevice& device)
{
    return std::make_shared<KezDeviceAccess>(device);
}

}  // namespace Zelkor
