#include "kez/cli/CliCommandContext.h"

#include "devices_manager/UsbDevicePath.h"
#include "devices_manager/UsbManagerWorker.h"
#include "kez/cli/CliAssert.h"
#include "kez/cli/CommandHelpers.h"
#include "kez_device/KezDevice.h"
#include "kez_device/KezDeviceInterface.h"
#include "kez_device/instruments/KezLogicAnalyzerInstrument.h"
#include "kez_device/instruments/KezOscilloscopeAndCableFactory.h"
#include "task_executor/TaskExecutorProvider.h"
#include "usb_device/LinuxUsbDevice.h"
#include "usb_device/UsbBus.h"
#include "zelkor_base/Assert.h"
#include "zelkor_base/Logging.h"
#include "zelkor_base/NumberParsing.h"
#include "zelkor_base/Utilities.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

namespace Zelkor::Cli {
namespace {

std::unique_ptr<CliCommandContext>& Instance()
{
    static std::unique_ptr<CliCommandContext> instance;
    return instance;
}

void ApplyOverride(const char* name, int64_t& value)
{
    value = WaitFromEnvironment(name, std::chrono::milliseconds(value)).count();
}

bool IsReady(const KezDevice& device) { return std::holds_alternative<DSReady>(device.GetState()); }

// Nothing on the command line starts a firmware update: such a device never becomes ready.
bool WaitsForFirmwareUpdate(const KezDevice& device)
{
    return IsPending(device.GetStatus().status, KezPendingKind::KezFirmwareUpdateRequired);
}

// The controller's boot loader shows no endpoints; the program shows its own (as the connection
// of the device object tells them apart).
bool ShowsBootLoader(const UsbDevice& usb) { return usb.GetEndpoints().empty(); }

// The device's place on the bus ("2-4"), which an instrument keeps when it re-enumerates;
// nothing for a device that is on no bus of ours.
std::optional<std::string> PlaceOf(const UsbDevice& usb)
{
    if (const auto* device = dynamic_cast<const LinuxUsbDevice*>(&usb))
        return device->GetBusDevice().Location();
    return std::nullopt;
}

// "at 2-4, serial ZK001", for the log.
std::string Describe(const UsbDevice& usb)
{
    const auto* device = dynamic_cast<const LinuxUsbDevice*>(&usb);
    if (!device)
        return "of no known place";
    const UsbBusDevice& where = device->GetBusDevice();
    if (where.serial.empty())
        return fmt::format("at {}", where.Location());
    return fmt::format("at {}, serial {}", where.Location(), CleanSerial(where.serial));
}

// Why a device is not ready after the readiness wait: its error, the firmware update it waits
// for, or the step its bring-up is at, with that step's last failure when it retries ("70% done;
// Resetting JESD Transceivers: Failed to reset JESD trasceivers (attempt 3 of 11), ...").
std::string NotReadyCause(const KezDeviceStatus& status, int64_t waitedMs)
{
    const DeviceState& state = status.state;
    if (const auto* failed = std::get_if<DSError>(&state))
        return fmt::format("KEZ not ready: {}", failed->message);
    const auto* initializing = std::get_if<DSInitializing>(&state);
    if (initializing && IsPending(status.status, KezPendingKind::KezFirmwareUpdateRequired))
        return fmt::format("KEZ not ready: {}; this program does not update the firmware",
                           initializing->msg.value_or("Firmware update required"));
    if (initializing)
    {
        // A supply event that finds the power still insufficient leaves no message.
        std::optional<std::string> step = initializing->msg;
        if (!step && IsPending(status.status, KezPendingKind::KezWaitingForWallPower))
            step = "Waiting for wall power";
        return fmt::format("KEZ not ready: still initializing after {} ms, {}% done{}", waitedMs,
                           std::lround(initializing->progress * 100), step ? "; " + *step : std::string());
    }
    return fmt::format("KEZ not ready after {} ms: {}", waitedMs, ToString(state));
}

// The serial of the device at `place` when ZELKOR_ALLOW_BY_SERIAL excludes it, which the
// enumerator drops without a word: an instrument that showed its boot loader (no serial) and came
// back with another serial once it had its program.
std::optional<std::string> SerialExcludedAt(const std::string& place)
{
    const std::optional<std::string> wanted = Utilities::GetEnvironmentVar("ZELKOR_ALLOW_BY_SERIAL");
    if (!wanted)
        return std::nullopt;
    std::vector<UsbBusDevice> present;
    try
    {
        present = GetUsbBus()->ListDevices();
    }
    catch (const std::exception&)
    {
        return std::nullopt;  // the enumerator reports a bus it cannot list
    }
    for (const UsbBusDevice& device : present)
    {
        if (device.Location() != place || device.serial.empty())
            continue;
        // What the filter cannot judge the enumerator has said already, once.
        const std::string path = MakeDevicePath(device);
        SerialFilterNotes said{{path}, *wanted};
        if (ShouldIgnoreDevicePathBySerial(path, &said))
            return CleanSerial(device.serial);
    }
    return std::nullopt;
}

}  // namespace

CliContextOptions CliContextOptions::FromEnvironment()
{
    CliContextOptions options;
    ApplyOverride("ZELKOR_CLI_DEVICE_TIMEOUT_MS", options.usbDeviceTimeoutMs);
    ApplyOverride("ZELKOR_CLI_READY_TIMEOUT_MS", options.readinessTimeoutMs);
    return options;
}

void CliCommandContext::Init(CliContextOptions options)
{
    ZELKOR_ASSERT(!Instance(), "CliCommandContext already initialized");
    Instance().reset(new CliCommandContext(options));
}

void CliCommandContext::Destroy()
{
    ZELKOR_ASSERT(Instance(), "CliCommandContext not initialized");
    Instance().reset();
}

CliCommandContext& CliCommandContext::Get()
{
    ZELKOR_ASSERT(Instance(), "CliCommandContext not initialized");
    return *Instance();
}

CliCommandContext::CliCommandContext(CliContextOptions options)
    : mOptions(options), mWorkingDirectory(std::filesystem::current_path())
{
    mUsbWorker = std::make_unique<UsbManagerWorker>();
    mInjector.Add(std::make_shared<Graph::DefaultTaskExecutorProvider>());
    // The instrument builds its oscilloscope and one logic analyzer per plugged cable through this.
    mInjector.Add(std::make_shared<KezOscilloscopeAndCableFactory>(&CreateKezLogicAnalyzerInstrument));
}

// Reverse order of the members: the device object (its streams stop), the interface, the
// USB device, the worker (joins its thread), then the services (the executors join theirs).
CliCommandContext::~CliCommandContext()
{
    mDevice.reset();
    mInterface.reset();
    mUsbDevice.reset();
    mUsbWorker.reset();
    mInjector = DependencyInjector{};
}

UsbDevice* CliCommandContext::GetKezUsbDevice(int64_t timeoutMs)
{
    if (mUsbDevice)
        return mUsbDevice.get();
    mUsbDevice = mUsbWorker->GetDevice(DeviceType::Kez, static_cast<uint64_t>(std::max<int64_t>(timeoutMs, 0)));
    if (!mUsbDevice)
    {
        ZLOG_ERROR(Loggers::cli, "Kez not found");
        throw CLI::RuntimeError("Kez not found", 1);
    }
    return mUsbDevice.get();
}

KezDeviceInterface& CliCommandContext::GetKezDeviceInterface()
{
    mDevice.reset();
    if (mInterface)
        return *mInterface;
    UsbDevice* usb = GetKezUsbDevice(mOptions.usbDeviceTimeoutMs);
    try
    {
        mInterface = std::make_unique<KezDeviceInterface>(usb);
    }
    catch (const std::exception& error)
    {
        ZLOG_DEBUG(Loggers::cli, "Failed to initialize KezDeviceInterface: {}", error.what());
        // Where the controller's boot loader answered (it has none of the program's endpoints),
        // the program is what is missing: only record-data downloads it. A running program's
        // own error reply needs no such word.
        const std::string message =
            ShowsBootLoader(*usb)
                ? fmt::format("Failed to initialize KezDeviceInterface: {}. The fx3 commands need the instrument's "
                              "program running and download none (on the emulated instrument: "
                              "ZELKOR_EMULATED_DEVICES=kez:program-in-flash)",
                              ErrorMessage(error))
                : fmt::format("Failed to initialize KezDeviceInterface: {}", ErrorMessage(error));
        ZLOG_ERROR(Loggers::cli, "{}", message);
        throw CLI::RuntimeError(message, 1);
    }
    return *mInterface;
}

KezDevice& CliCommandContext::GetKezDevice()
{
    mInterface.reset();
    if (mDevice)
    {
        if (IsReady(*mDevice))
            return *mDevice;
        // Failed since it became ready: build it again.
        ZLOG_WARN(Loggers::cli, "KezDevice is not ready ({}), rebuilding it", mDevice->GetState());
        mDevice.reset();
    }
    GetKezUsbDevice(mOptions.usbDeviceTimeoutMs);
    try
    {
        return CreateKezDevice();
    }
    catch (const std::exception& error)
    {
        ZLOG_ERROR(Loggers::cli, "Failed to initialize KezDevice: {}", error.what());
        throw CLI::RuntimeError(fmt::format("Failed to initialize KezDevice: {}", ErrorMessage(error)), 1);
    }
}

std::optional<std::string> CliCommandContext::FollowKezUsbDevice(const std::string& place)
{
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max<int64_t>(mOptions.usbDeviceTimeoutMs, 0));
    const auto atPlace = [place](const UsbDevice& usb) { return PlaceOf(usb) == place; };
    for (;;)
    {
        // In slices, so that an instrument the serial filter drops is told at once.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        const auto slice = std::clamp(left, std::chrono::milliseconds(0), 2 * UsbManagerWorker::kPollPeriod);
        mUsbDevice = mUsbWorker->GetDevice(DeviceType::Kez, static_cast<uint64_t>(slice.count()), atPlace);
        if (mUsbDevice)
            return std::nullopt;
        if (std::optional<std::string> serial = SerialExcludedAt(place))
            return serial;
        if (std::chrono::steady_clock::now() >= deadline)
            break;
    }
    const std::string message =
        fmt::format("Kez not found at {} within {} ms after its re-enumeration", place, mOptions.usbDeviceTimeoutMs);
    ZLOG_ERROR(Loggers::cli, "{}", message);
    throw CLI::RuntimeError(message, 1);
}

void CliCommandContext::TakeAnotherKezUsbDevice(const std::vector<std::pair<std::string, std::string>>& passedOver)
{
    const auto& [place, serial] = passedOver.back();
    const std::string wanted = Utilities::GetEnvironmentVar("ZELKOR_ALLOW_BY_SERIAL").value_or("");
    ZLOG_WARN(Loggers::cli,
              "The instrument at {} came back with serial {} once it had its program, which ZELKOR_ALLOW_BY_SERIAL "
              "('{}') excludes; trying another instrument",
              place, serial, wanted);
    // Those attached are known to the worker by now: one more scan or two finds any left.
    const auto untried = [passedOver](const UsbDevice& usb) {
        const std::optional<std::string> at = PlaceOf(usb);
        return !at || std::none_of(passedOver.begin(), passedOver.end(),
                                   [&](const auto& tried) { return tried.first == *at; });
    };
    mUsbDevice = mUsbWorker->GetDevice(DeviceType::Kez,
                                       static_cast<uint64_t>((5 * UsbManagerWorker::kPollPeriod).count()), untried);
    if (mUsbDevice)
        return;
    std::vector<std::string> told;
    for (const auto& [at, cameBackWith] : passedOver)
        told.push_back(
            fmt::format("the instrument at {} came back with serial {} once it had its program", at, cameBackWith));
    const std::string message =
        fmt::format("Kez not found with serial '{}' (ZELKOR_ALLOW_BY_SERIAL): {}; no other instrument is left to try",
                    wanted, fmt::join(told, "; "));
    ZLOG_ERROR(Loggers::cli, "{}", message);
    throw CLI::RuntimeError(message, 1);
}

KezDevice& CliCommandContext::CreateKezDevice()
{
    KezConnectionResult result = HandleUsbDeviceConnectionForKezDevice(mInjector, mUsbDevice);
    // The instruments that came back with a serial the filter excludes: (place, serial).
    std::vector<std::pair<std::string, std::string>> passedOver;
    while (std::holds_alternative<DeviceReenumerationExpected>(result))
    {
        ZLOG_INFO(Loggers::cli, "Device reenumeration expected");
        // Follow this instrument to its place on the bus: with several attached, the first
        // one found next may be another one's boot loader, and there is no third attempt.
        const std::optional<std::string> place = PlaceOf(*mUsbDevice);
        mUsbDevice.reset();
        std::optional<std::string> excluded;
        if (place)
            excluded = FollowKezUsbDevice(*place);
        else
            GetKezUsbDevice(mOptions.usbDeviceTimeoutMs);
        if (excluded)
        {
            // Not the one asked for: another instrument gets its turn, from the start.
            passedOver.emplace_back(*place, std::move(*excluded));
            TakeAnotherKezUsbDevice(passedOver);
            result = HandleUsbDeviceConnectionForKezDevice(mInjector, mUsbDevice);
            continue;
        }
        result = HandleUsbDeviceConnectionForKezDevice(mInjector, mUsbDevice);
        if (!std::holds_alternative<DeviceConnected>(result))
        {
            const std::string message = fmt::format(
                "Unexpected, failed to create KezDevice after re-enumeration: the instrument {} asks to be "
                "re-enumerated again. {}",
                Describe(*mUsbDevice),
                place ? "Unplug it and plug it in again"
                      : "With several instruments attached it may be another one: attach one only, or choose it "
                        "with ZELKOR_ALLOW_BY_LOCATION");
            ZLOG_ERROR(Loggers::cli, "{}", message);
            throw CLI::RuntimeError(message, 1);
        }
    }
    auto device = std::dynamic_pointer_cast<KezDevice>(std::get<DeviceConnected>(result).device);
    ZELKOR_ASSERT(device != nullptr, "The connection of a Kez USB device yields a KezDevice");
    ZLOG_INFO(Loggers::cli, "Using the instrument {}", Describe(*mUsbDevice));
    mDevice = device;
    mDevice->Initialize();
    // A failed bring-up is final, and so is one that waits for a firmware update: no need to
    // wait out the time-out for them, and their cause is what the user needs to read (or how
    // far the bring-up got).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(mOptions.readinessTimeoutMs);
    while (std::holds_alternative<DSInitializing>(device->GetState()) && !WaitsForFirmwareUpdate(*device) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const KezDeviceStatus status = device->GetStatus();
    if (!std::holds_alternative<DSReady>(status.state))
    {
        const std::string cause = NotReadyCause(status, mOptions.readinessTimeoutMs);
        // A device that is not ready is of no more use: let it go now, so that its bring-up
        // stops (at its next wait) before the result is told, rather than when the next
        // command or the end of the program releases it.
        device.reset();
        mDevice.reset();
        CliAssert(false, cause);
    }
    return *mDevice;
}

void CliCommandContext::ClearAndResetKezDevice()
{
    if (!mDevice)
        return;
    mDevice->WithInterface([](KezDeviceInterface& kez) { kez.HardReset(); });
    ForgetKezDevice();
}

void CliCommandContext::ForgetKezDevice()
{
    mDevice.reset();
    mInterface.reset();
    mUsbDevice.reset();
}

}  // namespace Zelkor::Cli
