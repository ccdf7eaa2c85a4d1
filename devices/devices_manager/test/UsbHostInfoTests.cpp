#include "devices_manager/SysfsHostController.h"
#include "devices_manager/UsbHostInfo.h"

#include "devices_manager/testing/ManagerTestSupport.h"

#include "zelkor_base/testing/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>

namespace Zelkor::Testing {
namespace {

namespace fs = std::filesystem;
using V = UsbHostControllerVendor;

TEST(UsbHostInfo, ClassifiesDescriptions)
{
    struct Case
    {
        const char* description;
        bool isHost;
        V vendor;
    };
    const std::vector<Case> cases = {
        {"Intel(R) 8 Series/C220 Series USB EHCI #1 - 8C26", true, V::Intel8Series},
        {"Intel(R) 8 Series USB xHCI Host Controller", true, V::Intel8Series},
        {"Intel(R) C600/X79 series chipset USB2 Enhanced Host Controller #1 - 1D2D 9 Series", true, V::Intel6Series},
        {"Intel 9 Series Chipset Family USB xHCI Host Controller", true, V::Intel9Series},
        {"Intel C600 9 Series C610 xHCI", true, V::Intel9Series},
        {"Intel(R) C610 USB Enhanced Host Controller", true, V::Intel9Series},
        {"Intel(R) 5 Series/3400 Series Chipset Family USB Enhanced Host Controller", true, V::Intel5Series},
        {"Intel(R) 6 Series/C200 Series Chipset Family USB Enhanced Host Controller", true, V::Intel6Series},
        {"Intel(R) 7 Series/C216 Chipset Family USB Enhanced Host Controller", true, V::Intel7Series},
        {"Intel(R) serie 7 USB host", true, V::Intel7Series},
        {"Intel(R) Lynx Point USB Host", true, V::Intel8Series},
        {"Intel(R) USB 3.1 eXtensible Host Controller", true, V::IntelOther},
        {"AMD USB 3.10 eXtensible Host Controller", true, V::Amd},
        {"VIA USB eXtensible Host Controller", true, V::Via},
        {"ASMedia USB3.1 eXtensible Host Controller", true, V::AsMedia},
        {"Renesas USB 3.0 eXtensible Host Controller", true, V::RenesasNec},
        {"uPD720200 USB 3.0 Host", true, V::RenesasNec},
        {"NEC Electronics USB 3.0 Host Controller", true, V::RenesasNec},
        {"Texas Instruments USB 3.0 xHCI Host Controller", true, V::TexasInstruments},
        {"Fresco Logic xHCI (USB3) Controller", true, V::FrescoLogic},
        {"Etron USB 3.0 Extensible Host Controller", true, V::Etron},
        {"Intel AMD host", true, V::Amd},  // a later rule overwrites an earlier one
        {"Generic xHCI", true, V::UnknownOther},
        {"Some Universal Serial Bus thing", true, V::UnknownOther},
        {"USB Root Hub (USB 3.0)", false, V::UnknownOther},
        {"Intel eXtensible Host Controller hub", false, V::UnknownOther},
        {"Total Phase Beagle host controller", false, V::UnknownOther},
        {"USB Composite Device", false, V::UnknownOther},
        {"", false, V::UnknownOther},
    };
    for (const Case& c : cases)
    {
        V vendor = V::Etron;
        EXPECT_EQ(UsbHostInfo::ParseHostVendor(c.description, vendor), c.isHost) << c.description;
        EXPECT_EQ(UsbHostInfo::IsHostController(c.description), c.isHost) << c.description;
        EXPECT_EQ(vendor, c.vendor) << c.description;
    }
    EXPECT_EQ(UsbHostInfo::ToLower("AbC 7/Ü"), "abc 7/Ü");
}

TEST(UsbHostInfo, TestUsbParserLogsEveryLine)
{
    std::string pattern = (fs::temp_directory_path() / "zelkor-hostinfo-XXXXXX").string();
    char* name = pattern.data();
    const int fd = ::mkstemp(name);
    ASSERT_GE(fd, 0);
    ::close(fd);
    {
        std::ofstream(name) << "Etron USB 3.0 Extensible Host Controller\nUSB Root Hub\n";
    }
    Testing::LogCapture log;
    UsbHostInfo::TestUsbParser(name);
    fs::remove(name);
    EXPECT_EQ(log.Count("is host: true, vendor: Etron line: Etron USB 3.0 Extensible Host Controller"), 1u);
    EXPECT_EQ(log.Count("is host: false, vendor: Unknown/Other line: USB Root Hub"), 1u);
}

// A sysfs tree in a temporary directory: PCI controllers with root hubs below them.
class FakeSysfs
{
public:
    FakeSysfs()
    {
        fs::create_directories(mRoot / "bus/usb/devices");
        fs::create_directories(mRoot / "bus/pci/drivers");
    }
    const fs::path& Root() const { return mRoot; }

    // A controller at devices/<pciPath>, with its files where given, and the root hub of bus
    // `bus` below it (through `between`, e.g. a bridge's sub-folder).
    void AddController(const std::string& pciPath, int bus, const char* vendor, const char* pciClass,
                       const char* driver, const std::string& between = "")
    {
        const fs::path controller = mRoot / "devices" / pciPath;
        fs::create_directories(controller);
        if (vendor)
            std::ofstream(controller / "vendor") << vendor << "\n";
        if (pciClass)
            std::ofstream(controller / "class") << pciClass << "\n";
        if (driver)
        {
            fs::create_directories(mRoot / "bus/pci/drivers" / driver);
            fs::create_directory_symlink(fs::relative(mRoot / "bus/pci/drivers" / driver, controller),
                                         controller / "driver");
        }
        const fs::path hub = controller / between / ("usb" + std::to_string(bus));
        fs::create_directories(hub);
        std::ofstream(hub / "class") << "0x090000\n";  // a hub device has no PCI class of its own, but be sure
        fs::create_directory_symlink(fs::relative(hub, mRoot / "bus/usb/devices"),
                                     mRoot / "bus/usb/devices" / ("usb" + std::to_string(bus)));
    }

private:
    TemporaryFolder mFolder{"zelkor-sysfs"};
    const fs::path mRoot = mFolder.Path();
};

TEST(SysfsHostController, WalksFromTheRootHubToThePciController)
{
    FakeSysfs sysfs;
    sysfs.AddController("pci0000:00/0000:00:14.0", 1, "0x8086", "0x0c0330", "xhci_hcd");
    sysfs.AddController("pci0000:00/0000:00:1c.0/0000:03:00.0", 2, "0x1b6f", "0x0c0330", "xhci_hcd");
    sysfs.AddController("pci0000:00/0000:00:1d.0", 3, "0x1b21", "0x0c0320", "ehci-pci", "sub/deeper");
    sysfs.AddController("pci0000:00/0000:00:1e.0", 4, "0xabcd", "0x0c0310", nullptr);
    sysfs.AddController("pci0000:00/0000:00:1f.0", 5, nullptr, "0x0c0300", "uhci_hcd");
    struct Case
    {
        uint8_t bus;
        V vendor;
        const char* name;
    };
    const std::vector<Case> cases = {
        {1, V::IntelOther, "Intel xHCI USB host controller (xhci_hcd)"},
        {2, V::Etron, "Etron xHCI USB host controller (xhci_hcd)"},
        {3, V::AsMedia, "ASMedia EHCI USB host controller (ehci-pci)"},
        {4, V::UnknownOther, "PCI vendor 0xabcd OHCI USB host controller (no driver)"},
        {5, V::UnknownOther, "unknown maker UHCI USB host controller (uhci_hcd)"},
    };
    for (const Case& c : cases)
    {
        UsbBusDevice device;
        device.busNumber = c.bus;
        device.portChain = {1, 2};
        const auto found = SysfsHostControllerLookup(sysfs.Root())(device);
        ASSERT_TRUE(found.has_value()) << int(c.bus);
        EXPECT_EQ(found->vendor, c.vendor) << int(c.bus);
        EXPECT_EQ(found->name, c.name);
    }
}

TEST(SysfsHostController, NoControllerGivesNothing)
{
    FakeSysfs sysfs;
    // A root hub under a platform device (no PCI class anywhere above it) and one under a
    // PCI device of another class.
    sysfs.AddController("platform/xhci-hcd.0", 1, nullptr, nullptr, "xhci-hcd");
    sysfs.AddController("pci0000:00/0000:00:02.0", 2, "0x8086", "0x030000", "i915");
    for (uint8_t bus : {1, 2, 9})
        EXPECT_EQ(FindHostController(sysfs.Root(), bus), std::nullopt) << int(bus);
    EXPECT_EQ(FindHostController(sysfs.Root() / "missing", 1), std::nullopt);
}

TEST(SysfsHostController, UnreadableFilesAreSkipped)
{
    FakeSysfs sysfs;
    // The controller's class file holds no number: the walk goes on above it and finds none.
    sysfs.AddController("pci0000:00/0000:00:14.0", 1, "0x8086", "garbage", "xhci_hcd");
    EXPECT_EQ(FindHostController(sysfs.Root(), 1), std::nullopt);
}

}  // namespace
}  // namespace Zelkor::Testing
