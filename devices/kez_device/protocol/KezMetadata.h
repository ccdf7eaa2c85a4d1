#pragma once
// The board identity records: the main board's (in the SPI flash), the analog front-end
// board's (in its EEPROM, with the analog calibration constants) and each smart cable's.
// Their part-number, revision and version vocabularies are reflected enumerations: the
// enumerator names are their JSON and text forms (KezMetadataForms.h). Binary encoding and
// decoding: KezMetadataSerialization.h.

#include "zelkor_base/Enum.h"
#include "zelkor_base/Serialization.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace Zelkor {

ZELKOR_ENUM_TYPED(KezPodPartNumber, uint64_t, KezPod_2ch_100Mhz_9b_100Ms = 99200059,
                  KezPod_2ch_100Mhz_9b_1000Ms = 99200060, KezPod_2ch_100Mhz_12b_100Ms = 99200061,
                  KezPod_2ch_100Mhz_12b_1000Ms = 99200062, KezPod_4ch_100Mhz_9b_100Ms = 99200063,
                  KezPod_4ch_100Mhz_9b_1000Ms = 99200064, KezPod_4ch_100Mhz_12b_100Ms = 99200065,
                  KezPod_4ch_100Mhz_12b_1000Ms = 99200066, KezPod_4ch_200Mhz_9b_100Ms = 99200067,
                  KezPod_4ch_200Mhz_9b_1000Ms = 99200068, KezPod_4ch_200Mhz_12b_100Ms = 99200069,
                  KezPod_4ch_200Mhz_12b_1000Ms = 99200070)

ZELKOR_ENUM_TYPED(KezMainBoardPartNumber, uint64_t, KezMain_1_5_GB = 91300009, KezMain_3_GB = 91300010,
                  KezMain_6_GB = 91300011)

ZELKOR_ENUM_TYPED(KezAfeBoardPartNumber, uint64_t, KezAfe_2ch_9b = 91300004, KezAfe_2ch_12b = 91300006,
                  KezAfe_4ch_9b = 91300007, KezAfe_4ch_12b = 91300008)

ZELKOR_ENUM_TYPED(KezLaSmartCableAssemblyPartNumber, uint64_t, Initial = 99200032, DiffDigitalProbe = 99200083)

ZELKOR_ENUM_TYPED(KezLaSmartCableBoardPartNumber, uint64_t, Initial = 91300003, DiffDigitalProbe = 91300016)

ZELKOR_ENUM_TYPED(KezMainBoardRevision, int32_t, Rev01 = 1, Rev0B = 2, Rev0C = 3)
ZELKOR_ENUM_TYPED(KezAfeBoardRevision, int32_t, Rev01 = 1, Rev0A = 2, Rev0D = 3, Rev0E = 4, Rev0F = 5)
ZELKOR_ENUM_TYPED(KezLaSmartCableBoardRevision, int32_t, Rev01 = 1, Rev0A = 2, Rev0B = 3)

// Where two names share a value, the first is the value's name; both names read back.
ZELKOR_ENUM_TYPED(KezDeviceMetadataVersion, uint16_t, Initial = 1, Current = 1)
ZELKOR_ENUM_TYPED(KezAfeMetadataVersion, uint16_t, Initial = 1, Cal2 = 2, Current = 2)
ZELKOR_ENUM_TYPED(KezLaSmartCableMetadataVersion, uint16_t, Initial = 1, Current = 1)

ZELKOR_ENUM_TYPED(KezInstrumentType, int32_t, Oscilloscope = 0, DigitalProbe = 1, DiffDigitalProbe = 2)

// The outcome of encoding or decoding a record; anything but Success makes the caller log
// "Failed to serialize metadata: {}" and raise MetadataError (KezErrors.h).
ZELKOR_ENUM_TYPED(MetadataResult, int32_t, Success = 0, InvalidMagicToken = 1, InvalidCrc = 2,
                  UnsupportedMetadataVersion = 3, NotEnoughData = 4, UnrecognizedPartNumber = 5,
                  UnrecognizedRevision = 6)

// Single-value wrappers; their JSON form is an object with one member "/value".
struct KezBoardId
{
    uint64_t value = 0;
    friend bool operator==(const KezBoardId&, const KezBoardId&) = default;
    static void Serialize(KezBoardId& self, SerializeData& data) { SerializeByPointer(self.value, "/value", data); }
};

struct KezSerialNumber
{
    std::string value;
    friend bool operator==(const KezSerialNumber&, const KezSerialNumber&) = default;
    static void Serialize(KezSerialNumber& self, SerializeData& data)
    {
        SerializeByPointer(self.value, "/value", data);
    }
};

struct KezDeviceMetadataNullable;

// The main board's record with its pod part number known (after narrowing).
struct KezDeviceMetadata
{
    KezDeviceMetadataVersion metadataVersion = KezDeviceMetadataVersion::Current;
    KezPodPartNumber podPartNumber = KezPodPartNumber::KezPod_4ch_200Mhz_12b_1000Ms;
    KezMainBoardPartNumber boardPartNumber = KezMainBoardPartNumber::KezMain_6_GB;
    KezMainBoardRevision boardRevision = KezMainBoardRevision::Rev0C;
    KezBoardId boardId;
    KezSerialNumber serial;

    friend bool operator==(const KezDeviceMetadata&, const KezDeviceMetadata&) = default;
    // The reverse of narrowing: the pod part number in a set optional.
    KezDeviceMetadataNullable ToNullable() const;
};

// The main board's record as it is read from and written to the flash: the pod part
// number is not set when the stored value is none of the twelve.
struct KezDeviceMetadataNullable
{
    KezDeviceMetadataVersion metadataVersion = KezDeviceMetadataVersion::Current;
    std::optional<KezPodPartNumber> mPodPartNumber;
    KezMainBoardPartNumber boardPartNumber = KezMainBoardPartNumber::KezMain_6_GB;
    KezMainBoardRevision boardRevision = KezMainBoardRevision::Rev0C;
    KezBoardId boardId;
    KezSerialNumber serial;

    friend bool operator==(const KezDeviceMetadataNullable&, const KezDeviceMetadataNullable&) = default;

    // The override when there is one, else the record's pod part number; fails with
    // DeviceError "To narrow the pod type, either the existing pod part number or the
    // override must be set" when neither is set.
    KezDeviceMetadata NarrowPodType(std::optional<KezPodPartNumber> podOverride) const;

    // "/metadataVersion", "/podPartNumber" (left out when not set), "/boardPartNumber",
    // "/boardRevision", "/boardId" {"/value"}, "/serial" {"/value"}.
    static void Serialize(KezDeviceMetadataNullable& self, SerializeData& data);
};

struct KezAfeMetadata
{
    static constexpr uint32_t MAX_AFE_CHANNEL_COUNT = 4;
    static constexpr uint32_t AFE_CONFIG_COUNT = 66;
    static constexpr uint32_t kConstantCount = MAX_AFE_CHANNEL_COUNT * AFE_CONFIG_COUNT;  // 264
    static constexpr uint16_t kDefaultAfeFsRange = 0xA000;
    static constexpr float kDefaultTargetTemperature = 50.0f;

    // One channel calibration entry: the ADC-to-voltage transform, then the ADC-to-DAC
    // voltage scale. Entry i belongs to channel i / 66 and front-end configuration i % 66.
    struct AfeSettingConstants
    {
        double scale = 0;
        double translation = 0;
        double adcToDacVoltageScale = 0;
        friend bool operator==(const AfeSettingConstants&, const AfeSettingConstants&) = default;
    };

    KezAfeMetadataVersion metadataVersion = KezAfeMetadataVersion::Current;
    KezAfeBoardPartNumber boardPartNumber = KezAfeBoardPartNumber::KezAfe_4ch_12b;
    KezAfeBoardRevision boardRevision = KezAfeBoardRevision::Rev0F;
    KezBoardId boardId;
    uint16_t afeFsRange = kDefaultAfeFsRange;             // stored from version 2 on
    float targetTemperature = kDefaultTargetTemperature;  // degrees C, stored from version 2 on
    std::array<AfeSettingConstants, kConstantCount> afeSettingConstants{};

    friend bool operator==(const KezAfeMetadata&, const KezAfeMetadata&) = default;

    // "/metadataVersion", "/boardPartNumber", "/boardRevision", "/boardId" {"/value"},
    // "/afeFsRange", "/targetTemperature"; the constants are not part of it.
    static void Serialize(KezAfeMetadata& self, SerializeData& data);
};

struct KezLaSmartCableMetadata
{
    static constexpr uint32_t SizeBytes = 48;

    KezLaSmartCableMetadataVersion metadataVersion = KezLaSmartCableMetadataVersion::Current;
    KezLaSmartCableAssemblyPartNumber assemblyPartNumber = KezLaSmartCableAssemblyPartNumber::Initial;
    KezLaSmartCableBoardPartNumber boardPartNumber = KezLaSmartCableBoardPartNumber::Initial;
    KezLaSmartCableBoardRevision boardRevision = KezLaSmartCableBoardRevision::Rev01;
    KezBoardId boardId;

    friend bool operator==(const KezLaSmartCableMetadata&, const KezLaSmartCableMetadata&) = default;
};

// Validators: the enumeration value for a listed number, else nothing.
std::optional<KezPodPartNumber> ToKezPodPartNumber(uint64_t value);
std::optional<KezMainBoardPartNumber> ToKezMainBoardPartNumber(uint64_t value);
std::optional<KezAfeBoardPartNumber> ToKezAfeBoardPartNumber(uint64_t value);
std::optional<KezLaSmartCableAssemblyPartNumber> ToKezLaSmartCableAssemblyPartNumber(uint64_t value);
std::optional<KezLaSmartCableBoardPartNumber> ToKezLaSmartCableBoardPartNumber(uint64_t value);

// The pod part number from ZELKOR_KEZ_POD_PN_OVERRIDE (decimal or 0x-hexadecimal), or
// nothing when the variable is unset. Any other number, or text that is no number, fails
// with DeviceError "Invalid pod part number override: {text}".
inline constexpr const char* kPodPartNumberOverrideVariable = "ZELKOR_KEZ_POD_PN_OVERRIDE";
std::optional<KezPodPartNumber> GetPodPartNumberOverride();

}  // namespace Zelkor
