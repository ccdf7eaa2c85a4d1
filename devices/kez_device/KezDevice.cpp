// The device object: construction and its checks, time conversions and destruction.
#include "kez_device/KezDevice.h"

#include "kez_device/KezCriticalBanner.h"

#include "firmware/ControllerPrograms.h"
#include "firmware/FirmwareDownload.h"
#include "firmware/FirmwareImage.h"
#include "kez_device/protocol/KezErrors.h"
#include "kez_device/protocol/KezMetadataForms.h"

#include "base_device/DeviceErrors.h"
#include "task_executor/TaskExecutorProvider.h"
#include "zelkor_base/Analytics.h"
#include "zelkor_base/Assert.h"
#include "zelkor_base/Logging.h"
#include "zelkor_base/Utilities.h"

#include <fmt/format.h>

#include <cmath>
#include <fstream>
#include <sstream>

namespace Zelkor {

void KezDevice::ResetConnectionHistory()
{
    ZLOG_INFO(Loggers::kez, "Reset device connection history");
    ClearKezConnectionHistory();
}

// --- construction ------------------------------------------------------------------------------

KezDevice::KezDevice(const DependencyInjector& injector, std::shared_ptr<UsbDevice> usb)
    : mInjector(injector.Clone()),
      mExecutor(mInjector.GetInterface<Graph::TaskExecutorProvider>()->GetTaskExecutor()),
      mUsb(std::move(usb)),
      mMailbox(*mExecutor, [this](KezMailMessage message) { HandleMailbox(std::move(message)); })
{
    mDeviceId = {1200, DeviceType::Kez};
    SharedCtor();
}

KezDevice::KezDevice(const DependencyInjector& injector, DeviceId id)
    : mInjector(injector.Clone()),
      mExecutor(mInjector.GetInterface<Graph::TaskExecutorProvider>()->GetTaskExecutor()),
      mMailbox(*mExecutor, [this](KezMailMessage message) { HandleMailbox(std::move(message)); })
{
    mDeviceId = id;
    SharedCtor();
}

void KezDevice::SetStatus(KezStatus status, DeviceState state)
{
    UseState([&](DeviceState current) -> std::optional<DeviceState> {
        if (std::holds_alternative<DSError>(current))
            return std::nullopt;
        mStatus = status;
        return state;
    });
}

void KezDevice::SharedCtor()
{
    mPodOverride = GetPodPartNumberOverride();
    mCalibrationPath = Utilities::GetEnvironmentVar("ZELKOR_KEZ_CALIBRATION_PATH");
    mRequireExactVersion = Utilities::IsEnvironmentVarSet("ZELKOR_REQUIRE_EXACT_KEZ_VERSION");
    mIgnoreVersion = Utilities::IsEnvironmentVarSet("ZELKOR_IGNORE_KEZ_VERSION");
    mRequireFirmwareInFlash = Utilities::IsEnvironmentVarSet("ZELKOR_REQUIRE_FIRMWARE_IN_FLASH");
    mAllowUnityCalibration = Utilities::IsEnvironmentVarSet("ZELKOR_KEZ_ALLOW_UNITY_CALIBRATION");
    mIgnoreWallPowerInterrupt = Utilities::IsEnvironmentVarSet("ZELKOR_KEZ_IGNORE_WALL_POWER_INTERRUPT");
    mDisableInterruptEp = Utilities::IsEnvironmentVarSet("ZELKOR_KEZ_DISABLE_INTERRUPT_EP");
    mDisableAsyncEp = Utilities::IsEnvironmentVarSet("ZELKOR_KEZ_DISABLE_ASYNC_EP");
    mDisableHeartbeat = Utilities::IsEnvironmentVarSet("KEZ_DISABLE_HEARTBEAT");
    mIgnoreJesdSyncErrors = Utilities::IsEnvironmentVarSet("ZELKOR_IGNORE_JESD_SYNC_ERRORS");
    mDeviceId.type = DeviceType::Kez;

    const auto fail = [this](KezStateErrorKind tag, const std::string& message) {
        UseState([&](DeviceState current) -> std::optional<DeviceState> {
            if (std::holds_alternative<DSError>(current))
                return std::nullopt;
            mStatus = KezErrorState::KezStateError{{}, tag};
            return DSError{message};
        });
    };

    const auto clock = mInjector.HasInterface<KezChipClockProvider>() ? mInjector.GetInterface<KezChipClockProvider>()
                                                                       : nullptr;
    mClock = clock ? clock->GetChipClock() : ChipClock{};
    mInterface = std::make_unique<KezDeviceInterface>(mUsb.get(), mClock);
    if (!mUsb)
    {
        KezDeviceMetadata metadata;
        metadata.metadataVersion = KezDeviceMetadataVersion::Initial;
        metadata.podPartNumber = mPodOverride.value_or(static_cast<KezPodPartNumber>(99200070));
        metadata.boardPartNumber = KezMainBoardPartNumber::KezMain_6_GB;
        metadata.boardRevision = KezMainBoardRevision::Rev01;
        metadata.boardId.value = 16962;
        metadata.serial.value = "FFAKE";
        mMetadata = metadata;
        mAfeMetadata.metadataVersion = KezAfeMetadataVersion::Cal2;
        mAfeMetadata.boardPartNumber = static_cast<KezAfeBoardPartNumber>(91300008);
        mAfeMetadata.boardRevision = KezAfeBoardRevision::Rev01;
        mAfeMetadata.boardId.value = 1000;
        mAfeMetadata.afeFsRange = 40960;
        mAfeMetadata.targetTemperature = 50.0f;
        CalibrationToAfeMetadata(DefaultCalibrationProfile(), mAfeMetadata);
        mConstants = GetKezDeviceConstants(static_cast<uint64_t>(metadata.podPartNumber));
        mSignalOffsets = KezDeviceSignalOffsets{};
        mFirmwareVersion = mInterface->GetFirmwareVersion();
    }
    else
    {
        const auto find = [this](uint8_t address) -> std::optional<UsbEndpoint> {
            for (const auto& endpoint : mUsb->GetEndpoints())
                if (endpoint.GetAddress() == address)
                    return endpoint;
            return std::nullopt;
        };
        mBulkEndpoint = find(0x82);
        if (!mBulkEndpoint)
            throw DeviceError("Failed to find KEZ bulk endpoint");
        mInterruptEndpoint = find(0x81);
        if (!mInterruptEndpoint)
            throw DeviceError("Failed to find KEZ interrupt endpoint");
        mAsyncEndpoint = find(0x84);
        mFirmwareVersion = mInterface->GetFirmwareVersion();
        try
        {
            const KezDeviceMetadataNullable stored = mInterface->GetSpiFlash().ReadMetadata();
            mMetadata = stored.NarrowPodType(mPodOverride);
            mDeviceId.id = mMetadata->boardId.value;
            mAfeMetadata = mInterface->ReadAfeMetadata();
            mConstants = GetKezDeviceConstants(static_cast<uint64_t>(mMetadata->podPartNumber));
            ZLOG_INFO(Loggers::kez, "Read KEZ and AFE Metadata: \n{}\n{}", FormatKezDeviceMetadata(stored),
                      FormatKezAfeMetadata(mAfeMetadata));
        }
        catch (const MetadataError& error)
        {
            ZLOG_WARN(Loggers::kez, "Failed to deserialize metadata: {}", error.Result());
            const auto result = error.Result();
            if (result == MetadataResult::UnsupportedMetadataVersion ||
                result == MetadataResult::UnrecognizedPartNumber || result == MetadataResult::UnrecognizedRevision)
            {
                fail(KezStateErrorKind::UnsupportedHardware, "Unsupported hardware");
                throw DeviceRevisionUnsupportedError("Unknown");
            }
            fail(KezStateErrorKind::BadMetadata, "Failed to deserialize device metadata");
            throw;
        }
        catch (const DeviceError&)
        {
            fail(KezStateErrorKind::BadMetadata, "Failed to read device metadata");
            throw;
        }
        catch (const std::out_of_range&)
        {
            // A pod part number without constants is hardware this program does not know.
            fail(KezStateErrorKind::UnsupportedHardware, "Unsupported hardware");
            throw DeviceRevisionUnsupportedError("Unknown");
        }

        const auto reason = CheckKezConnectionHistory(mMetadata->serial.value, SteadyNow());
        if (reason == KezRejectionReason::ResetLoop)
        {
            ZLOG_ERROR(Loggers::kez, "Reset loop detected, suppressing KEZ connection");
            fail(KezStateErrorKind::ResetLoop, "Reset loop detected");
            return;
        }
        if (reason == KezRejectionReason::RecentOverheat)
        {
            ZLOG_ERROR(Loggers::kez, "Reconnect after critical temperature, suppressing KEZ connection");
            fail(KezStateErrorKind::RecentOverheat, "Recent overheat detected");
            return;
        }
    }

    // Calibration.
    mCalibration = DefaultCalibrationProfile();
    if (!mCalibrationPath)
    {
        if (mUsb)
        {
            try
            {
                mCalibration = CalibrationFromAfeMetadata(mAfeMetadata);
            }
            catch (const DeviceError& error)
            {
                // A board whose calibration constants cannot be used (not finite, too few).
                fail(KezStateErrorKind::BadMetadata, error.message());
                throw;
            }
        }
        else
            ZLOG_INFO(Loggers::kez, "Using the built-in calibration profile");
    }
    else
    {
        ZLOG_INFO(Loggers::kez, "Reading calibration from {}", *mCalibrationPath);
        std::ifstream file(*mCalibrationPath, std::ios::binary);
        std::stringstream text;
        text << file.rdbuf();
        try
        {
            if (!file)
                throw std::runtime_error("cannot read the file");
            mCalibration = ParseCalibrationProfileJson(text.str());
        }
        catch (const std::exception& error)
        {
            const std::string message = fmt::format("Failed to read calibration from {}: {}", *mCalibrationPath,
                                                    error.what());
            ZLOG_ERROR(Loggers::kez, "{}", message);
            fail(KezStateErrorKind::BadMetadata, message);
            throw DeviceError(message);
        }
    }
    const auto check = CheckCalibrationProfile(mCalibration, mConstants->mAnalogChannelCount);
    if (check == CalibrationCheck::AllUnity && mAllowUnityCalibration)
        ZLOG_WARN(Loggers::kez, "Calibration is unity, but allowing due to environment variable");
    else if (check != CalibrationCheck::Complete)
    {
        const std::string message = "Scope calibration is missing constants for one or more AFE settings";
        fail(KezStateErrorKind::BadMetadata, message);
        throw DeviceError(message);
    }

    CreateOscilloscopeSlot();

    if (mUsb)
    {
        const auto& v = mFirmwareVersion;
        ZLOG_INFO(Loggers::kez, "KEZ firmware version: {:d}.{:d}.{:d}, build date: {}, info: {}", v.version.major,
                  v.version.minor, v.version.patch, KezFirmware::TextOf(v.buildDate), KezFirmware::TextOf(v.info));
        auto requirement = CompareFirmwareVersions(v.version, kKezRequiredFirmwareVersion, !mRequireExactVersion);
        if (mIgnoreVersion)
            requirement = FirmwareVersionRequirement::Supported;
        bool containsImage = false;
        {
            std::lock_guard lock(mInterfaceLock);
            containsImage = mInterface->GetSpiFlash().ReadCypressImageType() == CypressImageType::FullImage;
        }
        const auto& r = kKezRequiredFirmwareVersion;
        if (requirement == FirmwareVersionRequirement::UpdateRequired || (!containsImage && mRequireFirmwareInFlash))
        {
            ZLOG_CRITICAL(Loggers::device, "{}",
                          CriticalBanner(fmt::format("Incompatible KEZ firmware version detected!\n"
                                                     "device_contains_firmware_image={}\nPlease update your device to "
                                                     "{}.{}.{}",
                                                     containsImage, r.major, r.minor, r.patch)));
            KezStatePending pending;
            pending.kind = KezPendingKind::KezFirmwareUpdateRequired;
            pending.payload = {v.version.major, v.version.minor, v.version.patch, r.major, r.minor, r.patch,
                               static_cast<uint8_t>(containsImage ? 0 : 1), 0};
            SetStatus(pending, DSInitializing{0, fmt::format("Firmware update required. device version={}.{}.{}, "
                                                             "required version={}.{}.{}",
                                                             v.version.major, v.version.minor, v.version.patch,
                                                             r.major, r.minor, r.patch)});
            return;
        }
        if (requirement == FirmwareVersionRequirement::Unsupported)
        {
            ZLOG_CRITICAL(
                Loggers::device, "{}",
                CriticalBanner(fmt::format("Incompatible KEZ firmware version detected!\nFirmware cannot be "
                                           "automatically updated.\ndevice_contains_firmware_image={}\nRequired "
                                           "version is {}.{}.{}",
                                           containsImage, r.major, r.minor, r.patch)));
            UseState([&](DeviceState) -> std::optional<DeviceState> {
                mStatus = KezErrorState::KezStateError{
                    {v.version.major, v.version.minor, v.version.patch, r.major, r.minor, r.patch, 0, 0},
                    KezStateErrorKind::UnsupportedFirmware};
                return DSError{"Unsupported firmware version - please update to the latest version of Pelto 2"};
            });
            return;
        }
        ZLOG_INFO(Loggers::kez, "Firmware is up-to-date");

        if (v.version.major == 1 && v.version.minor == 0)
        {
            try
            {
                std::lock_guard lock(mInterfaceLock);
                if (const auto log = mInterface->GetSpiFlash().RequestLastAssertLog())
                {
                    const std::string_view text = AssertLogText(*log);
                    ZLOG_INFO(Loggers::kez, "Last assert log:\nASSERT_LOG_BEGIN\n{}\nASSERT_LOG_END",
                              text.empty() ? std::string_view("(empty)") : text);
                    const std::string line(FindAssertLine(text).value_or(std::string_view{}));
                    ZLOG_INFO(Loggers::kez, "Assert line: {}", line);
                    Analytics::EmitEvent("kezFwAssert", {{"msg", line}, {"deviceId", mDeviceId.id}});
                    ZLOG_INFO(Loggers::kez, "Clearing assert log on device");
                    mInterface->GetSpiFlash().ClearAssertLog();
                }
            }
            catch (const DeviceError& error)
            {
                ZLOG_ERROR(Loggers::kez, "Failed to retrieve assert logs: {}", error.message());
                fail(KezStateErrorKind::DeviceError, "Failed to retrieve assert logs");
                return;
            }
        }
    }

    // Each run posts its message and disables itself; the handler enables it again when it
    // wants another cycle, so at most one cycle is queued or running.
    mHeartbeatTask = mExecutor->CreateRepeatingTask(
        [this](Tasks::TaskHandle& task) {
            task.DisableTask();
            mMailbox.Post(HeartbeatMessage{}, true);
        },
        "KezHeartbeat", 0, 2'000'000);
    mWallPowerTask = mExecutor->CreateRepeatingTask(
        [this](Tasks::TaskHandle& task) {
            task.DisableTask();
            mMailbox.Post(PollWallPowerMessage{}, true);
        },
        "KezPollWallPower", 0, 1'000'000);
    if (mUsb)
        mWallPowerTask.EnableTask();

    if (std::holds_alternative<DSInitializing>(GetState()))
    {
        ZLOG_INFO(Loggers::kez, "Waiting for wall power");
        KezStatePending pending;
        pending.kind = KezPendingKind::KezWaitingForWallPower;
        SetStatus(pending, DSInitializing{0, std::string("Waiting for wall power")});
    }
}

KezDevice::~KezDevice()
{
    ZLOG_DEBUG(Loggers::kez, "Destroying KezDevice");
    // The mailbox closes first: an initialisation still running there creates the periodic
    // tasks and adds instruments, which must not happen after they are cancelled and emptied.
    // Handlers that still run see the closing flag and do nothing more.
    mClosing.store(true, std::memory_order_release);
    if (!mMailbox.IsOnMailboxThread())
        mMailbox.Close();
    mHeartbeatTask.Cancel();
    mWallPowerTask.Cancel();
    // The streams post to the mailbox (now unhandled) and deliver packets to the instruments.
    StopBulkReadStream(true);
    StopInterruptReadStream(true);
    StopAsyncReadStream(true);
    mInstruments.Clear();
}

// --- GenericDevice ---------------------------------------------------------------------------

void KezDevice::Initialize()
{
    mMailbox.Post(InitializeMessage{}, true);
}

void KezDevice::ResetToDefault()
{
    ZLOG_INFO(Loggers::kez, "Resetting KezDevice to default configuration");
    mInstruments.ResetToDefault();
}

void KezDevice::OnDisconnected()
{
    if (!mMetadata)
        return;
    std::optional<std::chrono::steady_clock::time_point> critical;
    {
        std::lock_guard lock(mTimeMutex);
        critical = mLastCriticalTemperature;
    }
    RecordKezDisconnection(mMetadata->serial.value, {SteadyNow(), critical});
}

// --- accessors -------------------------------------------------------------------------------

KezDeviceSignalOffsets KezDevice::GetSignalOffsets() const
{
    std::lock_guard lock(mTimeMutex);
    ZELKOR_ASSERT(mSignalOffsets.has_value(), "mSignalOffsets.has_value()");
    return *mSignalOffsets;
}

Graph::GraphTime KezDevice::GetOriginTime() const
{
    std::lock_guard lock(mTimeMutex);
    return mOriginTime;
}

KezDeviceStatus KezDevice::GetStatus() const
{
    KezDeviceStatus result;
    const_cast<KezDevice*>(this)->UseState([&](DeviceState state) -> std::optional<DeviceState> {
        result = {state, mStatus};
        return std::nullopt;
    });
    return result;
}

Graph::GraphTime KezDevice::TimestampToGraphTime(uint64_t timestamp) const
{
    ZELKOR_ASSERT(mConstants.has_value(), "device constants are known");
    return GetOriginTime() + static_cast<double>(timestamp) / mConstants->mTimestampRateHz;
}

std::optional<uint64_t> KezDevice::GraphTimeToTimestamp(const Graph::GraphTime& time) const
{
    ZELKOR_ASSERT(mConstants.has_value(), "device constants are known");
    const double d = time.GetDifferenceSeconds(GetOriginTime());
    if (d < 0)
        return std::nullopt;
    const double x = d * mConstants->mTimestampRateHz;
    constexpr double kTwo63 = 9223372036854775808.0;
    if (x >= 18446744073709551616.0)
        return std::numeric_limits<uint64_t>::max();
    if (x >= kTwo63)
        return static_cast<uint64_t>(x - kTwo63) + (uint64_t{1} << 63);
    return static_cast<uint64_t>(x);
}

}  // namespace Zelkor
