/*
 * Classifies host controller descriptions by searching the lower-cased text for fixed words.
 * ParseHostVendor first asks IsHostController, then runs through its maker rules in order, the
 * last match deciding. Has matches anywhere, even inside a longer word, so new search words should
 * be specific and their place in the order matters.
 */
#include "devices_manager/UsbHostInfo.h"

#include "zelkor_base/Logging.h"

#include <cctype>
#include <fstream>

namespace Zelkor::UsbHostInfo {

namespace {

bool Has(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

}  // namespace

std::string ToLower(std::string_view text)
{
    std::string lower(text);
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower;
}

// The exclusions come first because a hub's description may also contain words such as "host" or
// "universal". The word "hci" covers xHCI, EHCI and OHCI alike.
bool IsHostController(std::string_view description)
{
    const std::string text = ToLower(description);
    if (Has(text, "hub") || Has(text, "total phase"))
        return false;
    for (std::string_view word : {"extensible", "host", "controller", "enhanced", "hci", "universal"})
        if (Has(text, word))
            return true;
    return false;
}

bool ParseHostVendor(std::string_view description, UsbHostControllerVendor& vendor)
{
    using V = UsbHostControllerVendor;
    // Set before the first return, so the caller has a defined vendor even when the result is
    // false.
    vendor = V::UnknownOther;
    const std::string text = ToLower(description);
    if (!IsHostController(text))
        return false;

    // IntelOther stands unless a series rule matches. In "Intel C600/X79 series" the c600 rule
    // picks the 6 series; "9 series" is also found, inside "x79 series", but the c600 test keeps
    // that rule from overwriting the result. "C610/X99 series" contains no c600 and ends as the 9
    // series.
    if (Has(text, "intel"))
    {
        vendor = V::IntelOther;
        if (Has(text, "5 series"))
            vendor = V::Intel5Series;
        if (Has(text, "6 series") || Has(text, "c600"))
            vendor = V::Intel6Series;
        if (Has(text, "intel(r) serie 7") || Has(text, "7 series"))
            vendor = V::Intel7Series;
        if (Has(text, "8 series") || Has(text, "8/c220") || Has(text, "lynx point"))
            vendor = V::Intel8Series;
        // A "9 series" text that also names the C600 family stays a 6 series part unless it
        // names the C610 too.
        if (Has(text, "9 series") && !Has(text, "c600"))
            vendor = V::Intel9Series;
        else if (Has(text, "c610"))
            vendor = V::Intel9Series;
    }
    if (Has(text, "amd"))
        vendor = V::Amd;
    if (Has(text, "via"))
        vendor = V::Via;
    if (Has(text, "asmedia"))
        vendor = V::AsMedia;
    if (Has(text, "renesas") || Has(text, "upd720200") || Has(text, "nec electronics usb 3.0"))
        vendor = V::RenesasNec;
    if (Has(text, "texas"))
        vendor = V::TexasInstruments;
    if (Has(text, "fresco"))
        vendor = V::FrescoLogic;
    if (Has(text, "etron"))
        vendor = V::Etron;
    return true;
}

void TestUsbParser(const std::filesystem::path& file)
{
    std::ifstream in(file);
    if (!in)
    {
        ZLOG_ERROR(Loggers::main, "Cannot read host controller descriptions from {}", file.string());
        return;
    }
    std::string line;
    while (std::getline(in, line))
    {
        // Lines that name no host controller, empty ones included, are logged too, with
        // UnknownOther as vendor.
        UsbHostControllerVendor vendor{};
        const bool isHost = ParseHostVendor(line, vendor);
        ZLOG_INFO(Loggers::main, "is host: {}, vendor: {} line: {}", isHost, VendorToString(vendor), line);
    }
}

}  // namespace Zelkor::UsbHostInfo
