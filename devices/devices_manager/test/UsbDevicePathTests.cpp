/*
 * Checks the text path that identifies a USB device, the functions that read it back, and the
 * environment filters that judge devices by it. MakeDevicePath joins ids, serial, location and
 * port with '#' and '&'; ExtractSerialNumberFromDevicePath and GetPortFromDevicePath search for
 * those separators from the end. The serial and port filters build on these two readers, so a
 * change to the path format affects the readers and the filters together. The filters see a
 * variable's value at the time of the call, which lets a test change it between calls.
 */
#include "devices_manager/UsbDeviceIds.h"
#include "devices_manager/UsbDevicePath.h"

#include "devices_manager/testing/ManagerTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace Zelkor::Testing {
namespace {

// Builds a device with fixed ids, which appear in paths as vid_5a4b&pid_0c00. The last entry of
// the port chain becomes the port, so bus 2 with ports {1, 4} gives location 2-1.4 and port 4.
UsbBusDevice Device(uint8_t bus, std::vector<uint8_t> ports, std::string serial)
{
    UsbBusDevice d;
    d.busNumber = bus;
    d.portChain = std::move(ports);
    d.vendorId = 0x5A4B;
    d.productId = 0x0C00;
    d.serial = std::move(serial);
    return d;
}

TEST(UsbDevicePath, CarriesIdsSerialLocationAndPort)
{
    EXPECT_EQ(MakeDevicePath(Device(2, {1, 4}, "AB12C")), "usb#vid_5a4b&pid_0c00#AB12C#2-1.4&4");
    EXPECT_EQ(MakeDevicePath(Device(3, {7}, "")), "usb#vid_5a4b&pid_0c00##3-7&7");
}

// Whatever a device sends as its serial, the path reads back to its own location and port.
TEST(UsbDevicePath, ASerialCannotFakeThePortOrTheSerialField)
{
    // The serials carry separators, control characters and whole imitation tails: left as it is,
    // "x#1-1&99" would add a false location and port. The control character string is given its
    // length, 6, and is split before "C" because a hex escape would otherwise take in that letter
    // as another digit.
    const std::vector<std::string> serials = {"AB#12",
                                              "A&99#",
                                              "x#1-1&99",
                                              "AB12C&7",
                                              std::string("A\nB\x01\x7f"
                                                          "C",
                                                          6),
                                              "\x1b[2J#&",
                                              "A&1"};
    for (const std::string& serial : serials)
    {
        const std::string path = MakeDevicePath(Device(2, {1, 4}, serial));
        EXPECT_EQ(GetPortFromDevicePath(path), 4) << path;
        // The three hashes stand after "usb", after the ids and after the serial. A fourth could
        // only come from the serial.
        EXPECT_EQ(std::count(path.begin(), path.end(), '#'), 3) << path;
        EXPECT_TRUE(path.ends_with("#2-1.4&4")) << path;
        // The cast matters where char is signed: a byte of 0x80 or more would be negative there
        // and wrongly count as a control character.
        for (char c : path)
            EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7F) << path;
    }
    EXPECT_EQ(CleanSerial("A#B&C\tD\x7f"
                          "E"),
              "ABCDE");
    // Cleaning comes before the length check: "AB#1&2C" has seven characters, but loses two
    // separators and reads back as a valid serial of five.
    EXPECT_EQ(ExtractSerialNumberFromDevicePath(MakeDevicePath(Device(1, {2}, "AB#1&2C"))), "AB12C");
}

TEST(UsbDevicePath, SerialIsTheFiveCharactersBetweenTheLastTwoHashes)
{
    struct Case
    {
        const char* path;
        std::optional<std::string> serial;
        const char* log;  // expected info line, or null
    };
    // Counting hashes from the end lets the front of the path hold extra ones, as in
    // "a#b#c#AB12C#x". A field of the wrong length gives no serial and is logged with its length,
    // while a path with fewer than two hashes gives none silently.
    const std::vector<Case> cases = {
        {"usb#vid_1&pid_2#AB12C#1-2&2", "AB12C", nullptr},
        {"a#b#c#AB12C#x", "AB12C", nullptr},
        {"usb#vid_1&pid_2#ABCDEFGHIJKLM#1-2&2", std::nullopt, "Unexpected serial length: 13"},
        {"usb#vid_1&pid_2##1-2&2", std::nullopt, "Unexpected serial length: 0"},
        {"no hash at all", std::nullopt, nullptr},
        {"one#hash", std::nullopt, nullptr},
        {"#", std::nullopt, nullptr},
        {"", std::nullopt, nullptr},
    };
    for (const Case& c : cases)
    {
        LogCapture log;
        EXPECT_EQ(ExtractSerialNumberFromDevicePath(c.path), c.serial) << c.path;
        if (c.log)
            EXPECT_EQ(log.Count(c.log), 1u) << c.path;
        else
            EXPECT_EQ(log.Count("Unexpected serial length"), 0u) << c.path;
    }
}

TEST(UsbDevicePath, PortIsTheDigitRunAfterTheLastAmpersand)
{
    struct Case
    {
        std::string path;
        std::optional<int32_t> port;
    };
    // The digits end at the first other character, so "x&4#{guid}" gives 4, and leading zeros do
    // not make a number octal. Without a port the last ampersand is the one before "pid", which no
    // digit follows, so the result is empty rather than a wrong number. The largest accepted value
    // is that of int32_t.
    const std::vector<Case> cases = {
        {"usb#vid_1&pid_2#AB12C#1-2.4&4", 4},
        {"x&4#{guid}", 4},
        {"x&123", 123},
        {"x&07abc", 7},
        {"x&2147483647", 2147483647},
        {"usb#vid_1&pid_2#AB12C#1-2", std::nullopt},
        {"x&a4", std::nullopt},
        {"x&", std::nullopt},
        {"no ampersand", std::nullopt},
        {"", std::nullopt},
        {"x&-4", std::nullopt},
    };
    for (const Case& c : cases)
    {
        LogCapture log;
        EXPECT_EQ(GetPortFromDevicePath(c.path), c.port) << c.path;
        EXPECT_EQ(log.Count("failed to parse port from device path '" + c.path + "'"), c.port ? 0u : 1u) << c.path;
    }
    // One more than the int32_t maximum throws instead of giving an empty result, so callers have
    // two kinds of failure to expect.
    EXPECT_THROW(GetPortFromDevicePath("x&2147483648"), std::out_of_range);
}

TEST(UsbDeviceFilters, SerialFilter)
{
    const std::string path = "usb#vid_1&pid_2#AB12C#1-2&2";
    // Six characters are no serial, so the filter has nothing to compare and keeps this path
    // whatever its value.
    const std::string noSerial = "usb#vid_1&pid_2#AB12CD#1-2&2";
    {
        EnvGuard serial("ZELKOR_ALLOW_BY_SERIAL", std::nullopt);
        EXPECT_FALSE(ShouldIgnoreDevicePathBySerial(path));
    }
    struct Case
    {
        const char* value;
        bool ignorePath;
    };
    // The comparison is exact and respects case: neither a prefix such as "AB12" nor a longer
    // value such as "AB12CX" matches AB12C.
    for (const Case& c : {Case{"AB12C", false}, Case{"AB12D", true}, Case{"ab12c", true}, Case{"AB12", true},
                          Case{"AB12CX", true}, Case{"", true}})
    {
        EnvGuard serial("ZELKOR_ALLOW_BY_SERIAL", c.value);
        EXPECT_EQ(ShouldIgnoreDevicePathBySerial(path), c.ignorePath) << c.value;
        EXPECT_FALSE(ShouldIgnoreDevicePathBySerial(noSerial)) << "a path without serial is kept";
    }
}

// Neither a device's serial nor a value that the filter cannot compare passes without a word;
// with notes, an enumerator's repeated scans say each once.
TEST(UsbDeviceFilters, SerialFilterSaysWhatItCannotCompareOnce)
{
    struct Case
    {
        const char* value;
        const char* serial;
        bool ignorePath;
        const char* says;  // nullptr: nothing
    };
    // A serial of the wrong length keeps the device and logs why, while a filter value of the
    // wrong length drops devices that have a proper serial and logs that. An ordinary mismatch,
    // AB12C against ZK001, stays silent.
    const Case cases[] = {
        {"AB12C", "AB12C", false, nullptr},
        {"AB12C", "ZK001", true, nullptr},
        {"AB12C", "ZK00000001", false,
         "Unexpected serial length: 10 ('ZK00000001' of usb#vid_5a4b&pid_0c00#ZK00000001#2-1.4&4): "
         "ZELKOR_ALLOW_BY_SERIAL cannot judge this device, which is kept"},
        {"AB12C", "", false,
         "Unexpected serial length: 0 ('' of usb#vid_5a4b&pid_0c00##2-1.4&4): ZELKOR_ALLOW_BY_SERIAL cannot "
         "judge this device, which is kept"},
        {"ZK00000001", "AB12C", true,
         "ZELKOR_ALLOW_BY_SERIAL is 'ZK00000001', 10 characters: serial numbers have 5, so no device with one is "
         "used"},
        {"", "AB12C", true,
         "ZELKOR_ALLOW_BY_SERIAL is '', 0 characters: serial numbers have 5, so no device with one is used"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(fmt::format("value '{}', serial '{}'", c.value, c.serial));
        EnvGuard serial("ZELKOR_ALLOW_BY_SERIAL", c.value);
        const std::string path = MakeDevicePath(Device(2, {1, 4}, c.serial));
        {
            // The notes must outlive the repeated scans, since they are what remembers that a
            // message was already given. Three calls with the same notes therefore log one line.
            SerialFilterNotes notes;
            LogCapture log;
            for (int scan = 0; scan < 3; ++scan)
                EXPECT_EQ(ShouldIgnoreDevicePathBySerial(path, &notes), c.ignorePath);
            if (c.says)
            {
                EXPECT_EQ(log.Count(c.says), 1u);
                EXPECT_EQ(log.Count("ZELKOR_ALLOW_BY_SERIAL"), 1u);
            }
            else
            {
                EXPECT_EQ(log.Lines(), std::vector<std::string>{});
            }
        }
        // Without notes, every call says it.
        LogCapture log;
        ShouldIgnoreDevicePathBySerial(path);
        ShouldIgnoreDevicePathBySerial(path);
        EXPECT_EQ(log.Count("ZELKOR_ALLOW_BY_SERIAL"), c.says ? 2u : 0u);
    }
}

TEST(UsbDeviceFilters, LocationFilter)
{
    {
        EnvGuard location("ZELKOR_ALLOW_BY_LOCATION", std::nullopt);
        EXPECT_FALSE(ShouldIgnoreDeviceByLocation("2-1.4"));
    }
    // The location must match as a whole: 2-1.4.1 lies behind a hub at 2-1.4 and 2-1 is the level
    // above it, yet neither passes.
    EnvGuard location("ZELKOR_ALLOW_BY_LOCATION", "2-1.4");
    EXPECT_FALSE(ShouldIgnoreDeviceByLocation("2-1.4"));
    EXPECT_TRUE(ShouldIgnoreDeviceByLocation("2-1.4.1"));
    EXPECT_TRUE(ShouldIgnoreDeviceByLocation("2-1"));
    EXPECT_TRUE(ShouldIgnoreDeviceByLocation(""));
}

TEST(UsbDeviceFilters, PortFilter)
{
    const std::string onPort4 = "usb#vid_1&pid_2#AB12C#1-2.4&4";
    {
        EnvGuard port("ZELKOR_ALLOW_BY_PORT", std::nullopt);
        EXPECT_FALSE(ShouldIgnoreDevicePathByDeviceFilter(onPort4));
        // With no filter set, a path without a port is accepted; the same lack becomes an error
        // once a filter is active, as the next test shows.
        EXPECT_FALSE(ShouldIgnoreDevicePathByDeviceFilter("no port"));
    }
    struct Case
    {
        const char* value;
        bool ignore;
    };
    // Leading blanks and a sign are accepted, text after the digits ignored.
    for (const Case& c : {Case{"4", false}, Case{" 4", false}, Case{"+4", false}, Case{"4abc", false},
                          Case{"04", false}, Case{"3", true}, Case{"-4", true}})
    {
        EnvGuard port("ZELKOR_ALLOW_BY_PORT", c.value);
        EXPECT_EQ(ShouldIgnoreDevicePathByDeviceFilter(onPort4), c.ignore) << c.value;
    }
}

TEST(UsbDeviceFilters, UnusablePortFilterIsAConfigurationError)
{
    // Two values lie just outside the int32_t range at either end, and the last one exceeds 64
    // bits as well, so an overflow may not be clipped or wrapped into a usable port.
    for (const char* value : {"", "abc", " ", "port4", "2147483648", "-2147483649", "99999999999999999999"})
    {
        EnvGuard port("ZELKOR_ALLOW_BY_PORT", value);
        try
        {
            ShouldIgnoreDevicePathByDeviceFilter("usb#vid_1&pid_2#AB12C#1-2.4&4");
            ADD_FAILURE() << "accepted '" << value << "'";
        }
        catch (const UsbConfigurationError& e)
        {
            EXPECT_THAT(e.message(), ::testing::HasSubstr("ZELKOR_ALLOW_BY_PORT")) << value;
            EXPECT_THAT(e.message(), ::testing::HasSubstr(std::string("'") + value + "'"));
        }
    }
    EnvGuard port("ZELKOR_ALLOW_BY_PORT", "4");
    try
    {
        // The path ends without "&4". The filter throws here instead of ignoring the device,
        // because it cannot tell whether the device was meant.
        ShouldIgnoreDevicePathByDeviceFilter("usb#vid_1&pid_2#AB12C#1-2.4");
        ADD_FAILURE() << "a path without port passed the port filter";
    }
    catch (const UsbConfigurationError& e)
    {
        EXPECT_STREQ(e.message(), "When the port filter is active, we require that port parsing is successful.");
    }
}

}  // namespace
}  // namespace Zelkor::Testing
