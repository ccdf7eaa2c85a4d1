/*
 * Turns text such as "kez:error-reply=227,no-cables" into configured emulated instruments on a
 * bus. The text is cut at ';' into devices and at ',' into scenarios; each scenario is then looked
 * up in one table, whose row holds a small function that edits the options in place. Parsing only
 * checks device names; scenario names and arguments are checked when the options are built.
 * Failures on either step surface as ZelkorException. When the devices come from the environment,
 * the options of the whole list are built before the first plug, so a bad entry leaves the bus
 * untouched.
 */
#include "kez_device/emulated/EmulatedKezScenarios.h"

#include "zelkor_base/Exceptions.h"
#include "zelkor_base/Logging.h"
#include "zelkor_base/Utilities.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <optional>
#include <stdexcept>

namespace Zelkor {

namespace {

// A parameter the scenario cannot take: the caller adds the scenario's text.
struct BadArgument : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

// The whole text as a number in [low, high].
uint64_t Number(std::string_view text, uint64_t low, uint64_t high, const char* what)
{
    // from_chars skips no blanks and takes no sign for an unsigned type, so " 5", "+5" and "-5"
    // are refused. It stops at the first character that is not a digit, hence the check that it
    // reached the end: "12x" parses as 12 but leaves "x" over. A number too large for 64 bits
    // comes back as an error in ec, not as a wrapped value.
    uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < low || value > high)
        throw BadArgument(what);
    return value;
}

// "C=PATH": a channel 0..3 and the path of its signal file.
std::pair<int, std::string> ChannelAndPath(std::string_view text, const char* name)
{
    // Three characters are the shortest valid text: the digit, '=' and a path of one character.
    // The size test must come first, since the others index into the text. "2=/tmp/a.txt" gives
    // channel 2 and "/tmp/a.txt"; a later '=' belongs to the path.
    if (text.size() < 3 || text[0] < '0' || text[0] > '3' || text[1] != '=')
        throw BadArgument(fmt::format("expected {}-0..3=PATH", name));
    return {text[0] - '0', std::string(text.substr(2))};
}

using Apply = void (*)(EmulatedKezOptions& options, std::string_view argument);

// Every scenario, the one place its name is written. `argument` is how the scenario takes
// its parameter, separator included ("=N": "error-reply=227"); empty for none. The README's
// list of scenarios is checked against this table (name, argument and text).
struct Scenario
{
    std::string_view name;
    // Only the first character takes part in matching, as the separator; the rest ("N", "C=PATH")
    // is shown to the reader. An empty value means the scenario must be written exactly as its
    // name.
    std::string_view argument;
    std::string_view what;
    // A plain function pointer is enough because the table's lambdas capture nothing, and it lets
    // the table be constexpr. Rows without an argument receive an empty view and ignore it.
    Apply apply;
};

// The order here is the order of the listed names and of the search, where the first match wins. A
// new name must therefore not begin with an earlier row's name plus its separator: a row called
// "cable-signal-x" placed after "cable-signal" would never be reached.
constexpr Scenario kScenarios[] = {
    {"boot-loader-mode", "", "the flash holds the boot stub: the controller shows its boot loader (the default)",
     [](EmulatedKezOptions& o, std::string_view) { o.flash = EmulatedFlashBoot::Stub; }},
    {"program-in-flash", "", "the flash holds the controller program: the instrument comes up running",
     [](EmulatedKezOptions& o, std::string_view) { o.flash = EmulatedFlashBoot::Program; }},
    {"no-program-in-flash", "", "the flash is erased at 0: boot loader, and no recognisable image",
     [](EmulatedKezOptions& o, std::string_view) { o.flash = EmulatedFlashBoot::Erased; }},
    {"firmware-1.0.53", "", "the flash holds a program that reports firmware 1.0.53",
     [](EmulatedKezOptions& o, std::string_view) {
         // The version counts only while the flash holds a program, so both are set together. A
         // later "boot-loader-mode" in the same entry puts the stub back and leaves the version
         // without effect.
         o.flash = EmulatedFlashBoot::Program;
         o.firmwareVersion = {1, 0, 53};
     }},
    {"error-reply", "=N", "request N (0..255) answers with an error reply",
     [](EmulatedKezOptions& o, std::string_view n) {
         // The upper bound of 255 is what keeps the narrowing cast from changing the number.
         o.failRequest = static_cast<uint8_t>(Number(n, 0, 255, "the request must be a number 0..255"));
     }},
    {"short-i2c-reply", "", "every I2C read returns one byte fewer than asked",
     [](EmulatedKezOptions& o, std::string_view) { o.shortI2cReplies = true; }},
    {"jesd-failure", "", "the FPGA's JESD link never locks",
     [](EmulatedKezOptions& o, std::string_view) { o.fpga.jesdNeverLocks = true; }},
    {"ddr-failure", "", "the FPGA's DDR never reports locked and calibrated",
     [](EmulatedKezOptions& o, std::string_view) { o.fpga.ddrNeverReady = true; }},
    {"adc-failure", "", "every ADC read gives 0 (vendor id 0)",
     [](EmulatedKezOptions& o, std::string_view) { o.fpga.adcMisoStuckLow = true; }},
    {"adc-no-lock", "", "the ADC's JESD link never locks",
     [](EmulatedKezOptions& o, std::string_view) { o.fpga.adcNeverLocks = true; }},
    {"weak-wall-power", "",
     "the wall supply offers 15 V for 2 s after events are enabled, then 20 V with a contract event",
     [](EmulatedKezOptions& o, std::string_view) {
         // A fixed USB power data object keeps the voltage from bit 10 up in 50 mV steps and the
         // current in the low bits in 10 mA steps: 300 * 50 mV = 15 V and 300 * 10 mA = 3 A. The
         // default wall supply has 400 in the voltage field, which gives its 20 V.
         o.weakPowerPdo = (300u << 10) | 300;
         o.weakPowerFor = std::chrono::seconds(2);
     }},
    {"bad-metadata-crc", "", "the main board record's CRC is wrong",
     [](EmulatedKezOptions& o, std::string_view) { o.mainRecord.corruptCrc = true; }},
    {"bad-part-number", "", "the main board record carries a front-end part number",
     [](EmulatedKezOptions& o, std::string_view) { o.mainRecord.boardPartNumber = 91300004; }},
    {"afe-record-v1", "", "the front-end record is of version 1",
     [](EmulatedKezOptions& o, std::string_view) { o.afeRecord.version = 1; }},
    {"unity-calibration", "", "every calibration entry of the front-end record is unity",
     [](EmulatedKezOptions& o, std::string_view) { o.afeRecord.calibration = UnityEmulatedCalibration(); }},
    {"overheating", "", "the front end reads 92 C, above the 80 C critical threshold",
     [](EmulatedKezOptions& o, std::string_view) { o.overheating = true; }},
    {"jesd-sync-error", "", "the FPGA's JESD sync error bit is set while data flows",
     [](EmulatedKezOptions& o, std::string_view) { o.fpga.syncErrorWhileStreaming = true; }},
    {"ddr-overflow", "", "the FPGA's DDR input FIFO overflow bit is set while data flows",
     [](EmulatedKezOptions& o, std::string_view) { o.fpga.ddrOverflowWhileStreaming = true; }},
    {"bad-packet-type", "", "the first waveform packet carries type byte 2",
     [](EmulatedKezOptions& o, std::string_view) { o.stream.badPacketType = true; }},
    {"bad-packet-length", "", "the first waveform packet's length is not a multiple of 4",
     [](EmulatedKezOptions& o, std::string_view) { o.stream.badPacketLength = true; }},
    {"odd-bulk-buffer", "", "the first bulk buffer has an odd length",
     [](EmulatedKezOptions& o, std::string_view) { o.stream.oddBuffer = true; }},
    {"removal-mid-stream", "", "the instrument is unplugged once 16 MiB of stream went out",
     [](EmulatedKezOptions& o, std::string_view) { o.stream.removeAfterBytes = 16u << 20; }},
    {"cable-blink", "",
     "a cable is plugged into port 1 one second after data starts and unplugged a second later, its data ending there",
     [](EmulatedKezOptions& o, std::string_view) { o.cableBlinkAfter = std::chrono::seconds(1); }},
    {"no-cables", "", "no smart cable on any port",
     [](EmulatedKezOptions& o, std::string_view) {
         // Clears the default cable on port 0 too. Order matters next to "cable-on-port":
         // "no-cables,cable-on-port=2" leaves a cable on port 2 alone, while the reverse order
         // leaves none.
         for (auto& c : o.cables)
             c.plugged = false;
     }},
    {"cable-on-port", "=P",
     "a smart cable is plugged into port P (0..4) as well; only port 0 has one by default, so a capture on "
     "ports 1-4 ends in MissingInstrumentError without it",
     [](EmulatedKezOptions& o, std::string_view p) {
         // The bound follows the size of the array, but the 4 in the message and in the
         // description is written out, so a change in the number of ports has to touch them as
         // well.
         o.cables[Number(p, 0, o.cables.size() - 1, "the port must be a number 0..4")].plugged = true;
     }},
    {"unpaced", "",
     "the stream fills every read at once instead of following wall time; new settings take over where the stream "
     "has got to",
     [](EmulatedKezOptions& o, std::string_view) { o.paced = false; }},
    {"cut-waveforms", "", "every waveform ends after half of its chunks, its last chunk flagged as the last",
     [](EmulatedKezOptions& o, std::string_view) { o.stream.cutWaveforms = true; }},
    {"drop-waveform-chunks", "=N", "every N-th waveform chunk packet (N >= 1) is lost on the way",
     [](EmulatedKezOptions& o, std::string_view n) {
         // Starts at 1 because 0 in this field means that no chunk is dropped.
         o.stream.dropWaveformChunkEvery =
             Number(n, 1, UINT64_MAX, "N must be a whole number from 1 to 18446744073709551615");
     }},
    {"drop-last-chunk-of-channel", "=C",
     "analog channel C (0..3) loses the last chunk of every other waveform on the way (the second, fourth, ...; "
     "a waveform of one chunk is lost whole on it); the other channels lose nothing",
     [](EmulatedKezOptions& o, std::string_view c) {
         o.stream.dropLastChunkOfChannel = static_cast<int>(Number(c, 0, 3, "the channel must be a number 0..3"));
     }},
    {"bad-digital-runs", "=N", "every N-th digital packet (N >= 1) carries a run string that ends inside a run",
     [](EmulatedKezOptions& o, std::string_view n) {
         o.stream.badDigitalRunsEvery =
             Number(n, 1, UINT64_MAX, "N must be a whole number from 1 to 18446744073709551615");
     }},
    {"late-cables", "=N",
     "the smart cables send nothing until the oscilloscope's N-th waveform (N >= 1) since its settings took "
     "over; their data begins halfway through it, so the waveforms before it begin before any cable data",
     [](EmulatedKezOptions& o, std::string_view n) {
         // Waveforms are counted from 1, so 0 would name none.
         o.stream.cablesFromWaveform =
             Number(n, 1, UINT64_MAX, "N must be a whole number from 1 to 18446744073709551615");
     }},
    {"cable-stops", "=N",
     "the smart cable on port 0 sends its first N milliseconds of data (N >= 1) and nothing after: each of its "
     "channels' last packet ends exactly N ms of the cable's sample time after the first sample that channel sends "
     "since its settings took over; the other ports' cables and the oscilloscope go on",
     [](EmulatedKezOptions& o, std::string_view n) {
         o.stream.cableStopsAfterMs =
             Number(n, 1, UINT64_MAX, "N must be a whole number from 1 to 18446744073709551615");
     }},
    {"cable-restarts", "=N",
     "the smart cable on port 0 restarts each of its channels' streams in place every N milliseconds (N >= 1) of "
     "the cable's sample time after the first sample that channel sends since its settings took over: the packet "
     "that begins there carries a start part whose timestamp is its first sample, exactly where the data before it "
     "ended, so nothing is skipped or sent twice; the other ports' cables never restart",
     [](EmulatedKezOptions& o, std::string_view n) {
         o.stream.cableRestartsEveryMs =
             Number(n, 1, UINT64_MAX, "N must be a whole number from 1 to 18446744073709551615");
     }},
    {"cable-lags", "=MS",
     "every smart-cable packet reaches the host MS milliseconds (1..3600000) after it would have, the same bytes: "
     "the cables' data trails the oscilloscope's by MS ms of data time throughout, from their first packet on",
     [](EmulatedKezOptions& o, std::string_view ms) {
         // Zero is refused because it stands for no delay in the options; the upper limit is one
         // hour.
         o.stream.cableLag = std::chrono::milliseconds(Number(ms, 1, 3'600'000, "MS must be a number 1..3600000"));
     }},
    {"scope-lags", "=MS",
     "every packet of the oscilloscope (waveform chunks and derived-digital packets) reaches the host MS "
     "milliseconds (1..3600000) after it would have, the same bytes: the oscilloscope's data trails the smart "
     "cables' by MS ms of data time throughout, from its first packet on",
     [](EmulatedKezOptions& o, std::string_view ms) {
         o.stream.scopeLag = std::chrono::milliseconds(Number(ms, 1, 3'600'000, "MS must be a number 1..3600000"));
     }},
    {"scope-starts-late", "=MS",
     "every change of the oscilloscope's settings takes over MS milliseconds (1..60000) after the host writes it, "
     "the smart cables streaming meanwhile",
     [](EmulatedKezOptions& o, std::string_view ms) {
         o.stream.scopeStartsLate = std::chrono::milliseconds(Number(ms, 1, 60'000, "MS must be a number 1..60000"));
     }},
    {"analog-signal", "-C=PATH",
     "analog channel C (0..3) from a file of ADC codes, one a line (the path may hold no ';' or ',')",
     [](EmulatedKezOptions& o, std::string_view text) {
         const auto [channel, path] = ChannelAndPath(text, "analog-signal");
         // The file is loaded while the options are being built, so a load that fails with a
         // runtime_error is reported under the scenario's text before streaming begins. Naming the
         // same channel twice keeps the later file.
         o.signals.analog[channel] = LoadAnalogSignalFile(path);
     }},
    {"cable-signal", "-C=PATH",
     "smart-cable channel C (0..3) of every port from a file of \"level count\" lines, each count a whole number "
     "from 1 and a period of at most 2^53 samples (the path may hold no ';' or ',')",
     [](EmulatedKezOptions& o, std::string_view text) {
         const auto [channel, path] = ChannelAndPath(text, "cable-signal");
         o.signals.cable[channel] = LoadDigitalSignalFile(path);
     }},
};

// The row the scenario's text names, and its argument (the text after the separator).
std::optional<std::pair<const Scenario*, std::string_view>> Find(std::string_view scenario)
{
    // For "error-reply=227" the name takes 11 characters, the one at index 11 is '=', and "227" is
    // returned. "error-reply" alone matches no row and ends up unknown, while "error-reply="
    // matches with an empty argument, which the row's own check then refuses. The returned pointer
    // refers to the static table, but the argument is a view into the caller's text and lives no
    // longer than it.
    for (const Scenario& s : kScenarios)
    {
        if (s.argument.empty())
        {
            if (scenario == s.name)
                return std::pair{&s, std::string_view{}};
            // A row without an argument must not fall through to the prefix test, which reads the
            // first character of the argument text.
            continue;
        }
        // The name and the separator, then the argument.
        if (scenario.size() > s.name.size() && scenario.substr(0, s.name.size()) == s.name &&
            scenario[s.name.size()] == s.argument.front())
            return std::pair{&s, scenario.substr(s.name.size() + 1)};
    }
    return std::nullopt;
}

std::string_view Trim(std::string_view s)
{
    // Only spaces and tabs are removed; a line break stays part of the text. Blank text ends up
    // empty.
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// N separators give N + 1 parts, empty ones included: "a,,b" gives "a", "" and "b", and empty text
// gives one empty part. Callers decide what an empty part means. The parts are views into the
// given text, which must outlive them.
std::vector<std::string_view> Split(std::string_view s, char separator)
{
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true)
    {
        const std::size_t end = s.find(separator, start);
        // The last part has no separator after it, so npos is passed on as the length and substr
        // takes all that is left.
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
    for (const Scenario& s : kScenarios)
        names.emplace_back(fmt::format("{}{}", s.name, s.argument), std::string(s.what));
    return names;
}

// Edits the options in place, so scenarios applied earlier stay in force and a later one wins
// where both set the same field.
void ApplyEmulatedKezScenario(EmulatedKezOptions& options, std::string_view scenario)
{
    const auto found = Find(scenario);
    if (!found)
    {
        std::string known;
        for (const auto& [name, what] : EmulatedKezScenarioNames())
            known += (known.empty() ? "" : ", ") + name;
        throw ZelkorException(fmt::format("Unknown emulated instrument scenario '{}' (known: {})", scenario, known));
    }
    try
    {
        // The row's function may throw BadArgument, which knows the rule but not the scenario. The
        // handler adds that text: "error-reply=300" is reported as "Emulated instrument scenario
        // 'error-reply=300': the request must be a number 0..255". Exceptions not derived from
        // std::runtime_error pass through unchanged.
        found->first->apply(options, found->second);
    }
    catch (const std::runtime_error& e)  // a bad argument, a signal file that cannot be read
    {
        throw ZelkorException(fmt::format("Emulated instrument scenario '{}': {}", scenario, e.what()));
    }
}

std::vector<EmulatedDeviceRequest> ParseEmulatedDevices(std::string_view text)
{
    std::vector<EmulatedDeviceRequest> requests;
    text = Trim(text);
    // "none" counts only as the whole text. In "none;kez" it is read as a device name and refused.
    if (text.empty() || text == "none")
        return requests;
    // An empty entry is an error, so a trailing ';' as in "kez;" throws, whereas an empty scenario
    // between commas is skipped below.
    for (std::string_view entry : Split(text, ';'))
    {
        // Only the first colon separates the device from its scenarios; later ones, for instance
        // in a signal file's path, stay in the scenario text. Without a colon, npos makes substr
        // take the whole entry as the name.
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
        // Device and scenarios are stored as owned strings, so the result stays valid after the
        // parsed text is gone.
        requests.push_back(std::move(request));
    }
    return requests;
}

EmulatedKezOptions EmulatedKezOptionsFor(const EmulatedDeviceRequest& request, std::size_t index)
{
    // The identity is set before the scenarios run, so they can override what is set here. Index 0
    // gives port 4 and "ZK001", index 1 gives port 5 and "ZK002". The main board record must carry
    // the same serial as the options, and the board ids are shifted by the index so that
    // instruments plugged together differ.
    EmulatedKezOptions options;
    options.portChain = {static_cast<uint8_t>(4 + index)};
    options.serial = fmt::format("ZK{:03d}", index + 1);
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
    // An unset variable becomes "kez", one healthy instrument; a variable set to empty text
    // reaches the parser as it is and gives no device.
    const std::vector<EmulatedDeviceRequest> requests = ParseEmulatedDevices(value.value_or("kez"));
    std::vector<EmulatedKezOptions> options;
    for (std::size_t i = 0; i < requests.size(); ++i)
        options.push_back(EmulatedKezOptionsFor(requests[i], i));  // every entry checked before any plug
    std::vector<std::shared_ptr<EmulatedKezInstrument>> devices;
    for (std::size_t i = 0; i < requests.size(); ++i)
    {
        // Must stay ahead of the plug below, which moves the options away together with the serial
        // logged here.
        ZLOG_INFO(Loggers::usb, "Plugging emulated instrument {} ({})", options[i].serial,
                  requests[i].scenarios.empty() ? std::string("healthy")
                                                : fmt::format("{}", fmt::join(requests[i].scenarios, ", ")));
        devices.push_back(EmulatedKezInstrument::Plug(bus, std::move(options[i])));
    }
    return devices;
}

}  // namespace Zelkor
