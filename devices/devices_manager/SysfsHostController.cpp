/*
 * Names the controller behind a USB bus number by reading sysfs afresh on each lookup.
 * FindHostController walks up the directories, ReadHex turns attribute files into numbers, and
 * DescribePciUsbController builds the text from which the vendor is then parsed. Unreadable or
 * malformed attributes become empty values, so the walk goes on without them.
 */
#include "devices_manager/SysfsHostController.h"

#include "devices_manager/UsbHostInfo.h"

#include "zelkor_base/Logging.h"

#include <fmt/format.h>

#include <fstream>
#include <system_error>

namespace Zelkor {

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kUsbControllerClass = 0x0C03;  // serial bus controller, USB

std::optional<std::string> ReadLine(const fs::path& file)
{
    std::ifstream in(file);
    std::string line;
    if (!in || !std::getline(in, line))
        return std::nullopt;
    return line;
}

std::optional<uint32_t> ReadHex(const fs::path& file)
{
    const auto line = ReadLine(file);
    if (!line)
        return std::nullopt;
    try
    {
        std::size_t used = 0;
        // Base 16 accepts the "0x" prefix that sysfs writes. Text without digits and values too
        // large for unsigned long both throw types derived from std::logic_error, caught below.
        const unsigned long value = std::stoul(*line, &used, 16);
        // unsigned long may have 64 bits, so the range is checked before narrowing.
        if (value > UINT32_MAX)
            return std::nullopt;
        return static_cast<uint32_t>(value);
    }
    catch (const std::logic_error&)
    {
        return std::nullopt;
    }
}

std::string_view MakerName(uint16_t vendorId)
{
    switch (vendorId)
    {
    case 0x8086: return "Intel";
    case 0x1022:
    case 0x1002: return "AMD";
    case 0x1106: return "VIA";
    case 0x1B21: return "ASMedia";
    case 0x1912:
    case 0x1033: return "Renesas";
    case 0x104C: return "Texas Instruments";
    case 0x1B73: return "Fresco Logic";
    case 0x1B6F: return "Etron";
    default: return {};
    }
}

// The low byte of the class is the programming interface: 0x0c0330 & 0xFF is 0x30, hence xHCI.
std::string_view KindName(uint32_t pciClass)
{
    switch (pciClass & 0xFF)
    {
    case 0x00: return "UHCI";
    case 0x10: return "OHCI";
    case 0x20: return "EHCI";
    case 0x30: return "xHCI";
    case 0x40: return "USB4";
    default: return "other";
    }
}

}  // namespace

std::string DescribePciUsbController(std::optional<uint16_t> vendorId, uint32_t pciClass, std::string_view driver)
{
    std::string maker = vendorId ? std::string(MakerName(*vendorId)) : std::string("unknown maker");
    // An absent id has already become "unknown maker", so an empty name implies that vendorId is
    // set and may be dereferenced.
    if (maker.empty())
        maker = fmt::format("PCI vendor 0x{:04x}", *vendorId);
    return fmt::format("{} {} USB host controller ({})", maker, KindName(pciClass),
                       driver.empty() ? std::string_view("no driver") : driver);
}

std::optional<UsbHostController> FindHostController(const fs::path& sysfsRoot, uint8_t busNumber)
{
    std::error_code error;
    const fs::path root = fs::canonical(sysfsRoot, error);
    if (error)
        return std::nullopt;
    // The usb<B> entry is a symlink; resolving it gives the place in the device tree, where parent
    // directories are parent devices.
    fs::path dir = fs::canonical(root / "bus" / "usb" / "devices" / fmt::format("usb{}", busNumber), error);
    if (error)
        return std::nullopt;

    // The added slash makes this a match on whole path components: with root "/sys", a path under
    // "/sysother" does not pass.
    if (!dir.native().starts_with(root.native() + "/"))
        return std::nullopt;
    // Up from the root hub, never above the sysfs root.
    while (dir.has_relative_path() && dir != root && dir.parent_path() != dir)
    {
        dir = dir.parent_path();
        const auto pciClass = ReadHex(dir / "class");
        // Dropping the low byte lets every interface kind match: 0x0c0330 >> 8 is 0x0c03. A
        // directory without a class file, or a PCI bridge, just moves the walk one level up.
        if (!pciClass || (*pciClass >> 8) != kUsbControllerClass)
            continue;
        std::optional<uint16_t> vendorId;
        if (const auto id = ReadHex(dir / "vendor"); id && *id <= 0xFFFF)
            vendorId = static_cast<uint16_t>(*id);
        // Without a driver link, error is set and the empty name is printed as "no driver".
        const fs::path driverLink = fs::read_symlink(dir / "driver", error);
        const std::string driver = error ? std::string() : driverLink.filename().string();

        UsbHostController controller;
        controller.name = DescribePciUsbController(vendorId, *pciClass, driver);
        // The nearest matching controller decides: if its description can't be classified, the
        // walk ends without an answer.
        if (!UsbHostInfo::ParseHostVendor(controller.name, controller.vendor))
            return std::nullopt;
        return controller;
    }
    return std::nullopt;
}

HostControllerLookup SysfsHostControllerLookup(fs::path sysfsRoot)
{
    return [root = std::move(sysfsRoot)](const UsbBusDevice& device) {
        return FindHostController(root, device.busNumber);
    };
}

}  // namespace Zelkor
