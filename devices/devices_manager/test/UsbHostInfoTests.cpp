/*
 * Checks two ways of finding out which USB host controller is in use: UsbHostInfo judges a
 * description text, and the sysfs lookup reads the PCI device above a bus's root hub. Both report
 * the maker as a UsbHostControllerVendor, and the sysfs lookup adds a readable name. FakeSysfs
 * builds the directories, files and links that the lookup walks through. One test passes the
 * lookup on to an emulated device and follows the result into the log and GetHostControllerName.
 */
#include "devices_manager/SysfsHostController.h"
#include "devices_manager/UsbHostInfo.h"

#include "devices_manager/testing/ManagerTestSupport.h"

#include "usb_device/testing/EmulatedFixture.h"

#include "zelkor_base/testing/TemporaryFolder.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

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
    // The outcome depends on the order of the rules as much as on the words: text with both C600
    // and "9 Series" counts as 6 Series, but C610 added to it makes it 9 Series. The word "hub"
    // rules a text out even if "Host Controller" stands in it. A rejected text reports
    // UnknownOther although it names Intel.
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
        // The variable starts with a real vendor so that a parser which leaves its output
        // untouched is noticed, above all where the text is rejected and UnknownOther is expected.
        V vendor = V::Etron;
        EXPECT_EQ(UsbHostInfo::ParseHostVendor(c.description, vendor), c.isHost) << c.description;
        EXPECT_EQ(UsbHostInfo::IsHostController(c.description), c.isHost) << c.description;
        EXPECT_EQ(vendor, c.vendor) << c.description;
    }
    // Only ASCII letters change: the bytes of the umlaut must pass through unaltered.
    EXPECT_EQ(UsbHostInfo::ToLower("AbC 7/Ü"), "abc 7/Ü");
}

// Each line's verdict is logged with the vendor's display text, the text that also names the
// controller when a device opens and in a failed stream's summary.
TEST(UsbHostInfo, TestUsbParserLogsEveryLineWithTheVendorsText)
{
    // The second text is the start of the expected log line, up to the word "line". Besides the
    // verdict it fixes the display text of the vendors, so renaming one, such as "Renesas/NEC",
    // breaks this test.
    const std::vector<std::pair<const char*, const char*>> lines = {
        {"Intel(R) USB 3.1 eXtensible Host Controller", "is host: true, vendor: Intel (other)"},
        {"Intel(R) 5 Series/3400 Series Chipset Family USB Enhanced Host Controller",
         "is host: true, vendor: Intel 5 Series"},
        {"Intel(R) 6 Series/C200 Series Chipset Family USB Enhanced Host Controller",
         "is host: true, vendor: Intel 6 Series"},
        {"Intel(R) 7 Series/C216 Chipset Family USB Enhanced Host Controller", "is host: true, vendor: Intel 7 Series"},
        {"Intel(R) 8 Series USB xHCI Host Controller", "is host: true, vendor: Intel 8 Series"},
        {"Intel 9 Series Chipset Family USB xHCI Host Controller", "is host: true, vendor: Intel 9 Series"},
        {"AMD USB 3.10 eXtensible Host Controller", "is host: true, vendor: AMD"},
        {"VIA USB eXtensible Host Controller", "is host: true, vendor: VIA"},
        {"ASMedia USB3.1 eXtensible Host Controller", "is host: true, vendor: ASMedia"},
        {"Renesas USB 3.0 eXtensible Host Controller", "is host: true, vendor: Renesas/NEC"},
        {"Texas Instruments USB 3.0 xHCI Host Controller", "is host: true, vendor: Texas Instruments"},
        {"Fresco Logic xHCI (USB3) Controller", "is host: true, vendor: Fresco Logic"},
        {"Etron USB 3.0 Extensible Host Controller", "is host: true, vendor: Etron"},
        {"Generic xHCI", "is host: true, vendor: Unknown/Other"},
        {"USB Root Hub", "is host: false, vendor: Unknown/Other"},
    };
    TemporaryFolder folder("zelkor-hostinfo");
    std::string text;
    for (const auto& [line, verdict] : lines)
        text += std::string(line) + "\n";
    folder.Write("controllers.txt", std::vector<uint8_t>(text.begin(), text.end()));
    Testing::LogCapture log;
    UsbHostInfo::TestUsbParser(folder.Path() / "controllers.txt");
    // The expected line joins the verdict and the original description, for example "is host:
    // true, vendor: AMD line: AMD USB 3.10 eXtensible Host Controller". A count of one also
    // catches a line that is reported twice.
    for (const auto& [line, verdict] : lines)
        EXPECT_EQ(log.Count(fmt::format("{} line: {}", verdict, line)), 1u) << line;
}

// A sysfs tree in a temporary directory: PCI controllers with root hubs below them.
class FakeSysfs
{
public:
    // These two folders hold the links to root hubs and the drivers. They exist from the start, so
    // a lookup in a tree without controllers meets empty folders, not missing ones.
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
        // A null argument leaves the file out altogether, which is how the tests produce a
        // controller with no vendor or class to read.
        if (vendor)
            std::ofstream(controller / "vendor") << vendor << "\n";
        if (pciClass)
            std::ofstream(controller / "class") << pciClass << "\n";
        if (driver)
        {
            fs::create_directories(mRoot / "bus/pci/drivers" / driver);
            // The link is relative to the folder that holds it, as in the real sysfs. Its target
            // must be created first, and the target's last path component is the driver name that
            // appears in the controller's description.
            fs::create_directory_symlink(fs::relative(mRoot / "bus/pci/drivers" / driver, controller),
                                         controller / "driver");
        }
        // An empty `between` puts the hub directly below the controller; "sub/deeper" puts two
        // folders in the way that the walk has to climb through.
        const fs::path hub = controller / between / ("usb" + std::to_string(bus));
        fs::create_directories(hub);
        std::ofstream(hub / "class") << "0x090000\n";  // a hub device has no PCI class of its own, but be sure
        // The walk starts from this link, named after the bus number alone, and the folders above
        // its target lead to the controller. Bus numbers must differ within one tree, since
        // creating a second link of the same name throws.
        fs::create_directory_symlink(fs::relative(hub, mRoot / "bus/usb/devices"),
                                     mRoot / "bus/usb/devices" / ("usb" + std::to_string(bus)));
    }

private:
    // The folder is declared before mRoot because members are initialised in that order and mRoot
    // takes its path from it.
    TemporaryFolder mFolder{"zelkor-sysfs"};
    const fs::path mRoot = mFolder.Path();
};

TEST(SysfsHostController, WalksFromTheRootHubToThePciController)
{
    FakeSysfs sysfs;
    // The last two digits of the class select the interface in the name: 30 gives xHCI, 20 EHCI,
    // 10 OHCI and 00 UHCI. Bus 2 sits behind a bridge, so its controller is the nearer
    // 0000:03:00.0. Bus 3 has folders in between, bus 4 an unlisted vendor and no driver, and bus
    // 5 no vendor file.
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
        // Without the conversion to int, the uint8_t bus number would be printed as a character.
        ASSERT_TRUE(found.has_value()) << int(c.bus);
        EXPECT_EQ(found->vendor, c.vendor) << int(c.bus);
        EXPECT_EQ(found->name, c.name);
    }
}

// What a user reads when a device opens: the maker's display text and the controller's
// description, from the PCI controller above the device's bus.
TEST(SysfsHostController, AnOpenedDeviceNamesItsControllerInTheLog)
{
    struct Case
    {
        const char* pciVendor;
        const char* maker;
        const char* name;
    };
    // The maker and the name are worded separately: 0x1912 and 0x1033 both show "Renesas/NEC" as
    // maker but "Renesas" in the name. The vendor id says nothing about a chipset series, so
    // 0x8086 comes out as "Intel (other)". An unlisted id is shown as a number, so the user still
    // has something to look up.
    const std::vector<Case> cases = {
        {"0x8086", "Intel (other)", "Intel xHCI USB host controller (xhci_hcd)"},
        {"0x1022", "AMD", "AMD xHCI USB host controller (xhci_hcd)"},
        {"0x1002", "AMD", "AMD xHCI USB host controller (xhci_hcd)"},
        {"0x1106", "VIA", "VIA xHCI USB host controller (xhci_hcd)"},
        {"0x1b21", "ASMedia", "ASMedia xHCI USB host controller (xhci_hcd)"},
        {"0x1912", "Renesas/NEC", "Renesas xHCI USB host controller (xhci_hcd)"},
        {"0x1033", "Renesas/NEC", "Renesas xHCI USB host controller (xhci_hcd)"},
        {"0x104c", "Texas Instruments", "Texas Instruments xHCI USB host controller (xhci_hcd)"},
        {"0x1b73", "Fresco Logic", "Fresco Logic xHCI USB host controller (xhci_hcd)"},
        {"0x1b6f", "Etron", "Etron xHCI USB host controller (xhci_hcd)"},
        {"0xabcd", "Unknown/Other", "PCI vendor 0xabcd xHCI USB host controller (xhci_hcd)"},
    };
    FakeSysfs sysfs;
    // Index i gets slot and bus i + 1, with the slot in hexadecimal: the tenth case lies at
    // 0000:00:0a.0 and serves bus 10. Bus numbers thus run from 1 to 11.
    for (std::size_t i = 0; i < cases.size(); ++i)
        sysfs.AddController(fmt::format("pci0000:00/0000:00:{:02x}.0", i + 1), static_cast<int>(i + 1),
                            cases[i].pciVendor, "0x0c0330", "xhci_hcd");
    for (std::size_t i = 0; i < cases.size(); ++i)
    {
        SCOPED_TRACE(cases[i].pciVendor);
        EmulatedDeviceConfig config = InstrumentConfig();
        // The bus number alone ties the emulated device to its controller in the fake tree.
        config.busNumber = static_cast<uint8_t>(i + 1);
        EmulatedFixture f(config, DeviceType::Kez, SysfsHostControllerLookup(sysfs.Root()));
        // The capture has to exist before Init, or the line could be logged before anything
        // records it. Waiting for the count allows for a line that arrives after Init has
        // returned.
        Testing::LogCapture log;
        f.device->Init();
        EXPECT_TRUE(
            log.WaitForCount(fmt::format("Usb Host type in use: {}. Full name: {}", cases[i].maker, cases[i].name), 1));
        EXPECT_EQ(f.device->GetHostControllerName(), cases[i].name);
    }
    // Without a controller the device says so.
    EmulatedDeviceConfig config = InstrumentConfig();
    // Bus 99 lies outside the buses added above, so the lookup finds no root hub. Init still
    // completes and the name falls back to "Unknown".
    config.busNumber = 99;
    EmulatedFixture f(config, DeviceType::Kez, SysfsHostControllerLookup(sysfs.Root()));
    Testing::LogCapture log;
    f.device->Init();
    EXPECT_TRUE(log.WaitForCount("Unable to identify USB host controller in use.", 1));
    EXPECT_EQ(f.device->GetHostControllerName(), "Unknown");
}

TEST(SysfsHostController, NoControllerGivesNothing)
{
    FakeSysfs sysfs;
    // A root hub under a platform device (no PCI class anywhere above it) and one under a
    // PCI device of another class.
    sysfs.AddController("platform/xhci-hcd.0", 1, nullptr, nullptr, "xhci-hcd");
    // The class 0x030000 is not that of a USB controller, so the vendor and driver beside it must
    // not be taken as an answer.
    sysfs.AddController("pci0000:00/0000:00:02.0", 2, "0x8086", "0x030000", "i915");
    // Bus 9 has no link in the tree at all, a third way to find nothing besides the two
    // controllers above.
    for (uint8_t bus : {1, 2, 9})
        EXPECT_EQ(FindHostController(sysfs.Root(), bus), std::nullopt) << int(bus);
    // A root folder that does not exist gives an empty result too, not a filesystem exception.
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
