/*
 * Picks, by the family in a device's model row, the code that brings up a USB device or builds a
 * simulated one. Legacy models go through a table that pairs each type with two function pointers,
 * filled from templates that select the constructor each class offers. Kez goes to the factory
 * found in the injector, looked up afresh at each call. Nothing is remembered between calls: a
 * device that had to be loaded first comes back as a new UsbDevice and takes the same path again.
 */
#include "devices_manager/ConnectionHandlers.h"

#include "pelto_interface/LogicAnalyzerDevice.h"
#include "pelto_interface/dovik/PeltoDovikDevice.h"
#include "pelto_interface/pelto/PeltoDevice.h"
#include "pelto_interface/pelto16/Pelto16Device.h"
#include "pelto_interface/qorvan/PeltoQorvanDevice.h"
#include "pelto_interface/rulan/PeltoRulanDevice.h"

#include "base_device/DeviceErrors.h"
#include "base_device/DeviceModels.h"
#include "firmware/FirmwareDownload.h"
#include "zelkor_base/Logging.h"

#include <fmt/format.h>

#include <stdexcept>
#include <type_traits>

namespace Zelkor {

namespace {

// Null when no registered service is a KezDeviceFactory; both callers test for that and raise
// their own error.
std::shared_ptr<KezDeviceFactory> KezFactory(const DependencyInjector& injector)
{
    return injector.FindService<KezDeviceFactory>(
        [](const ServicePtr& s) { return std::dynamic_pointer_cast<KezDeviceFactory>(s); });
}

// A legacy model from a connected device: the two-FPGA models also take the injector, the
// 16-channel Qorvan also the manager's upper-channels option.
template <class Model>
std::shared_ptr<LogicAnalyzerDevice> MakeConnected(const DependencyInjector& injector, std::shared_ptr<UsbDevice> usb,
                                                   bool upperChannelsOption)
{
    // The widest constructor is tried first: a class whose bool had a default value would also
    // pass the two-argument test and silently lose the option.
    if constexpr (std::is_constructible_v<Model, DependencyInjector, std::shared_ptr<UsbDevice>, bool>)
        return std::make_shared<Model>(injector, std::move(usb), upperChannelsOption);
    else if constexpr (std::is_constructible_v<Model, DependencyInjector, std::shared_ptr<UsbDevice>>)
        return std::make_shared<Model>(injector, std::move(usb));
    else
        return std::make_shared<Model>(std::move(usb));
}

template <class Model>
std::shared_ptr<LogicAnalyzerDevice> MakeSimulated(const DependencyInjector& injector, DeviceId id)
{
    // A class that can take the injector gets it; the others are built from the id alone.
    if constexpr (std::is_constructible_v<Model, DependencyInjector, DeviceId>)
        return std::make_shared<Model>(injector, id);
    else
        return std::make_shared<Model>(id);
}

// The class of each legacy model (the row of DeviceModels with the family LegacyLogicAnalyzer).
struct LegacyModelMaker
{
    DeviceType type;
    // Model does not occur in the signature of either template, so the pointer type taken from
    // PeltoDevice fits every instantiation.
    decltype(&MakeConnected<PeltoDevice>) connected;
    decltype(&MakeSimulated<PeltoDevice>) simulated;
};

// Takes both pointers from one class, so an entry cannot pair the connected form of one model with
// the simulated form of another.
template <class Model>
constexpr LegacyModelMaker Maker(DeviceType type)
{
    return {type, &MakeConnected<Model>, &MakeSimulated<Model>};
}

// A legacy type without an entry here is refused even if DeviceModels has its row.
constexpr LegacyModelMaker kLegacyModels[] = {
    Maker<PeltoDevice>(DeviceType::Pelto),
    Maker<Pelto16Device>(DeviceType::Pelto16),
    Maker<PeltoDovikDevice>(DeviceType::Pelto4),
    Maker<PeltoRulanDevice>(DeviceType::Pelto8),
    Maker<PeltoQorvan8Device>(DeviceType::PeltoQor8),
    Maker<PeltoQorvan16Device>(DeviceType::PeltoQor16),
};

const LegacyModelMaker* FindLegacyModel(DeviceType type)
{
    for (const LegacyModelMaker& maker : kLegacyModels)
        if (maker.type == type)
            return &maker;
    return nullptr;
}

// FamilyOf gives no value for an unknown type, and an empty optional compares unequal, so such a
// type is not Kez.
bool IsKez(DeviceType type) { return FamilyOf(type) == DeviceFamily::Kez; }

}  // namespace

ConnectionResult HandleUsbDeviceConnection(DependencyInjector injector, std::shared_ptr<UsbDevice> usb,
                                           bool upperChannelsOption)
{
    const DeviceModel* model = FindDeviceModel(usb->GetDeviceType());
    if (!model)
        throw std::invalid_argument("invalid device type");
    switch (model->family)
    {
    case DeviceFamily::LegacyLogicAnalyzer:
        return HandleUsbDeviceConnectionForPeltoDevice(std::move(injector), std::move(usb), upperChannelsOption);
    case DeviceFamily::Kez:
        if (const auto factory = KezFactory(injector))
            return factory->HandleUsbDeviceConnection(injector, std::move(usb));
        // DevicesManager catches a DeviceError for each device and goes on scanning, whereas the
        // std::invalid_argument used for unknown types ends its connection thread.
        throw DeviceError("No connection handler for KEZ devices is registered");
    }
    throw std::invalid_argument("invalid device type");
}

ConnectionResult HandleUsbDeviceConnectionForPeltoDevice(DependencyInjector injector, std::shared_ptr<UsbDevice> usb,
                                                         bool upperChannelsOption)
{
    if (IsFirmwareDownloaded(*usb, &LogicAnalyzerDevice::IsDeviceResponsive))
    {
        const LegacyModelMaker* maker = FindLegacyModel(usb->GetDeviceType());
        if (!maker)
            throw std::invalid_argument("invalid device type");
        return DeviceConnected{maker->connected(injector, usb, upperChannelsOption)};
    }
    ZLOG_INFO(Loggers::usb, "Downloading firmware");
    // The given UsbDevice is of no further use after this; the caller should wait for the device
    // to appear again.
    DownloadFirmware(injector, *usb);
    return DeviceReenumerationExpected{};
}

std::shared_ptr<GenericDevice> CreateSimulatedDevice(DependencyInjector injector, DeviceId id)
{
    if (IsKez(id.type))
    {
        if (const auto factory = KezFactory(injector))
            return factory->CreateSimulatedDevice(injector, id);
        throw std::runtime_error("No KEZ device factory is registered");
    }
    if (const LegacyModelMaker* maker = FindLegacyModel(id.type))
        return maker->simulated(injector, id);
    throw std::runtime_error("Unknown device type");
}

}  // namespace Zelkor
