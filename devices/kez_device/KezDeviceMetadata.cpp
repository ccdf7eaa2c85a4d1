// The board records a device starts from: the built-in ones of a simulated device, or the
// endpoints, firmware version and metadata a USB device reports. A failure to read them enters
// the error state with its reason and throws.
#include "kez_device/KezDevice.h"

#include "kez_device/protocol/KezErrors.h"
#include "kez_device/protocol/KezMetadataForms.h"

#include "zelkor_base/Logging.h"

#include <stdexcept>

namespace Zelkor {

// Fills the board members that ReadMetadata would otherwise set, using fixed values in place of
// flash reads. The firmware version still comes from mInterface, so that must exist before this
// runs.
void KezDevice::UseSimulatedBoard()
{
    KezDeviceMetadata metadata;
    metadata.metadataVersion = KezDeviceMetadataVersion::Initial;
    // A pod override replaces the built-in part number 99200070, and the constants looked up below
    // follow whichever number was chosen.
    metadata.podPartNumber = mSwitches.podOverride.value_or(static_cast<KezPodPartNumber>(99200070));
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

void KezDevice::FindEndpoints()
{
    // Returns a copy of the first endpoint with exactly this address, or nullopt if the device
    // lists none.
    const auto find = [this](uint8_t address) -> std::optional<UsbEndpoint> {
        for (const auto& endpoint : mUsb->GetEndpoints())
            if (endpoint.GetAddress() == address)
                return endpoint;
        return std::nullopt;
    };
    // The top bit of a USB endpoint address marks the device-to-host direction, so 0x82 is IN
    // endpoint 2; likewise 0x81 and 0x84 are IN endpoints 1 and 4.
    mBulkEndpoint = find(0x82);
    if (!mBulkEndpoint)
        throw DeviceError("Failed to find KEZ bulk endpoint");
    mInterruptEndpoint = find(0x81);
    if (!mInterruptEndpoint)
        throw DeviceError("Failed to find KEZ interrupt endpoint");
    // Unlike the two above, this endpoint is optional: a device without it still passes, and
    // mAsyncEndpoint stays empty, so code using it has to check first.
    mAsyncEndpoint = find(0x84);
}

// Members are assigned as each step succeeds, so a throw partway leaves the earlier ones set; a
// failing AFE read, for example, comes after mMetadata and mDeviceId have changed.
void KezDevice::ReadMetadata()
{
    mFirmwareVersion = mInterface->GetFirmwareVersion();
    try
    {
        const KezDeviceMetadataNullable stored = mInterface->GetSpiFlash().ReadMetadata();
        mMetadata = stored.NarrowPodType(mSwitches.podOverride);
        mDeviceId.id = mMetadata->boardId.value;
        mAfeMetadata = mInterface->ReadAfeMetadata();
        // Throws std::out_of_range for a pod number without constants, which the last handler
        // turns into an unsupported hardware error.
        mConstants = GetKezDeviceConstants(static_cast<uint64_t>(mMetadata->podPartNumber));
        // Logs the record as stored, before the pod override was applied, so its pod type can
        // differ from the one in mMetadata.
        ZLOG_INFO(Loggers::kez, "Read KEZ and AFE Metadata: \n{}\n{}", FormatKezDeviceMetadata(stored),
                  FormatKezAfeMetadata(mAfeMetadata));
    }
    catch (const MetadataError& error)
    {
        ZLOG_WARN(Loggers::kez, "Failed to deserialize metadata: {}", error.Result());
        const auto result = error.Result();
        // These three results mean the record names a version, part or revision not handled here;
        // every other result counts as bad metadata.
        if (result == MetadataResult::UnsupportedMetadataVersion || result == MetadataResult::UnrecognizedPartNumber ||
            result == MetadataResult::UnrecognizedRevision)
        {
            FailConstruction(KezStateErrorKind::UnsupportedHardware, "Unsupported hardware");
            throw DeviceRevisionUnsupportedError("Unknown");
        }
        FailConstruction(KezStateErrorKind::BadMetadata, "Failed to deserialize device metadata");
        // Rethrows the original MetadataError, so the caller still sees its result code, whereas
        // the unsupported branch replaces the exception type.
        throw;
    }
    catch (const DeviceError&)
    {
        FailConstruction(KezStateErrorKind::BadMetadata, "Failed to read device metadata");
        throw;
    }
    catch (const std::out_of_range&)
    {
        // A pod part number without constants is hardware this program does not know.
        FailConstruction(KezStateErrorKind::UnsupportedHardware, "Unsupported hardware");
        throw DeviceRevisionUnsupportedError("Unknown");
    }
}

}  // namespace Zelkor
