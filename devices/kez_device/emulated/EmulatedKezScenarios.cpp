#include "kez_device/emulated/EmulatedKezScenarios.h"

#include "zelkor_base/Exceptions.h"
#include "zelkor_base/Logging.h"
#include "zelkor_base/Utilities.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <functional>
#include <optional>

namespace Zelkor {

namespace {

using Apply = std::function<void(EmulatedKezOptions&)>;

struct Scenario
{
    const char* name;
    const char* what;
    Apply apply;
};

const std::vector<Scenario>& Scenarios()
{
    static const std::vector<Scenario> scenarios = {
        {"boot-loader-mode", "the flash holds the boot stub: the controller shows its boot loader (the default)",
         [](EmulatedKezOptions& o) { o.flash = EmulatedFlashBoot::Stub; }},
        {"program-in-flash", "the flash holds the controller program: the instrument comes up running",
         [](EmulatedKezOptions& o) { o.flash = EmulatedFlashBoot::Program; }},
        {"no-program-in-flash", "the flash is erased at 0: boot loader, and no recognisable image",
         [](EmulatedKezOptions& o) { o.flash = EmulatedFlashBoot::Erased; }},
        {"firmware-1.0.53", "the flash holds a program that reports firmware 1.0.53",
         [](EmulatedKezOptions& o) {
             o.flash = EmulatedFlashBoot::Program;
             o.firmwareVersion = {1, 0, 53};
         }},
        {"short-i2c-reply", "every I2C read returns one byte fewer than asked",
         [](EmulatedKezOptions& o) { o.shortI2cReplies = true; }},
        {"jesd-failure", "the FPGA's JESD link never locks",
         [](EmulatedKezOptions& o) { o.fpga.jesdNeverLocks = true; }},
        {"ddr-failure", "the FPGA's DDR never reports locked and calibrated",
         [](EmulatedKezOptions& o) { o.fpga.ddrNeverReady = true; }},
        {"adc-failure", "every ADC read gives 0 (vendor id 0)",
         [](EmulatedKezOptions& o) { o.fpga.adcMisoStuckLow = true; }},
        {"adc-no-lock", "the ADC's JESD link never locks", [](EmulatedKezOptions& o) { o.fpga.adcNeverLocks = true; }},
        {"weak-wall-power",
         "the wall supply offers 15 V for 2 s after events are enabled, then 20 V with a contract event",
         [](EmulatedKezOptions& o) {
             o.weakPowerPdo = (300u << 10) | 300;
             o.weakPowerFor = std::chrono::seconds(2);
         }},
        {"bad-metadata-crc", "the main board record's CRC is wrong",
         [](EmulatedKezOptions& o) { o.mainRecord.corruptCrc = true; }},
        {"bad-part-number", "the main board record carries a front-end part number",
         [](EmulatedKezOptions& o) { o.mainRecord.boardPartNumber = 91300004; }},
        {"afe-record-v1", "the front-end record is of version 1",
         [](EmulatedKezOptions& o) { o.afeRecord.version = 1; }},
        {"unity-calibration", "every calibration entry of the front-end record is unity",
         [](EmulatedKezOptions& o) { o.afeRecord.calibration = UnityEmulatedCalibration(); }},
        {"overheating", "the front end reads 92 C, above the 80 C critical threshold",
         [](EmulatedKezOptions& o) { o.overheating = true; }},
        {"jesd-sync-error", "the FPGA's JESD sync error bit is set while data flows",
         [](EmulatedKezOptions& o) { o.fpga.syncErrorWhileStreaming = true; }},
        {"ddr-overflow", "the FPGA's DDR input FIFO overflow bit is set while data flows",
         [](EmulatedKezOptions& o) { o.fpga.ddrOverflowWhileStreaming = true; }},
        {"bad-packet-type", "the first waveform packet carries type byte 2",
         [](EmulatedKezOptions& o) { o.stream.badPacketType = true; }},
        {"bad-packet-length", "the first waveform packet's length is not a multiple of 4",
         [](EmulatedKezOptions& o) { o.stream.badPacketLength = true; }},
        {"odd-bulk-buffer", "the first bulk buffer has an odd length",
         [](EmulatedKezOptions& o) { o.stream.oddBuffer = true; }},
        {"removal-mid-stream", "the instrument is unplugged once 16 MiB of stream went out",
         [](EmulatedKezOptions& o) { o.stream.removeAfterBytes = 16u << 20; }},
        {"cable-blink", "a cable is plugged into port 1 one second after data starts and unplugged a second later",
         [](EmulatedKezOptions& o) { o.cableBlinkAfter = std::chrono::seconds(1); }},
        {"no-cables", "no smart cable on any port",
         [](EmulatedKezOptions& o) {
             for (auto& c : o.cables)
                 c.plugged = false;
         }},
        {"unpaced", "the stream fills every read at once instead of following wall time",
         [](EmulatedKezOptions& o) { o.paced = false; }},
        {"cut-waveforms", "every waveform ends after half of its chunks, its last chunk flagged as the last",
         [](EmulatedKezOptions& o) { o.stream.cutWaveforms = true; }},
    };
    return scenarios;
}

std::string_view Trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

std::vector<std::string_view> Split(std::string_view s, char separator)
{
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true)
    {
        const std::size_t end = s.find(separator, start);
        parts.push_back(Trim(s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start)));
        if (end == std::string_view::npos)
            return parts;
        start = end + 1;
    }
}

}  // namespace

std::vector<std::pair<std::string, std::string>> EmulatedKezScenarioNames()
{
    std::vector<std::pair<std::string, std::string>> names;
    for (const Scenario& s : Scenarios())
        names.emplace_back(s.name, s.what);
    names.emplace_back("error-reply=N", "request N (0..255) answers with an error reply");
    names.emplace_back("drop-waveform-chunks=N", "every N-th waveform chunk packet (N >= 1) is lost on the way");
    names.emplace_back("bad-digital-runs=N",
                       "every N-th digital packet (N >= 1) carries a run string that ends inside a run");
    names.emplace_back("cable-on-port=P",
                       "a smart cable is plugged into port P (0..4) as well; only port 0 has one by default");
    names.emplace_back("analog-signal-C=PATH", "analog channel C (0..3) from a file of codes, one a line");
    names.emplace_back("cable-signal-C=PATH", "smart-cable channel C (0..3) from a file of \"level count\" runs");
    return names;
}

void ApplyEmulatedKezScenario(EmulatedKezOptions& options, std::string_view scenario)
{
    // analog-signal-C=PATH, cable-signal-C=PATH: channel C's input from a signal file.
    for (const bool analog : {true, false})
    {
        const std::string_view prefix = analog ? "analog-signal-" : "cable-signal-";
        if (scenario.substr(0, prefix.size()) != prefix)
            continue;
        const std::string_view rest = scenario.substr(prefix.size());
        if (rest.size() < 3 || rest[0] < '0' || rest[0] > '3' || rest[1] != '=')
            throw ZelkorException(
                fmt::format("Emulated instrument scenario '{}': expected {}0..3=PATH", scenario, prefix));
        const int channel = rest[0] - '0';
        const std::string path(rest.substr(2));
        try
        {
            if (analog)
                options.signals.analog[channel] = LoadAnalogSignalFile(path);
            else
                options.signals.cable[channel] = LoadDigitalSignalFile(path);
        }
        catch (const std::runtime_error& e)
        {
            throw ZelkorException(fmt::format("Emulated instrument scenario '{}': {}", scenario, e.what()));
        }
        return;
    }
    // name=N with N a whole number in [low, high].
    const auto numberAfter = [&](std::string_view prefix, uint64_t low, uint64_t high,
                                 std::string_view what) -> std::optional<uint64_t> {
        if (scenario.substr(0, prefix.size()) != prefix)
            return std::nullopt;
        const std::string_view number = scenario.substr(prefix.size());
        uint64_t value = 0;
        const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
        if (ec != std::errc() || end != number.data() + number.size() || number.empty() || value < low || value > high)
            throw ZelkorException(fmt::format("Emulated instrument scenario '{}': {}", scenario, what));
        return value;
    };
    if (const auto request = numberAfter("error-reply=", 0, 255, "the request must be a number 0..255"))
    {
        options.failRequest = static_cast<uint8_t>(*request);
        return;
    }
    if (const auto every = numberAfter("drop-waveform-chunks=", 1, UINT64_MAX, "N must be a number of at least 1"))
    {
        options.stream.dropWaveformChunkEvery = *every;
        return;
    }
    if (const auto every = numberAfter("bad-digital-runs=", 1, UINT64_MAX, "N must be a number of at least 1"))
    {
        options.stream.badDigitalRunsEvery = *every;
        return;
    }
    if (const auto port = numberAfter("cable-on-port=", 0, options.cables.size() - 1, "the port must be a number 0..4"))
    {
        options.cables[*port].plugged = true;
        return;
    }
    for (const Scenario& s : Scenarios())
        if (scenario == s.name)
        {
            s.apply(options);
            return;
        }
    std::string known;
    for (const auto& [name, what] : EmulatedKezScenarioNames())
        known += (known.empty() ? "" : ", ") + name;
    throw ZelkorException(fmt::format("Unknown emulated instrument scenario '{}' (known: {})", scenario, known));
}

std::vector<EmulatedDeviceRequest> ParseEmulatedDevices(std::string_view text)
{
    std::vector<EmulatedDeviceRequest> requests;
    text = Trim(text);
    if (text.empty() || text == "none")
        return requests;
    for (std::string_view entry : Split(text, ';'))
    {
        const std::size_t colon = entry.find(':');
        EmulatedDeviceRequest request;
        request.device = std::string(Trim(entry.substr(0, colon)));
        if (request.device.empty())
            throw ZelkorException(
                fmt::format("{}: an entry without a device name in '{}'", kEmulatedDevicesVariable, text));
        if (request.device != "kez")
            throw ZelkorException(
                fmt::format("{}: unknown emulated device '{}' (known: kez)", kEmulatedDevicesVariable, request.device));
        if (colon != std::string_view::npos)
            for (std::string_view scenario : Split(entry.substr(colon + 1), ','))
                if (!scenario.empty())
                    request.scenarios.emplace_back(scenario);
        requests.push_back(std::move(request));
    }
    return requests;
}

EmulatedKezOptions EmulatedKezOptionsFor(const EmulatedDeviceRequest& request, std::size_t index)
{
    EmulatedKezOptions options;
    options.portChain = {static_cast<uint8_t>(4 + index)};
    options.serial = fmt::format("ZK{:08d}", index + 1);
    options.mainRecord.serial = options.serial;
    options.mainRecord.boardId += index;
    options.afeRecord.boardId += index;
    for (const std::string& scenario : request.scenarios)
        ApplyEmulatedKezScenario(options, scenario);
    return options;
}

std::vector<std::shared_ptr<EmulatedKezInstrument>> PlugEmulatedDevicesFromEnvironment(
    const std::shared_ptr<EmulatedUsbBus>& bus)
{
    const std::optional<std::string> value = Utilities::GetEnvironmentVar(kEmulatedDevicesVariable);
    const std::vector<EmulatedDeviceRequest> requests = ParseEmulatedDevices(value.value_or("kez"));
    std::vector<EmulatedKezOptions> options;
    for (std::size_t i = 0; i < requests.size(); ++i)
        options.push_back(EmulatedKezOptionsFor(requests[i], i));  // every entry checked before any plug
    std::vector<std::shared_ptr<EmulatedKezInstrument>> devices;
    for (std::size_t i = 0; i < requests.size(); ++i)
    {
        ZLOG_INFO(Loggers::usb, "Plugging emulated instrument {} ({})", options[i].serial,
                  requests[i].scenarios.empty() ? std::string("healthy")
                                                : fmt::format("{}", fmt::join(requests[i].scenarios, ", ")));
        devices.push_back(EmulatedKezInstrument::Plug(bus, std::move(options[i])));
    }
    return devices;
}

}  // namespace Zelkor
