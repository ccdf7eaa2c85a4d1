#include "devices_manager/ConnectionHandlers.h"

#include "pelto_interface/LogicAnalyzerDevice.h"
#include "pelto_interface/dovik/PeltoDovikDevice.h"
#include "pelto_interface/pelto/PeltoDevice.h"
#include "pelto_interface/pelto16/Pelto16Device.h"
#include "pelto_interface/qorvan/PeltoQorvanDevice.h"
#include "pelto_interface/rulan/PeltoRulanDevice.h"

#include "base_device/DeviceErrors.h"
#include "firmware/FirmwareDownload.h"
#include "zelkor_base/Logging.h"

#include <fmt/format.h>

#include <stdexcept>

namespace Zelkor {

namespace {

std::shared_ptr<KezDeviceFactory> KezFactory(const DependencyInjector& injector)
{
    return injector.FindService<KezDeviceFactory>(
        [](const ServicePtr& s) { return std::dynamic_pointer_cast<KezDeviceFactory>(s); });
}

}  // namespace

ConnectionResult HandleUsbDeviceConnection(DependencyInjector injector, std::shared_ptr<UsbDevice> usb,
                                           bool upperChannelsOption)
{
    switch (usb->GetDeviceType())
    {
    case DeviceType::Pelto:
    case DeviceType::Pelto16:
    case DeviceType::Pelto4:
    case DeviceType::Pelto8:
    case DeviceType::PeltoQor8:
    case DeviceType::PeltoQor16:
        return HandleUsbDeviceConnectionForPeltoDevice(std::move(injector), std::move(usb), upperChannelsOption);
    case DeviceType::Kez:
        if (const auto factory = KezFactory(injector))
            return factory->HandleUsbDeviceConnection(injector, std::move(usb));
        throw DeviceError("No connection handler for KEZ devices is registered");
    default: throw std::invalid_argument("invalid device type");
    }
}

ConnectionResult HandleUsbDeviceConnectionForPeltoDevice(DependencyInjector injector, std::shared_ptr<UsbDevice> usb,
                                                         bool upperChannelsOption)
{
    if (IsFirmwareDownloaded(*usb, &LogicAnalyzerDevice::IsDeviceResponsive))
    {
        switch (usb->GetDeviceType())
        {
        case DeviceType::Pelto: return DeviceConnected{std::make_shared<PeltoDevice>(usb)};
        case DeviceType::Pelto16: return DeviceConnected{std::make_shared<Pelto16Device>(usb)};
        case DeviceType::Pelto4: return DeviceConnected{std::make_shared<PeltoDovikDevice>(usb)};
        case DeviceType::Pelto8: return DeviceConnected{std::make_shared<PeltoRulanDevice>(injector, usb)};
        case DeviceType::PeltoQor8: return DeviceConnected{std::make_shared<PeltoQorvan8Device>(injector, usb)};
        case DeviceType::PeltoQor16:
            return DeviceConnected{std::make_shared<PeltoQorvan16Device>(injector, usb, upperChannelsOption)};
        default: throw std::invalid_argument("invalid device type");
        }
    }
    ZLOG_INFO(Loggers::usb, "Downloading firmware");
    DownloadFirmware(injector, *usb);
    return DeviceReenumerationExpected{};
}

std::shared_ptr<GenericDevice> CreateSimulatedDevice(DependencyInjector injector, DeviceId id)
{
    switch (id.type)
    {
    case DeviceType::Pelto: return std::make_shared<PeltoDevice>(id);
    case DeviceType::Pelto16: return std::make_shared<Pelto16Device>(id);
    case DeviceType::Pelto4: return std::make_shared<PeltoDovikDevice>(id);
    case DeviceType::Pelto8: return std::make_shared<PeltoRulanDevice>(injector, id);
    case DeviceType::PeltoQor8: return std::make_shared<PeltoQorvan8Device>(injector, id);
    case DeviceType::PeltoQor16: return std::make_shared<PeltoQorvan16Device>(injector, id);
    case DeviceType::Kez:
        if (const auto factory = KezFactory(injector))
            return factory->CreateSimulatedDevice(injector, id);
        throw std::runtime_error("No KEZ device factory is registered");
    default: throw std::runtime_error("Unknown device type");
    }
}

}  // namespace Zelkor
