/*
 * Exercises bus selection, device listing and the usbfs memory check without needing USB hardware.
 * An environment variable picks the bus, while the sysfs root is an argument, so a test can point
 * the code at a folder of its own. The limit check reads a small file tree that the test builds
 * and rewrites for each case.
 */
#include "usb_device/EmulatedUsbBus.h"
#include "usb_device/LibusbBus.h"
#include "usb_device/UsbfsMemoryLimit.h"
#include "zelkor_base/testing/ScopedEnvironment.h"
#include "zelkor_base/testing/TemporaryFolder.h"

#include "base_device/DeviceErrors.h"
#include "zelkor_base/Utilities.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace Zelkor::Testing {
namespace {

using EnvGuard = ::Zelkor::Testing::ScopedEnvironment;

}  // namespace

TEST(UsbBackend, EnvironmentChoosesTheBus)
{
    {
        EnvGuard env("ZELKOR_USB_BACKEND", "emulated");
        EXPECT_EQ(GetUsbBus(), EmulatedUsbBus::Instance());
        EXPECT_STREQ(GetUsbBus()->BackendName(), "emulated");
    }
    {
        // An unknown name must throw instead of falling back to some bus. This also needs
        // GetUsbBus to look at the variable again, not reuse the choice made in the first block.
        EnvGuard env("ZELKOR_USB_BACKEND", "serial");
        EXPECT_THROW(GetUsbBus(), RecoverableException);
    }
}

// The build machines have no USB devices, and containers often no usbfs at all: either way
// listing must come back empty or as a RecoverableException, never crash.
TEST(UsbBackend, LibusbWithoutDevicesListsNothing)
{
    const auto root = std::filesystem::temp_directory_path() / "zelkor_no_sysfs";
    try
    {
        LibusbBus bus(root.string());
        const auto devices = bus.ListDevices();
        std::printf("libusb listed %zu devices\n", devices.size());
        for (const auto& d : devices)
            EXPECT_FALSE(d.portChain.empty());
        std::unique_ptr<UsbTransport> transport;
        UsbBusDevice absent;
        // An address where no device is expected: Open must answer with a status and leave the
        // transport null.
        absent.busNumber = 250;
        absent.portChain = {9};
        EXPECT_EQ(bus.Open(absent, transport), UsbStatus::NoDevice);
        EXPECT_EQ(transport, nullptr);
    }
    catch (const RecoverableException& e)
    {
        std::printf("libusb refused: %s\n", e.message());
        // A refusal passes only if its text names libusb, so an unrelated recoverable error still
        // fails the test.
        EXPECT_NE(std::string(e.message()).find("libusb"), std::string::npos);
    }
}

TEST(UsbBackend, UsbfsCapWarnsOnlyWhenSetAndTooLow)
{
    const TemporaryFolder root("zelkor-sysfs");
    const auto dir = root / "module/usbcore/parameters";
    std::filesystem::create_directories(dir);
    struct Case
    {
        std::optional<std::string> content;
        // Empty when the file is missing or holds no number; neither case may warn.
        std::optional<uint64_t> read;
        bool warns;
    };
    // The threshold lies between 63, which warns, and 64, which does not. Zero is below it but
    // means no limit to the kernel, so it stays silent.
    const Case cases[] = {
        {std::nullopt, std::nullopt, false},
        {"16\n", 16, true},
        {"0\n", 0, false},
        {"63", 63, true},
        {"64\n", 64, false},
        {"junk", std::nullopt, false},
    };
    for (const Case& c : cases)
    {
        // Clears the previous case's file, so that a case without content really runs with none.
        std::filesystem::remove(dir / "usbfs_memory_mb");
        if (c.content)
            std::ofstream(dir / "usbfs_memory_mb") << *c.content;
        EXPECT_EQ(ReadUsbfsMemoryLimitMb(root.Path().string()), c.read) << c.content.value_or("(none)");
        EXPECT_EQ(CheckUsbfsMemoryLimit(root.Path().string()), c.warns) << c.content.value_or("(none)");
    }
}

TEST(UsbBackend, LocationIsTheSysfsForm)
{
    const auto at = [](uint8_t bus, std::vector<uint8_t> ports) {
        UsbBusDevice d;
        d.busNumber = bus;
        d.portChain = std::move(ports);
        return d.Location();
    };
    EXPECT_EQ(at(1, {2, 3, 4}), "1-2.3.4");
    EXPECT_EQ(at(12, {7}), "12-7");
    // With no ports, a 0 takes the place of the dotted chain.
    EXPECT_EQ(at(2, {}), "2-0");
}

}  // namespace Zelkor::Testing
