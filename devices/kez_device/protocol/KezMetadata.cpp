/*
 * Checks raw numbers against the part-number enumerations, converts the main board record between
 * its optional-pod and known-pod forms, and maps records to JSON members. The environment override
 * passes through the same validator as other pod numbers, and its optional result has the form
 * NarrowPodType accepts.
 */
#include "kez_device/protocol/KezMetadata.h"

#include "base_device/DeviceErrors.h"

#include "zelkor_base/NumberParsing.h"
#include "zelkor_base/Utilities.h"

#include <fmt/format.h>

namespace Zelkor {

namespace {

// Searches the enumerators one by one, comparing as uint64_t so that a large input is not cut
// before the test. For pods, 99200059 yields KezPod_2ch_100Mhz_9b_100Ms, while 99200058 yields
// nothing.
template <ReflectedEnum E>
std::optional<E> Validate(uint64_t value)
{
    for (E candidate : ZelkorEnumValues(E{}))
        if (static_cast<uint64_t>(candidate) == value)
            return candidate;
    return std::nullopt;
}

}  // namespace

std::optional<KezPodPartNumber> ToKezPodPartNumber(uint64_t value) { return Validate<KezPodPartNumber>(value); }
std::optional<KezMainBoardPartNumber> ToKezMainBoardPartNumber(uint64_t value)
{
    return Validate<KezMainBoardPartNumber>(value);
}
std::optional<KezAfeBoardPartNumber> ToKezAfeBoardPartNumber(uint64_t value)
{
    return Validate<KezAfeBoardPartNumber>(value);
}
std::optional<KezLaSmartCableAssemblyPartNumber> ToKezLaSmartCableAssemblyPartNumber(uint64_t value)
{
    return Validate<KezLaSmartCableAssemblyPartNumber>(value);
}
std::optional<KezLaSmartCableBoardPartNumber> ToKezLaSmartCableBoardPartNumber(uint64_t value)
{
    return Validate<KezLaSmartCableBoardPartNumber>(value);
}

KezDeviceMetadataNullable KezDeviceMetadata::ToNullable() const
{
    // Filled by position, so the order must follow the member declarations of
    // KezDeviceMetadataNullable.
    return {metadataVersion, podPartNumber, boardPartNumber, boardRevision, boardId, serial};
}

KezDeviceMetadata KezDeviceMetadataNullable::NarrowPodType(std::optional<KezPodPartNumber> podOverride) const
{
    // An override wins even over a stored pod number; this record itself stays unchanged.
    const std::optional<KezPodPartNumber> pod = podOverride ? podOverride : mPodPartNumber;
    if (!pod)
        throw DeviceError("To narrow the pod type, either the existing pod part number or the override must be set");
    return {metadataVersion, *pod, boardPartNumber, boardRevision, boardId, serial};
}

void KezDeviceMetadataNullable::Serialize(KezDeviceMetadataNullable& self, SerializeData& data)
{
    SerializeByPointer(self.metadataVersion, "/metadataVersion", data);
    SerializeByPointer(self.mPodPartNumber, "/podPartNumber", data);
    SerializeByPointer(self.boardPartNumber, "/boardPartNumber", data);
    SerializeByPointer(self.boardRevision, "/boardRevision", data);
    SerializeByPointer(self.boardId, "/boardId", data);
    SerializeByPointer(self.serial, "/serial", data);
}

// Reading leaves afeSettingConstants as they were in `self`, so a default-built record filled from
// JSON alone keeps them at zero.
void KezAfeMetadata::Serialize(KezAfeMetadata& self, SerializeData& data)
{
    SerializeByPointer(self.metadataVersion, "/metadataVersion", data);
    SerializeByPointer(self.boardPartNumber, "/boardPartNumber", data);
    SerializeByPointer(self.boardRevision, "/boardRevision", data);
    SerializeByPointer(self.boardId, "/boardId", data);
    SerializeByPointer(self.afeFsRange, "/afeFsRange", data);
    SerializeByPointer(self.targetTemperature, "/targetTemperature", data);
}

std::optional<KezPodPartNumber> GetPodPartNumberOverride()
{
    const std::optional<std::string> text = Utilities::GetEnvironmentVar(kPodPartNumberOverrideVariable);
    // Unset is no error: the empty result lets NarrowPodType fall back on the stored number.
    if (!text)
        return std::nullopt;
    std::optional<KezPodPartNumber> pod;
    try
    {
        pod = ToKezPodPartNumber(ParseUnsignedInteger(*text));
    }
    catch (const std::exception&)
    {
        // A parse failure ends in the same empty state as an unlisted number such as 99200071, so
        // the single check below reports both with the original text.
        pod.reset();
    }
    if (!pod)
        throw DeviceError(fmt::format("Invalid pod part number override: {}", *text));
    return pod;
}

}  // namespace Zelkor
