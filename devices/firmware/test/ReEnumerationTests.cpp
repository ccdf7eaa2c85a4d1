// The whole path of a controller that starts in its boot loader, as the enumerator sees it:
// found without endpoints, loaded, gone, and found again running its program.
#include "firmware/ControllerPrograms.h"
#include "firmware/FirmwareDownload.h"

#include "firmware/testing/DownloadTestSupport.h"

#include "devices_manager/DeviceTypeFilter.h"
#include "devices_manager/LinuxUsbManager.h"
#include "devices_manager/UsbDeviceIds.h"

#include "zelkor_base/testing/ScopedEnvironment.h"

#include <gtest/gtest.h>

namespace Zelkor::Testing {
namespace {

// One controller type together with the id it shows before its program is loaded.
struct Case
{
    DeviceType type;
    std::size_t bootIdIndex;  // the id the boot loader shows, in the type's id list
};

// GetFirmwareForDeviceType asserts for Kez, so that program is loaded and parsed here instead.
FirmwareImageVariant ProgramOf(DeviceType type)
{
    if (type == DeviceType::Kez)
    {
        const ControllerProgram program = LoadControllerProgram(type);
        FirmwareImageDescriptor image = ParseFirmwareImage(*program.bytes);
        // The sections point into the program's bytes. Without this the vector could be freed with
        // the local program, leaving the returned image with dangling pointers.
        image.storage = program.bytes;
        return image;
    }
    return GetFirmwareForDeviceType(type);
}

}  // namespace

TEST(ReEnumeration, TheEnumeratorSeesTheBootLoaderGoAndTheRunningControllerCome)
{
    ScopedEnvironment backend("ZELKOR_USB_BACKEND", "emulated");
    // With no firmware folder the programs are the generated placeholders, so the test needs no
    // files.
    ScopedEnvironment dir(kFirmwareDirVariable, std::nullopt);
    ScopedEnvironment ignore("ZELKOR_IGNORE_DEVICE", std::nullopt);
    ScopedEnvironment prompt("ZELKOR_PROMPT_FOR_DEVICE", std::nullopt);
    const UsbIdTable ids = UsbIdTable::BuiltIn();

    // The instrument's boot loader shows its own product id; the first-generation analyzer
    // shows the same ids before and after, and only its bus session changes.
    for (const Case c : {Case{DeviceType::Kez, 1}, Case{DeviceType::Pelto, 0}, Case{DeviceType::PeltoQor8, 0}})
    {
        SCOPED_TRACE(EnumToName(c.type));
        // A new bus and manager for each case, so that the counts below start from nothing
        // attached.
        auto bus = std::make_shared<EmulatedUsbBus>();
        LinuxUsbManagerOptions options;
        options.bus = bus;
        options.ids = std::make_shared<UsbIdTable>(ids);
        options.typeFilter = std::make_shared<DeviceTypeFilter>(
            [](const std::string&, const std::string&, std::stop_token) { return true; });
        LinuxUsbManager manager(std::move(options));

        EmulatedBootLoaderConfig config = LoaderConfig();
        config.bootDevice.vendorId = ids.IdsOf(c.type).at(c.bootIdIndex).vendorId;
        config.bootDevice.productId = ids.IdsOf(c.type).at(c.bootIdIndex).productId;
        config.bootDevice.serial = "SN42";
        // The running controller takes the first id of its type. With bootIdIndex 1 the product
        // changes after the download; with 0 both devices show the same ids.
        config.runningDevice.vendorId = ids.IdsOf(c.type).at(0).vendorId;
        config.runningDevice.productId = ids.IdsOf(c.type).at(0).productId;
        config.runningDevice.serial = "SN42";

        const FirmwareImageVariant image = ProgramOf(c.type);
        std::shared_ptr<EmulatedBootLoader> loader;
        // The emulated loader has to speak the protocol of the image kind: binary sections or
        // Intel-HEX records.
        if (const auto* boot = std::get_if<FirmwareImageDescriptor>(&image))
            loader = EmulatedImageBootLoader::Plug(bus, config, *boot);
        else
            loader = EmulatedHexBootLoader::Plug(bus, config, std::get<IHexFirmwareImageDescriptor>(image));

        UsbUpdateResult first = manager.Update();
        ASSERT_EQ(first.added.size(), 1u);
        // Holding this pointer lets the second scan be checked for removing this very object.
        std::shared_ptr<UsbDevice> boot = first.added[0];
        EXPECT_EQ(boot->GetDeviceType(), c.type);
        boot->Init();
        // Says yes for both devices, so the different results of IsFirmwareDownloaded come from
        // the devices and not from this answer.
        const ResponsivenessTest answers = [](UsbDevice&) { return true; };
        ASSERT_FALSE(IsFirmwareDownloaded(*boot, answers));
        DownloadFirmware(*boot, image);
        ASSERT_EQ(loader->State(), EmulatedBootLoaderState::Running) << loader->Rejection();

        // A single scan must report both the loss of the boot device and the arrival of the
        // running one.
        UsbUpdateResult second = manager.Update();
        ASSERT_EQ(second.removed.size(), 1u);
        EXPECT_EQ(second.removed[0], boot);
        ASSERT_EQ(second.added.size(), 1u);
        std::shared_ptr<UsbDevice> running = second.added[0];
        EXPECT_EQ(running->GetDeviceType(), c.type);
        running->Init();
        // The three bulk endpoints that LoaderConfig gives the running device.
        EXPECT_EQ(running->GetEndpoints().size(), 3u);
        EXPECT_TRUE(IsFirmwareDownloaded(*running, answers));

        // Nothing has changed since, so another scan must not add the device again.
        EXPECT_TRUE(manager.Update().added.empty());
    }
}

}  // namespace Zelkor::Testing
