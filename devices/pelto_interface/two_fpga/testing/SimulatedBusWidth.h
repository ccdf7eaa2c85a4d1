#pragma once
// Test support (link pelto2fpga_device_testing): the data-bus width a simulated two-FPGA device
// streams on, read from the bytes of its first buffer. Channel 0 alone, digital only, is low
// at sample 0 and high from sample 1 on, so the stream starts with 0x7FFF (16 samples, the
// earliest in the top bit) on a 16-bit bus, and with 0xFFFF, 0x7FFF on a 32-bit bus (a 32-bit
// word goes as its later 16 samples first).

#include "pelto_interface/two_fpga/Pelto2FpgaDevice.h"

#include "Analyzer/SimulationChannelDescriptor.h"
#include "simulation_provider/SimulationProvider.h"
#include "zelkor_base/testing/WaitUntil.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace Zelkor::Testing {

// 16 or 32; 0 when no buffer came or its first units fit neither layout. `digitalRateHz` must
// be one of the device's digital rates.
inline uint32_t SimulatedBusWidth(Pelto2FpgaDevice& device, uint32_t digitalRateHz)
{
    auto provider = std::make_shared<SimulationProvider>();
    SimulationChannelDescriptorGroup group;
    int analyzer = 0;
    uint32_t rate = 0;
    provider->AddSimulationAnalyzer(&analyzer, {[&](uint32_t r) { rate = r; },
                                                [&](uint64_t, uint32_t, SimulationChannelDescriptor** out) {
                                                    if (group.GetCount() == 0)
                                                    {
                                                        Channel channel(0, 0);
                                                        group.Add(channel, rate, BitState::Low)->Advance(1);
                                                        group.GetArray()->Transition();
                                                    }
                                                    *out = group.GetArray();
                                                    return group.GetCount();
                                                }});
    device.SetSimulationProvider(provider);
    // A clock that jumps to whatever time the stream sleeps until.
    auto now = std::make_shared<std::atomic<int64_t>>(1000);
    device.SetPacingClock({[now] { return now->load(); }, [now](int64_t until) { *now = until; }});

    std::mutex mutex;
    std::optional<std::vector<uint8_t>> first;
    auto handle = device.RegisterDataCallback([&](DeviceId, LogicAnalyzerDevice::Buffer buffer) {
        std::lock_guard lock(mutex);
        if (!first)
            first.emplace(buffer.data.get(), buffer.data.get() + buffer.size);
    });
    DeviceSettings settings = device.GetDeviceSettings();
    for (uint32_t i = 0; i < settings.NumChannels(); ++i)
    {
        settings.ChannelConfigByIndex(i).EnableDigital(i == 0);
        settings.ChannelConfigByIndex(i).EnableAnalog(false);
    }
    settings.SetAnalogAdvancedPerformanceOption(SampleRateOption(digitalRateHz));
    device.StartSampling(settings);
    WaitUntil([&] {
        std::lock_guard lock(mutex);
        return first.has_value();
    });
    device.Stop();

    std::lock_guard lock(mutex);
    if (!first || first->size() < 4)
        return 0;
    const auto unit = [&](std::size_t i) { return static_cast<uint16_t>((*first)[2 * i] | (*first)[2 * i + 1] << 8); };
    if (unit(0) == 0x7FFF && unit(1) == 0xFFFF)
        return 16;
    if (unit(0) == 0xFFFF && unit(1) == 0x7FFF)
        return 32;
    return 0;
}

}  // namespace Zelkor::Testing
