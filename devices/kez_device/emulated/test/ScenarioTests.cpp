// Scenarios by name, at the level that shows each today (raw transfers), and the selection
// of emulated devices through ZELKOR_EMULATED_DEVICES.
#include "kez_device/emulated/EmulatedKezScenarios.h"
#include "kez_device/emulated/testing/RecordCrc8.h"
#include "kez_device/testing/EmulatedKezFixture.h"

#include "zelkor_base/Exceptions.h"
#include "zelkor_base/testing/ScopedEnvironment.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>

namespace Zelkor::Testing {

namespace {

// The scenarios are applied in the order given to one set of options, so they add up. A name that
// is not known throws out of this function and fails the test.
EmulatedKezOptions With(std::initializer_list<const char*> scenarios)
{
    EmulatedKezOptions options;
    for (const char* s : scenarios)
        ApplyEmulatedKezScenario(options, s);
    return options;
}

// The first three bytes of the reply to request 222 are the version, so {1, 0, 53} stands for
// 1.0.53. A reply that is too short throws in at() instead of being read past its end.
std::array<uint8_t, 3> Version(UsbDevice& usb)
{
    const RawReply r = SendRawRequest(usb, 222);
    return {r.data.at(0), r.data.at(1), r.data.at(2)};
}

// Programming comes first because the register write that follows goes to the FPGA. Request 218 is
// sent last, once register 0x020 has been written.
void StartDataPath(UsbDevice& usb)
{
    if (RawProgramFpga(usb, PlaceholderLikeBitstream()).error)
        throw std::runtime_error("bitstream refused");
    RawFpgaWrite(usb, 0x020, 0x00010000);
    SendRawRequest(usb, 218);
}

}  // namespace

TEST(EmulatedKezScenarios, EveryListedNameApplies)
{
    for (const auto& [name, what] : EmulatedKezScenarioNames())
    {
        SCOPED_TRACE(name);
        EXPECT_FALSE(what.empty());
        EmulatedKezOptions options;
        // These names take a file path, which the substitutions below cannot supply.
        if (name.find("signal") != std::string::npos)
            continue;  // the signal files have their own test
        std::string applied = name;
        // The table lists names with a placeholder for the value, which has to become a number
        // before the name can be applied: a listed "=N" turns into "=17".
        if (const size_t at = applied.find("=N"); at != std::string::npos)
            applied.replace(at, 2, "=17");
        // Port 4 is the highest one accepted; 5 is refused further down.
        if (const size_t at = applied.find("=P"); at != std::string::npos)
            applied.replace(at, 2, "=4");
        // Channel 3 is the last of the range 0..3.
        if (const size_t at = applied.find("=C"); at != std::string::npos)
            applied.replace(at, 2, "=3");
        // Three characters are replaced here, as this placeholder has two letters after the equals
        // sign.
        if (const size_t at = applied.find("=MS"); at != std::string::npos)
            applied.replace(at, 3, "=300");
        EXPECT_NO_THROW(ApplyEmulatedKezScenario(options, applied));
    }
    EmulatedKezOptions options;
    EXPECT_THROW(ApplyEmulatedKezScenario(options, "melting"), ZelkorException);
    // 256 is the first number that does not fit in one byte.
    EXPECT_THROW(ApplyEmulatedKezScenario(options, "error-reply=256"), ZelkorException);
    EXPECT_THROW(ApplyEmulatedKezScenario(options, "error-reply=x"), ZelkorException);
    // The same options object is used from here to the end of the test, so every value set stays
    // in place and the later checks can show that a refused text left it alone.
    ApplyEmulatedKezScenario(options, "error-reply=227");
    EXPECT_EQ(options.failRequest, 227);

    // The numbers of the stream and cable scenarios, and their limits.
    ApplyEmulatedKezScenario(options, "drop-waveform-chunks=40");
    EXPECT_EQ(options.stream.dropWaveformChunkEvery, 40u);
    EXPECT_FALSE(options.stream.dropLastChunkOfChannel);
    ApplyEmulatedKezScenario(options, "drop-last-chunk-of-channel=1");
    EXPECT_EQ(options.stream.dropLastChunkOfChannel, 1);
    // Channel 0 has to count as a real choice and replace the 1 set before it.
    ApplyEmulatedKezScenario(options, "drop-last-chunk-of-channel=0");
    EXPECT_EQ(options.stream.dropLastChunkOfChannel, 0);
    ApplyEmulatedKezScenario(options, "bad-digital-runs=7");
    EXPECT_EQ(options.stream.badDigitalRunsEvery, 7u);
    EXPECT_FALSE(options.stream.cablesFromWaveform);
    ApplyEmulatedKezScenario(options, "late-cables=2");
    EXPECT_EQ(options.stream.cablesFromWaveform, 2u);
    EXPECT_FALSE(options.stream.cableStopsAfterMs);
    ApplyEmulatedKezScenario(options, "cable-stops=5");
    EXPECT_EQ(options.stream.cableStopsAfterMs, 5u);
    EXPECT_FALSE(options.stream.cableRestartsEveryMs);
    ApplyEmulatedKezScenario(options, "cable-restarts=7");
    EXPECT_EQ(options.stream.cableRestartsEveryMs, 7u);
    EXPECT_EQ(options.stream.cableLag.count(), 0);
    ApplyEmulatedKezScenario(options, "cable-lags=300");
    EXPECT_EQ(options.stream.cableLag, std::chrono::milliseconds(300));
    // Zero, a missing value, a sign, a fraction and a unit are all refused, and so is 3600001, one
    // millisecond more than an hour.
    for (const char* bad : {"cable-lags=0", "cable-lags=", "cable-lags", "cable-lags=3600001", "cable-lags=-5",
                            "cable-lags=1.5", "cable-lags=300ms"})
        EXPECT_THROW(ApplyEmulatedKezScenario(options, bad), ZelkorException) << bad;
    EXPECT_EQ(options.stream.cableLag, std::chrono::milliseconds(300));  // a bad value changes nothing
    EXPECT_EQ(options.stream.scopeLag.count(), 0);
    ApplyEmulatedKezScenario(options, "scope-lags=215");
    EXPECT_EQ(options.stream.scopeLag, std::chrono::milliseconds(215));
    for (const char* bad : {"scope-lags=0", "scope-lags=", "scope-lags", "scope-lags=3600001", "scope-lags=-5",
                            "scope-lags=1.5", "scope-lags=300ms"})
        EXPECT_THROW(ApplyEmulatedKezScenario(options, bad), ZelkorException) << bad;
    EXPECT_EQ(options.stream.scopeLag, std::chrono::milliseconds(215));
    ApplyEmulatedKezScenario(options, "cable-on-port=3");
    // The scenario adds a cable at port 3 to the one at port 0, and port 1 stays empty.
    EXPECT_TRUE(options.cables[0].plugged);
    EXPECT_TRUE(options.cables[3].plugged);
    EXPECT_FALSE(options.cables[1].plugged);
    // Ports and channels have different limits: port 4 was accepted above while channel 4 is
    // refused here. Text after a valid number, as in "1x", is refused too.
    for (const char* bad :
         {"drop-waveform-chunks=0", "drop-waveform-chunks=", "bad-digital-runs=0", "bad-digital-runs=-1",
          "cable-on-port=5", "cable-on-port=-1", "drop-last-chunk-of-channel=4", "drop-last-chunk-of-channel=-1",
          "drop-last-chunk-of-channel=", "drop-last-chunk-of-channel=x", "drop-last-chunk-of-channel=1x",
          "drop-last-chunk-of-channel", "late-cables=0", "late-cables=", "late-cables"})
        EXPECT_THROW(ApplyEmulatedKezScenario(options, bad), ZelkorException) << bad;
    // One cable stops, the one on port 0: the scenario takes no port.
    for (const char* bad : {"cable-stops=0", "cable-stops=", "cable-stops", "cable-stops=1:5", "cable-stops=-1",
                            "cable-restarts=0", "cable-restarts=", "cable-restarts", "cable-restarts=-1"})
        EXPECT_THROW(ApplyEmulatedKezScenario(options, bad), ZelkorException) << bad;
    // A bad channel is named with the scenario's text and its range.
    try
    {
        // The line after this call runs only if nothing was thrown, so a value that is wrongly
        // accepted is reported as a failure.
        ApplyEmulatedKezScenario(options, "drop-last-chunk-of-channel=4");
        ADD_FAILURE() << "channel 4 accepted";
    }
    catch (const ZelkorException& e)
    {
        EXPECT_NE(std::string(e.what()).find("'drop-last-chunk-of-channel=4': the channel must be a number 0..3"),
                  std::string::npos)
            << e.what();
    }
    EXPECT_EQ(options.stream.dropLastChunkOfChannel, 0);  // a bad value changes nothing
    // A count past the largest is named as such, not as one below 1.
    try
    {
        // This is 2^64, one more than a 64-bit count can hold. Reading it with wraparound would
        // give 0, and the message would then blame the wrong end of the range.
        ApplyEmulatedKezScenario(options, "cable-restarts=18446744073709551616");
        ADD_FAILURE() << "2^64 accepted";
    }
    catch (const ZelkorException& e)
    {
        EXPECT_NE(std::string(e.what()).find("N must be a whole number from 1 to 18446744073709551615"),
                  std::string::npos)
            << e.what();
    }
}

// The README's list of scenarios (the table under its "Emulated instrument scenarios"
// heading): every row of the code's table, in its order and with its words, and no other.
TEST(EmulatedKezScenarios, ReadmeListsEveryScenario)
{
    std::ifstream readme(ZELKOR_README_PATH);
    ASSERT_TRUE(readme) << ZELKOR_README_PATH;
    std::vector<std::pair<std::string, std::string>> listed;
    bool inside = false;
    for (std::string line; std::getline(readme, line);)
    {
        // Any line that starts with '#' ends the section unless it is exactly this heading, so
        // rows of other tables in the README are not collected.
        if (line.rfind("#", 0) == 0)
            inside = line == "### Emulated instrument scenarios";
        // "| `name` | what it does |"
        else if (inside && line.rfind("| `", 0) == 0)
        {
            // The name starts at index 3, after the bar, the space and the backtick. For "|
            // `overheating` | text |" the closing backtick is at 14, the next bar at 16, and the
            // text begins at 18.
            const size_t nameEnd = line.find('`', 3);
            const size_t whatStart = line.find("| ", nameEnd);
            // A row without a closing backtick ends up here as well, because a search that starts
            // from npos finds nothing.
            ASSERT_NE(whatStart, std::string::npos) << line;
            std::string what = line.substr(whatStart + 2);
            // The size is tested first, since size() - 2 would wrap around on a shorter text. The
            // row must end in exactly " |", with no space after it.
            ASSERT_TRUE(what.size() >= 2 && what.substr(what.size() - 2) == " |") << line;
            what.resize(what.size() - 2);
            listed.emplace_back(line.substr(3, nameEnd - 3), what);
        }
    }
    const auto expected = EmulatedKezScenarioNames();
    // Comparing the whole lists covers order, wording, missing rows and extra rows at once.
    if (listed != expected)
    {
        // The failure prints the complete table in the README's format, so it can be pasted in
        // after a scenario is added or reworded.
        std::string rows;
        for (const auto& [name, what] : expected)
            rows += fmt::format("| `{}` | {} |\n", name, what);
        ADD_FAILURE() << "README.md's scenario list differs from the scenario table; it should read:\n"
                      << "| scenario | what it does |\n|---|---|\n"
                      << rows;
    }
}

TEST(EmulatedKezScenarios, OldFirmwareRunsFromTheFlashUntilTheHostReplacesIt)
{
    EmulatedKezFixture bench(With({"firmware-1.0.53"}));
    // The program in the flash has started by itself, so the device is opened below and not booted
    // with a download.
    ASSERT_EQ(bench.Kez()->Stage(), EmulatedKezStage::Running);
    auto usb = bench.Open();
    EXPECT_EQ(Version(*usb), (std::array<uint8_t, 3>{1, 0, 53}));
    // The host erases sector 0 (an update in progress) and resets: boot loader, then the
    // downloaded program reports its own version.
    RawFlash(*usb, std::vector<uint8_t>{0x06}, 0);
    RawFlash(*usb, std::vector<uint8_t>{0x20, 0, 0, 0}, 0);
    // Bit 0 of the status is set while the erase is running. The loop holds back the reset until
    // the sector is really empty.
    while (RawFlash(*usb, std::vector<uint8_t>{0x05}, 1).data[0] & 1)
    {
    }
    usb->SendControlTransfer({0x00, 0x40, 0x00, 0xE0, 0, 0}, nullptr, 0, 2000);
    // With sector 0 erased there is no program left to start, so the reset ends in the boot loader
    // and not in version 1.0.53 again.
    ASSERT_EQ(bench.Kez()->Stage(), EmulatedKezStage::BootLoader);
    // Boot() supplies a new handle for the restarted device. The one opened before the reset is
    // not used again.
    auto updated = bench.Boot();
    EXPECT_EQ(Version(*updated), (std::array<uint8_t, 3>{1, 0, 54}));
}

TEST(EmulatedKezScenarios, FlashAndRecordScenariosShowInTheStoredBytes)
{
    {
        EmulatedKezFixture bench(With({"no-program-in-flash"}));
        EXPECT_EQ(bench.Kez()->Stage(), EmulatedKezStage::BootLoader);
        // Erased flash reads as 0xFF.
        EXPECT_EQ(bench.Kez()->FlashBytes(0, 4), std::vector<uint8_t>(4, 0xFF));
    }
    {
        EmulatedKezFixture bench(With({"bad-metadata-crc"}));
        const std::vector<uint8_t> r = bench.Kez()->FlashBytes(0xFF000, 59);
        // Byte 18 holds the CRC-8 of the 38 bytes from 21 on, which run to the end of the 59-byte
        // record (21 + 38 = 59). The scenario must make the two differ.
        EXPECT_NE(r[18], Crc8(r.data() + 21, 38));
    }
    {
        EmulatedKezFixture bench(With({"bad-part-number"}));
        // The part number is the 8 bytes at offset 29 of the same record. They are copied into an
        // integer because a byte buffer gives no promise of alignment.
        const std::vector<uint8_t> r = bench.Kez()->FlashBytes(0xFF000 + 29, 8);
        uint64_t part;
        std::memcpy(&part, r.data(), 8);
        EXPECT_EQ(part, 91300004u);
    }
    {
        EmulatedKezFixture bench(With({"afe-record-v1"}));
        const std::vector<uint8_t> e = bench.Kez()->EepromBytes();
        EXPECT_EQ(e[16], 1);
        // The low byte comes first: 6355 is 0x18D3, stored as 0xD3 and then 0x18.
        EXPECT_EQ(e[19] | (e[20] << 8), 6355);
    }
    {
        EmulatedKezFixture bench(With({"unity-calibration"}));
        const std::vector<uint8_t> e = bench.Kez()->EepromBytes();
        // The table has 264 entries of three doubles, 24 bytes each. It starts at byte 46 and ends
        // before byte 6382 (46 + 24 * 264).
        for (int i = 0; i < 264; ++i)
        {
            double entry[3];
            std::memcpy(entry, e.data() + 46 + 24 * i, 24);
            // ASSERT stops at the first wrong entry, so a shifted table gives one failure and not
            // hundreds.
            ASSERT_EQ(entry[0], 1.0);
            ASSERT_EQ(entry[1], 0.0);
            ASSERT_EQ(entry[2], 1.0);
        }
    }
}

TEST(EmulatedKezScenarios, HealthBitsRiseOnceDataFlows)
{
    // Both faults are set on one bench. They show in different registers, bit 2 of 0x00C and bit 8
    // of 0x06C, so neither can hide the other.
    EmulatedKezFixture bench(With({"jesd-sync-error", "ddr-overflow"}));
    auto usb = bench.Boot();
    if (RawProgramFpga(*usb, PlaceholderLikeBitstream()).error)
        FAIL();
    // Lock the link first, as bring-up does: the sync error is not there yet.
    RawI2c(*usb, 0x20, 2, std::vector<uint8_t>{0x02, 0x00, 0x00}, 0);
    // Clearing bit 0 makes pin 0 an output, and the level written before is low, which selects the
    // ADC. The write that follows sets its link enable, and 0xFF then releases it.
    RawI2c(*usb, 0x20, 2, std::vector<uint8_t>{0x06, 0xFE, 0xFF}, 0);
    RawFpgaWrite(*usb, 0x004, (0x200u << 8) | 0x01);
    RawI2c(*usb, 0x20, 2, std::vector<uint8_t>{0x06, 0xFF, 0xFF}, 0);
    RawFpgaWrite(*usb, 0x008, 0x00010012);
    // Both bits must be clear at this point. Otherwise the checks at the end could pass on bits
    // that had been set from the start.
    EXPECT_EQ(RawFpgaRead(*usb, 0x00C) & 0x4, 0u);
    EXPECT_EQ(RawFpgaRead(*usb, 0x06C) & 0x100, 0u);
    // The two steps that end StartDataPath are repeated here because that function would program
    // the FPGA a second time.
    RawFpgaWrite(*usb, 0x020, 0x00010000);
    SendRawRequest(*usb, 218);
    EXPECT_EQ(RawFpgaRead(*usb, 0x00C) & 0x4, 0x4u);
    EXPECT_EQ(RawFpgaRead(*usb, 0x06C) & 0x100, 0x100u);
}

TEST(EmulatedKezScenarios, ACableIsPluggedAndUnpluggedWhileDataFlows)
{
    EmulatedKezOptions options;
    options.cableBlinkAfter = std::chrono::milliseconds(30);
    EmulatedKezFixture bench(options);
    auto usb = bench.Boot();
    SendRawRequest(*usb, 228, std::vector<uint8_t>{2});
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<int16_t, uint32_t>> events;
    // Starts a read stream on the endpoint with this address and returns its id. Only the stream
    // asked to record events looks at its data; the other one just takes the packets off the
    // device.
    auto listen = [&](uint8_t address, bool recordEvents) {
        UsbEndpoint endpoint;
        for (const UsbEndpoint& e : usb->GetEndpoints())
            if (e.GetAddress() == address)
                endpoint = e;
        UsbDevice::ReadStreamOptions o;
        o.transferSize = address == 0x82 ? 131072 : 1024;
        o.onData = [&, recordEvents](UsbDevice::Buffer b) {
            // The two fields below reach up to byte 8, so a shorter packet is skipped and not read
            // past its end.
            if (!recordEvents || b.size < 8)
                return;
            int16_t kind;
            uint32_t parameter;
            std::memcpy(&kind, b.data.get() + 2, 2);
            std::memcpy(&parameter, b.data.get() + 4, 4);
            // The callback and the waiting test both use the list, so each holds the mutex while
            // touching it.
            std::lock_guard lock(mutex);
            events.emplace_back(kind, parameter);
            changed.notify_all();
        };
        o.onError = [](ReadStreamError) {};
        return usb->StartReadStream(endpoint, o);
    };
    // Listening begins before the data path starts, so the plug event cannot pass unseen.
    const uint64_t interrupt = listen(0x81, true);
    const uint64_t data = listen(0x82, false);
    StartDataPath(*usb);
    // Kind 3 reports a plugged cable and kind 4 an unplugged one; the parameter 1 is the port.
    const std::pair<int16_t, uint32_t> plugged{3, 1}, unplugged{4, 1};
    {
        std::unique_lock lock(mutex);
        // The search for the unplug starts at the plug event, so the two count only in that order,
        // though other events may lie between them. The wait ends as soon as both are there, or
        // after 10 seconds.
        EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] {
            const auto p = std::find(events.begin(), events.end(), plugged);
            return p != events.end() && std::find(p, events.end(), unplugged) != events.end();
        }));
    }
    // The callbacks refer to the mutex, the condition and the list in this function, so both
    // streams are stopped before those go out of scope.
    usb->StopBulkReadStream(data, true);
    usb->StopBulkReadStream(interrupt, true);
    // Records are 17 bytes long, so record 2 starts at byte 34. Its byte 5 tells whether a cable
    // is present and its byte 0 counts the plugs.
    EXPECT_EQ(SendRawRequest(*usb, 2).data.at(17 * 2 + 5), 0);  // port 1 (record 2) is empty again
    EXPECT_EQ(SendRawRequest(*usb, 2).data.at(17 * 2), 1);      // after one plug
}

TEST(EmulatedKezSelection, TheVariableListsDevicesAndTheirScenarios)
{
    struct Case
    {
        const char* text;
        std::vector<std::pair<std::string, std::vector<std::string>>> expected;
    };
    // Semicolons separate devices, a colon opens a device's scenario list and commas separate the
    // scenarios, with spaces around each dropped. Naming "kez" twice asks for two devices, and
    // "error-reply=227" stays one piece of text.
    const Case cases[] = {
        {"", {}},
        {"none", {}},
        {"kez", {{"kez", {}}}},
        {" kez : overheating , no-cables ; kez", {{"kez", {"overheating", "no-cables"}}, {"kez", {}}}},
        {"kez:error-reply=227", {{"kez", {"error-reply=227"}}}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        const std::vector<EmulatedDeviceRequest> requests = ParseEmulatedDevices(c.text);
        ASSERT_EQ(requests.size(), c.expected.size());
        for (std::size_t i = 0; i < requests.size(); ++i)
        {
            EXPECT_EQ(requests[i].device, c.expected[i].first);
            EXPECT_EQ(requests[i].scenarios, c.expected[i].second);
        }
    }
    EXPECT_THROW(ParseEmulatedDevices("pelto"), ZelkorException);
    // An empty entry between two semicolons is an error, although a wholly empty text is a valid
    // way to ask for no device.
    EXPECT_THROW(ParseEmulatedDevices("kez;;kez"), ZelkorException);
}

TEST(EmulatedKezSelection, PlugsTheListedDevicesAtTheirOwnPlacesOrNothingOnABadValue)
{
    auto bus = std::make_shared<EmulatedUsbBus>();
    {
        ScopedEnvironment devices(kEmulatedDevicesVariable, "kez;kez:program-in-flash,overheating");
        const auto plugged = PlugEmulatedDevicesFromEnvironment(bus);
        ASSERT_EQ(plugged.size(), 2u);
        // A plain "kez" waits in the boot loader for a download, while program-in-flash makes the
        // second one start by itself.
        EXPECT_EQ(plugged[0]->Stage(), EmulatedKezStage::BootLoader);
        EXPECT_EQ(plugged[1]->Stage(), EmulatedKezStage::Running);
        EXPECT_TRUE(plugged[1]->Options().overheating);
        // Two devices of the same kind need different serials and different places on the bus to
        // be told apart.
        EXPECT_NE(plugged[0]->Options().serial, plugged[1]->Options().serial);
        EXPECT_EQ(bus->ListDevices().size(), 2u);
        EXPECT_NE(bus->ListDevices()[0].Location(), bus->ListDevices()[1].Location());
        // The bus is shared with the blocks below, and the last of them expects to find it empty.
        for (const auto& p : plugged)
            p->Unplug();
    }
    {
        ScopedEnvironment devices(kEmulatedDevicesVariable, std::nullopt);
        const auto plugged = PlugEmulatedDevicesFromEnvironment(bus);
        // Without the variable one device is plugged, unlike the empty text, which parses to none.
        EXPECT_EQ(plugged.size(), 1u);
        for (const auto& p : plugged)
            p->Unplug();
    }
    {
        ScopedEnvironment devices(kEmulatedDevicesVariable, "kez;kez:melting");
        // The first entry is valid and only the second is bad. Nothing may be plugged for the
        // first one either, so the whole text has to be checked before the bus is touched.
        EXPECT_THROW(PlugEmulatedDevicesFromEnvironment(bus), ZelkorException);
        EXPECT_TRUE(bus->ListDevices().empty());
    }
}

}  // namespace Zelkor::Testing
