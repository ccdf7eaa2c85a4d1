// The first legacy model's data stream as its controller sends it: the device id read at
// start-up, then, for a capture at a rate the model offers, transfers of any length up to
// the transfer size, which the model contracts (below 200 kHz it keeps every divider-th
// byte) before handing them on. The bytes and lengths are the device's; nothing may end the
// process, and every buffer handed on holds the received bytes the contraction keeps.
//
// Input: the device id's answer (a control byte and 8 bytes), one byte picking the rate,
// then the transfers, each a 2-byte length and its bytes.
#include "pelto_interface/pelto/PeltoDevice.h"
#include "pelto_interface/testing/FuzzUsbDevice.h"

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace Zelkor;
    Fuzz::Input input(data, size);
    auto usb = std::make_shared<Fuzz::FuzzUsbDevice>(DeviceType::Pelto, input, true);
    std::unique_ptr<PeltoDevice> device;
    try
    {
        device = std::make_unique<PeltoDevice>(usb);
    }
    catch (const RecoverableException&)
    {
        return 0;  // no device id: the device is not opened
    }
    DeviceSettings settings = device->GetDeviceSettings();
    std::vector<SampleRateOption> options;
    settings.GetDigitalOnlyPerforamnceOptions(options);
    settings.SetDigitalOnlyPerformanceOption(options[input.Byte() % options.size()]);

    std::vector<std::vector<std::uint8_t>> handedOn;
    const auto registration = device->RegisterDataCallback([&](DeviceId, LogicAnalyzerDevice::Buffer buffer) {
        handedOn.emplace_back(buffer.data.get(), buffer.data.get() + buffer.size);
    });
    try
    {
        device->StartSampling(settings);
    }
    catch (const RecoverableException&)
    {
    }
    device->Stop();
    const uint32_t divider = device->GetLowSpeedDivider();
    if (handedOn.size() != usb->mDelivered.size())
        __builtin_trap();
    for (std::size_t i = 0; i < handedOn.size(); ++i)
    {
        const auto& received = usb->mDelivered[i];
        if (handedOn[i].size() != received.size() / divider)
            __builtin_trap();
        for (std::size_t k = 0; k < handedOn[i].size(); ++k)
            if (handedOn[i][k] != received[k * divider])
                __builtin_trap();
    }
    return 0;
}
