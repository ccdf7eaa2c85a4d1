#pragma once
// The device's own status beside its GenericDevice state: pending (with what it waits for),
// ready, or an error with its machine-readable reason. Each carries eight payload bytes whose
// meaning depends on the kind (firmware versions, update progress, error codes).

#include "base_device/DeviceErrors.h"
#include "base_device/DeviceState.h"
#include "zelkor_base/Enum.h"

#include <array>
#include <cstdint>
#include <variant>

namespace Zelkor {

ZELKOR_ENUM_TYPED(KezPendingKind, uint32_t, None = 0, KezWaitingForWallPower = 1, KezFirmwareUpdateRequired = 2,
                  KezUpdatingFirmware = 3, KezFirmwareUpdateFinished = 4)
// The machine-readable reason of a device's error state (the tag of KezStateError).
ZELKOR_ENUM_TYPED(KezStateErrorKind, uint8_t, BadMetadata = 1, RecentOverheat = 2, ResetLoop = 3, EventStreamError = 4,
                  BulkStreamError = 5, FpgaHealth = 6, FirmwareError = 7, DeviceError = 8, SerializationError = 9,
                  UnsupportedFirmware = 10, UnsupportedHardware = 11)

struct KezStatePending
{
    std::array<uint8_t, 8> payload{};
    KezPendingKind kind = KezPendingKind::None;
    bool operator==(const KezStatePending&) const = default;
};
struct KezStateReady
{
    bool operator==(const KezStateReady&) const = default;
};
namespace KezErrorState {
struct KezStateError
{
    std::array<uint8_t, 8> payload{};
    KezStateErrorKind tag = KezStateErrorKind::DeviceError;
    bool operator==(const KezStateError&) const = default;
};
}  // namespace KezErrorState
using KezStatus = std::variant<KezStatePending, KezStateReady, KezErrorState::KezStateError>;

inline bool IsPending(const KezStatus& status, KezPendingKind kind)
{
    const auto* pending = std::get_if<KezStatePending>(&status);
    return pending != nullptr && pending->kind == kind;
}

inline KezStatePending Pending(KezPendingKind kind, std::array<uint8_t, 8> payload = {})
{
    KezStatePending pending;
    pending.kind = kind;
    pending.payload = payload;
    return pending;
}

struct KezDeviceStatus
{
    DeviceState state;
    KezStatus status;
};

// The status record of a caught device error: a KezSerializationError gives SerializationError,
// a FirmwareError FirmwareError with its code and controller code (two u32 words), a
// CypressError FirmwareError with 0 and its code, anything else DeviceError.
KezErrorState::KezStateError ToKezStateError(const DeviceError& error);

}  // namespace Zelkor
