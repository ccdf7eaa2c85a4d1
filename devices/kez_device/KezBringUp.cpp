// Board bring-up: wall power, power rails, IO expanders, FPGA programming, monitoring, clock,
// ADC, JESD link, timestamps, smart-cable ports and the LED.
#include "kez_device/KezDeviceInterface.h"

#include "kez_device/KezCriticalBanner.h"

#include "firmware/FirmwareDownload.h"
#include "firmware/KezImages.h"
#include "kez_device/protocol/KezErrors.h"

#include "zelkor_base/Assert.h"
#include "zelkor_base/Logging.h"
#include "zelkor_base/Timing.h"
#include "zelkor_base/Utilities.h"

#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace Zelkor {

namespace {

// Used for the timed step and for the reports made during it, so both start with the same words.
constexpr const char* kAdcStep = "Configuring ADC";
constexpr const char* kJesdStep = "Resetting JESD Transceivers";
// The FPGA programming step's timer, whose name carries a blank after the step's ("Programming
// FPGA  finished, took ..."), as the log has always read; its owner hears the name without it.
constexpr std::string_view kFpgaTimer = "Programming FPGA ";
// Cuts the last character, the blank, and leaves "Programming FPGA".
constexpr std::string_view kFpgaStep = kFpgaTimer.substr(0, kFpgaTimer.size() - 1);

// A step of the bring-up, named once: its owner hears the name as the step starts, and the log
// times the step under the same name (as TimedScope, so the name is a literal).
class TimedStep
{
public:
    // The default argument is evaluated where the object is created, so the log shows the caller's
    // line. The timer starts before the owner is told and stops in the destructor, so the object
    // must be a named local that lives as long as the step.
    TimedStep(const KezStepFunction& step, const char* name,
              std::source_location where = std::source_location::current())
        : mScope(name, where)
    {
        step(name);
    }

private:
    TimedScope mScope;
};

// A step the log notes at info on `logger` as it starts (at the caller's line, as ZLOG_INFO
// would), and its owner hears, by one name.
void NotedStep(const KezStepFunction& step, spdlog::logger& logger, const char* name,
               std::source_location where = std::source_location::current())
{
    // The second test lets a message below the log level still reach spdlog's backtrace buffer.
    if (logger.should_log(spdlog::level::info) || logger.should_backtrace())
        logger.log(spdlog::source_loc{where.file_name(), static_cast<int>(where.line()), where.function_name()},
                   spdlog::level::info, "{}", name);
    step(name);
}

// With present false no file was named, which is a valid cached result and not an error.
struct FpgaImageFile
{
    std::vector<uint8_t> bytes;
    std::string path;
    bool present = false;
};

// Filled once per process from ZELKOR_FPGA_IMAGE; a failed fill is retried on the next call.
const FpgaImageFile& FpgaImageFileCache()
{
    static std::mutex mutex;
    static std::optional<FpgaImageFile> cache;
    // Held while the file is read, so callers that arrive together wait and the file is read once.
    std::lock_guard lock(mutex);
    if (cache)
        return *cache;
    // Filled as a local and moved into the cache only at the end; an exception on the way leaves
    // the cache empty.
    FpgaImageFile file;
    if (const auto value = Utilities::GetEnvironmentVar("ZELKOR_FPGA_IMAGE"))
    {
        ZLOG_INFO(Loggers::main, "Found ZELKOR_FPGA_IMAGE set to \"{}\"", *value);
        file.path = *value;
        ZLOG_INFO(Loggers::main, "Loading \"{}\"", file.path);
        // Opened at the end, so that tellg gives the size; seekg then goes back to the start for
        // reading.
        std::ifstream stream(file.path, std::ios::binary | std::ios::ate);
        if (!stream)
            throw DeviceError("Could not open FPGA image");
        const auto size = stream.tellg();
        // tellg returns -1 on failure, which must not reach resize as a huge unsigned number.
        if (size < 0)
            throw DeviceError(
                fmt::format("Failed to read FPGA image at \"{}\": {}", file.path, "cannot take its size"));
        file.bytes.resize(static_cast<size_t>(size));
        stream.seekg(0);
        if (!stream.read(reinterpret_cast<char*>(file.bytes.data()), size))
            throw DeviceError(fmt::format("Failed to read FPGA image at \"{}\": {}", file.path, "short read"));
        file.present = true;
    }
    // An unset variable is cached too, so setting it later has no effect in this process.
    cache = std::move(file);
    return *cache;
}

}  // namespace

// The limit itself belongs to type 0: 1.2e9 gives 0, and 1.6e9 gives 1.
uint32_t FpgaImageTypeFor(const KezDeviceConstants& constants) { return constants.mAdcSampleRateHz > 1.2e9 ? 1 : 0; }

// A file named by ZELKOR_FPGA_IMAGE wins for both types, and imageType is then not even checked.
// Otherwise the bitstream of the type is loaded on first use. Both sources live in static storage,
// so the bytes stay valid after the call.
KezFpgaImage GetFpgaImage(uint32_t imageType)
{
    const FpgaImageFile& file = FpgaImageFileCache();
    if (file.present)
        return {file.bytes, IsPlaceholderFpgaBitstream(file.bytes), file.path};
    ZELKOR_ASSERT(imageType <= 1, "FPGA image type is 0 or 1");
    // Kept for the process: the bring-up sends the image in place.
    static std::mutex mutex;
    static std::array<std::optional<KezFpgaBitstream>, 2> images;
    std::lock_guard lock(mutex);
    auto& image = images[imageType];
    // If loading throws, the slot stays empty and the next call tries again.
    if (!image)
        image = LoadKezFpgaBitstream(imageType);
    return {*image->bytes, image->placeholder, image->source};
}

AdcConfigurationOptions GetAdcConfigurationOptions(const KezAfeMetadata& metadata)
{
    AdcConfigurationOptions options;
    options.fullScaleRange = metadata.afeFsRange;
    // True from metadata version 2 onwards.
    options.removeTrimRegisters = static_cast<uint16_t>(metadata.metadataVersion) >= 2;
    return options;
}

// Runs the two halves of the bring-up in order. A DeviceError from either, or from fetching the
// image, leads to the supply being switched off before the error is passed on; other exception
// types leave without that. Without a USB device the call does nothing.
void KezDeviceInterface::Initialize(const KezDeviceMetadata& metadata, AdcConfigurationOptions options,
                                    KezProgressFunction progress, KezStepFunction step)
{
    if (mUsb == nullptr)
        return;
    // Calling an empty std::function throws, so missing callbacks become ones that do nothing and
    // the steps need no checks.
    if (!progress)
        progress = [](bool, double) {};
    if (!step)
        step = [](const std::string&) {};
    const KezDeviceConstants constants = GetKezDeviceConstants(static_cast<uint64_t>(metadata.podPartNumber));
    TimedScope scope("Initializing KEZ");
    try
    {
        // Fetched before the first step, so an unreadable image file fails before any rail is
        // switched on.
        const KezFpgaImage image = GetFpgaImage(FpgaImageTypeFor(constants));
        InitializeStep1(constants, image, progress, step);
        InitializeStep2(constants, options, progress, step);
    }
    catch (const DeviceError& error)
    {
        try
        {
            // Undoes the EnableVSys(2) of InitializePowerRails. If this request fails as well, its
            // error is swallowed so that the caller sees the one that caused the failure.
            EnableVSys(0);
        }
        catch (const DeviceError&)
        {
        }
        // A new DeviceError with the same message; a more derived type is not kept.
        throw DeviceError(error.message());
    }
}

// Takes the board from the wall supply to a programmed FPGA whose DDR is ready, the state
// InitializeStep2 starts from. It does not clean up when a check fails: it throws, and Initialize
// switches the supply off.
void KezDeviceInterface::InitializeStep1(const KezDeviceConstants& constants, const KezFpgaImage& image,
                                         KezProgressFunction progress, const KezStepFunction& step)
{
    (void)constants;
    // Read anew at each bring-up; when the variable is unset the count goes back to 0, so an
    // earlier value does not linger in the object.
    if (const auto failAfter = Utilities::GetEnvironmentVar("ZELKOR_KEZ_FAIL_AFTER"))
    {
        try
        {
            size_t used = 0;
            mFailAfter = std::stoll(*failAfter, &used);
            // stoll stops at the first character that is no digit: "12abc" gives 12 with used = 2,
            // which differs from the length 5 and is refused.
            if (used != failAfter->size())
                throw std::invalid_argument("trailing text");
        }
        catch (const std::exception&)
        {
            // Not a DeviceError: nothing has been sent yet, so there is nothing to switch off.
            throw std::invalid_argument(fmt::format("Invalid ZELKOR_KEZ_FAIL_AFTER: {}", *failAfter));
        }
        ZLOG_INFO(Loggers::device, "KEZ will fail after {} requests", mFailAfter);
    }
    else
        mFailAfter = 0;

    step("Checking the wall power supply");
    // Must come before the rails: an empty result or too low a voltage ends the bring-up while
    // they are still off.
    const auto pdo = GetWallPowerPdo();
    if (!pdo)
    {
        ZLOG_CRITICAL(Loggers::kez, "KEZ not plugged into a fixed power supply");
        throw DeviceError("KEZ not plugged into a fixed power supply");
    }
    ZLOG_INFO(Loggers::kez, "KEZ power supply: output={}V, max_current: {}A", pdo->voltage, pdo->maxCurrent);
    if (!pdo->MeetsPowerRequirement())
    {
        ZLOG_CRITICAL(Loggers::device, "{}{}",
                      CriticalBanner(fmt::format(
                          "UH OH, KEZ power suppply DOES NOT meet required voltage: actual={}V, required={}V\n",
                          pdo->voltage, 20.0)),
                      "PLEASE MAKE SURE YOUR DEVICE IS PLUGGED IN");
        throw DeviceError("Insufficient KEZ power supply voltage");
    }

    // This switch does not skip everything: power, expanders and monitoring are still set up. It
    // leaves out FPGA programming here, and the clock and the ADC in InitializeStep2.
    const bool skipInit = Utilities::IsEnvironmentVarSet("ZELKOR_SKIP_KEZ_INIT");
    if (skipInit)
        ZLOG_WARN(Loggers::main, "SKIPPING KEZ INITIALIZATION");

    step("Switching on the power rails");
    InitializePowerRails();
    // Has to run before InitializeFinalDvtPowerRails, which raises pins 8, 9, 12, 14 and 15 of
    // this expander and needs them to be outputs.
    InitalizeSmartCableExpanderA();
    InitializeFinalDvtPowerRails();

    if (skipInit || Utilities::IsEnvironmentVarSet("ZELKOR_SKIP_PROGRAM_FPGA"))
        ZLOG_INFO(Loggers::main, "Skipping FPGA programming");
    else
    {
        // Tested only when the image is about to be sent, so a bring-up that skips programming
        // also works with a placeholder.
        if (image.placeholder && !PlaceholderDownloadsAllowed())
        {
            const std::string text = fmt::format(
                "The FPGA bitstream ({}) is a generated placeholder and is never sent to a real device; set "
                "ZELKOR_FIRMWARE_DIR to a folder that holds the maker's bitstreams, or ZELKOR_FPGA_IMAGE to one "
                "bitstream file",
                image.source);
            ZLOG_CRITICAL(Loggers::kez, "{}", text);
            throw DeviceError(text);
        }
        step(std::string(kFpgaStep));
        ProgramFpgaBitstream(image.bytes);
    }

    // Pin 11 has been high since InitalizeSmartCableExpanderA. It goes low only after programming,
    // or after programming was skipped, and pin 10 goes high after it.
    mScExpanderA->SetValue(11, false);
    mScExpanderA->SetValue(10, true);

    step("Enabling hardware monitoring");
    // The step is announced even when the variable turns monitoring and fan control off, and the
    // temperature setpoint below is written in both cases.
    if (!Utilities::IsEnvironmentVarSet("ZELKOR_KEZ_DISABLE_HARDWARE_MONITORING"))
    {
        EnableHardwareMonitoring(true);
        EnableFanControl(true);
    }
    mFans[0]->SetRemoteTemperatureCriticalSetpoint(70, 5);
    InitalizeSmartCableExpanderB();
    progress(false, 0.3);

    NotedStep(step, *Loggers::main, "Configuring IO Expander for Dc/Vga/Adc/Dac");
    InitializeChipSelectIoExpander();
    InitializeAfeIoExpander();
    progress(false, 0.4);

    // The version holds the register's bytes swapped: its low byte is bits 15..8, the major.
    const uint16_t version = mFpga->GetFpgaBitstreamVersion();
    // A value of 0x0201 is logged as 1.2.
    ZLOG_INFO(Loggers::main, "FPGA HW Revision: {}.{}", version & 0xFF, version >> 8);
    step("Waiting for DDR locked and calibrated");
    mFpga->WaitForDdrReady();
}

// The bulk data must lie between the requests: StartFpgaProgramming goes first, and
// FpgaBitstreamSent and FinishFpgaProgramming follow once every byte has been written. A throw in
// between leaves the closing requests unsent.
void KezDeviceInterface::ProgramFpgaBitstream(std::span<const uint8_t> image)
{
    TimedScope scope(kFpgaTimer);
    SendSimple(KezFirmware::KezRequest::StartFpgaProgramming);
    ZLOG_INFO(Loggers::kez, "Programming FPGA bitstream, {} bytes", image.size());
    // By default the whole image goes out in one bulk write; the variable switches to pieces of
    // 1024 bytes.
    if (!Utilities::IsEnvironmentVarSet("ZELKOR_CHUNKED_FPGA_PROGRAMMING"))
        mUsb->BulkWrite(mBulkOut, image.data(), static_cast<uint32_t>(image.size()), 20'000);
    else
        for (size_t offset = 0; offset < image.size(); offset += 1024)
        {
            // The last piece may be shorter: 4,661,304 bytes make 4552 full pieces and one of 56
            // bytes.
            const size_t length = std::min<size_t>(1024, image.size() - offset);
            mUsb->BulkWrite(mBulkOut, image.data() + offset, static_cast<uint32_t>(length), 20'000);
        }
    SendSimple(KezFirmware::KezRequest::FpgaBitstreamSent);
    SendSimple(KezFirmware::KezRequest::FinishFpgaProgramming);
}

// Raises the main supply, sets up the PMIC and only then enables its bucks. BUCK6 and VTT are left
// for InitializeFinalDvtPowerRails.
void KezDeviceInterface::InitializePowerRails()
{
    EnableVSys(2);
    mPmic->LogStatus();
    mPmic->Initialize();
    // Enabled one by one in the listed order, with BUCK4 before BUCK3.
    for (PmicBuck buck : {PmicBuck::BUCK1, PmicBuck::BUCK2, PmicBuck::BUCK4, PmicBuck::BUCK3, PmicBuck::BUCK5})
        mPmic->SetBucksEnabled(buck, true);
    mPmic->LogStatus();
}

void KezDeviceInterface::InitalizeSmartCableExpanderA()
{
    using Direction = IoExpander_TCA6416A::Direction;
    ZLOG_INFO(Loggers::device, "Programming Smart Cable IO Expander A");
    std::array<bool, 16> values{};
    values[11] = true;
    // Values are written before directions, so that a pin already has its level when it becomes an
    // output. Of the outputs, pins 8 to 15, only pin 11 starts high.
    mScExpanderA->SetValues(values);
    std::array<Direction, 16> directions;
    for (size_t pin = 0; pin < 16; ++pin)
        directions[pin] = pin >= 8 ? Direction::Output : Direction::Input;
    mScExpanderA->SetDirections(directions);
}

// Needs the upper pins of expander A as outputs. Pin 9 comes first, then the last two PMIC rails,
// and the remaining pins only after the overcurrent state has been cleared.
void KezDeviceInterface::InitializeFinalDvtPowerRails()
{
    ZLOG_DEBUG(Loggers::device, "Enabling VCCO 3.3V");
    mScExpanderA->SetValue(9, true);
    mPmic->SetBucksEnabled(PmicBuck::BUCK6, true);
    mPmic->SetBucksEnabled(PmicBuck::VTT, true);
    mPmic->ClearOvercurrent();
    mPmic->LogStatus();
    // Each pin is a separate write, so they rise in this order and not together.
    for (uint8_t pin : {14, 8, 15, 12})
        mScExpanderA->SetValue(pin, true);
}

void KezDeviceInterface::InitalizeSmartCableExpanderB()
{
    using Direction = IoExpander_TCA6416A::Direction;
    ZLOG_INFO(Loggers::device, "Programming Smart Cable IO Expander B");
    // All levels are low before pins 0 to 9 become outputs; pins 10 to 15 stay inputs.
    mScExpanderB->SetValues(std::array<bool, 16>{});
    std::array<Direction, 16> directions;
    for (size_t pin = 0; pin < 16; ++pin)
        directions[pin] = pin <= 9 ? Direction::Output : Direction::Input;
    mScExpanderB->SetDirections(directions);
}

// Values and directions are kept in members, unlike those of the other expanders, so the object
// still knows what it last wrote here.
void KezDeviceInterface::InitializeChipSelectIoExpander()
{
    using Direction = IoExpander_TCA6416A::Direction;
    mCsValues.fill(false);
    for (size_t pin : {5, 6, 7, 8, 10, 12, 14})
        mCsValues[pin] = true;
    mChipSelectExpander->SetValues(mCsValues);
    mCsDirections.fill(Direction::Input);
    // Outputs 2 and 3 start low, and 8, 10, 12 and 14 start high. Pins 5, 6 and 7 also have a high
    // value but remain inputs, so it does not drive them.
    for (size_t pin : {2, 3, 8, 10, 12, 14})
        mCsDirections[pin] = Direction::Output;
    mChipSelectExpander->SetDirections(mCsDirections);
}

// Leaves every pin an input with a high value stored, then has ConfigureAfe apply one and the same
// configuration to all four channels.
void KezDeviceInterface::InitializeAfeIoExpander()
{
    using Direction = IoExpander_TCA6416A::Direction;
    std::array<bool, 16> values;
    values.fill(true);
    mAfeExpander->SetValues(values);
    std::array<Direction, 16> directions;
    directions.fill(Direction::Input);
    mAfeExpander->SetDirections(directions);
    std::array<AfeChannelConfiguration, 4> configs;
    configs.fill(AfeChannelConfiguration{1, 0, 0});
    ConfigureAfe(configs, true);
}

// Expects the FPGA to be programmed and its DDR ready, as InitializeStep1 leaves them. The clock
// is started before the ADC is configured, and the ADC before the JESD link is reset.
void KezDeviceInterface::InitializeStep2(const KezDeviceConstants& constants, AdcConfigurationOptions options,
                                         KezProgressFunction progress, const KezStepFunction& step)
{
    const bool skipInit = Utilities::IsEnvironmentVarSet("ZELKOR_SKIP_KEZ_INIT");
    KezFpga::DdrSize ddr = KezFpga::DdrSize::Ddr1500MB;
    switch (constants.mDdrSizeMegabytes)
    {
    case 1500: ddr = KezFpga::DdrSize::Ddr1500MB; break;
    case 3000: ddr = KezFpga::DdrSize::Ddr3000MB; break;
    case 6000: ddr = KezFpga::DdrSize::Ddr6000MB; break;
    default: ZELKOR_ASSERT(false, "DDR size is 1500, 3000 or 6000 MB");
    }
    mFpga->Initialize(ddr, static_cast<uint8_t>(constants.mAnalogChannelCount));
    if (!skipInit)
    {
        // The braces matter: the timer stops where the block ends, so the step's time does not
        // include what follows.
        const TimedStep timed(step, "Initializing Clock");
        mClockGen->Initialize();
    }
    progress(false, 0.6);
    if (!skipInit)
    {
        const TimedStep timed(step, kAdcStep);
        // Passes each report on to the owner under the step's own name, so a long wait for the
        // lock is visible.
        const auto adcNotLocked = [&step](const JesdStatus& status) {
            step(fmt::format("{}: the ADC is not locked yet, {}", kAdcStep, JesdStatusToString(status)));
        };
        // A custom file replaces the whole register configuration, so neither the sample rate nor
        // the options have any effect then.
        if (const auto path = Utilities::GetEnvironmentVar("ZELKOR_KEZ_ADC_CONFIG"))
        {
            ZLOG_INFO(Loggers::device, "Using custom ADC configuration from {}", *path);
            mAdc->Configure(Adc_12qj1600::ParseConfigFile(*path), 0, adcNotLocked);
        }
        else
            mAdc->Configure(GetAdcRegisterConfiguration(constants.mAdcSampleRateHz, options), 0, adcNotLocked);
    }
    progress(false, 0.7);
    {
        const TimedStep timed(step, kJesdStep);
        ZELKOR_ASSERT(constants.mAdcResolutionBits == 9 || constants.mAdcResolutionBits == 12);
        const auto resolution =
            constants.mAdcResolutionBits == 9 ? KezFpga::AdcResolution::Bits9 : KezFpga::AdcResolution::Bits12;
        // Passed to the transceiver reset, which reports a failure through it. The owner gets the
        // description, and the log gets the ADC's own link status at that moment.
        const auto onFailure = [this, &step](const JesdResetFailure& failure) {
            step(fmt::format("{}: {}", kJesdStep, failure.Describe()));
            ZLOG_INFO(Loggers::main, "ADC {}", JesdStatusToString(mAdc->GetJesdStatus()));
            if (Utilities::IsEnvironmentVarSet("JESD_ASSERT"))
            {
                // Deliberate switch for lab runs: stop at the first failed lock.
                ZLOG_INFO(Loggers::main, "JESD lock failed. Exiting.");
                // Flushed first so that the messages above are written out. std::exit does not
                // unwind the stack, so the handler in Initialize that switches the supply off does
                // not run.
                FlushZelkorLog(false);
                std::exit(1);
            }
        };
        mFpga->ResetJesdPhyTransceivers(static_cast<int>(constants.mAnalogChannelCount), resolution, onFailure);
    }
    ZLOG_INFO(Loggers::main, "ADC {}", JesdStatusToString(mAdc->GetJesdStatus()));
    progress(false, 0.9);
    {
        // Waits after the link reset; completion is not reported until this returns.
        const TimedStep timed(step, "Waiting for ADC calibration to finish");
        mAdc->WaitForCalibration();
    }
    mPmic->LogStatus();
    // Completion is reported here, although the timestamp reset, the VGAs, the smart ports and the
    // LED still follow and an error there still fails Initialize.
    progress(true, 1.0);

    NotedStep(step, *Loggers::device, "Resetting FPGA timestamp");
    mFpga->ResetTimestamp();
    NotedStep(step, *Loggers::device, "Enabling smart ports");
    const VgaConfig vga{VgaPreampMode::HighGain, VgaPowerMode(0), BandwidthLimit(4), -20};
    // Sets all four VGAs, whatever the analog channel count is.
    for (uint8_t channel = 0; channel < 4; ++channel)
        mVgas[channel]->SetConfig(vga);

    std::array<bool, 5> ports;
    // Without the variable all five ports are enabled.
    ports.fill(true);
    if (const auto value = Utilities::GetEnvironmentVar("ZELKOR_SC_PORTS"))
    {
        // Exactly five characters, each 0 or 1: "0100" fails by its length and "01002" by its last
        // character.
        const bool valid = value->size() == 5 && value->find_first_not_of("01") == std::string::npos;
        if (!valid)
        {
            ZLOG_CRITICAL(Loggers::device, "{}",
                          CriticalBanner(fmt::format(
                              "Invalid format for environment variable`{}`: {}, please use the format `bbbbb` where "
                              "`b` can be `0` (disabled) or `1` (enabled).\nExample: 01001 would enable ports 1 and 4",
                              "ZELKOR_SC_PORTS", *value)));
            // A bad setting fails this device's bring-up; it never ends the program.
            throw DeviceError(fmt::format("Invalid format for environment variable ZELKOR_SC_PORTS: {}", *value));
        }
        // Characters count from the left, starting at port 0, so 01001 sets ports[1] and ports[4].
        for (size_t i = 0; i < 5; ++i)
            ports[i] = (*value)[i] == '1';
    }
    SetEnabledSmartCablePorts(ports);

    // Unlike the monitoring step, this one is not announced when it is disabled.
    if (!Utilities::IsEnvironmentVarSet("ZELKOR_KEZ_DISABLE_LED"))
    {
        const TimedStep timed(step, "Setting LED Color");
        // The last action of the bring-up, so it is reached only if nothing before it has thrown.
        SetLedColor(0, 0x1E, 0);
    }
}

}  // namespace Zelkor
