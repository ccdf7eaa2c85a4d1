/*
 * Decodes the wall power condition from an event parameter and packs the update progress into the
 * status payload, bit for bit in host byte order.
 */
#include "kez_device/KezFirmwareUpdate.h"

#include <cstring>

namespace Zelkor {

std::optional<KezWallPowerCondition> WallPowerConditionOf(uint32_t parameter)
{
    // Only bits 8 to 11 count: 0x123 gives 0x100. A value outside the enum gives nullopt.
    const uint32_t condition = parameter & 0xF00;
    for (const KezWallPowerCondition value : ZelkorEnumValues(KezWallPowerCondition{}))
        if (static_cast<uint32_t>(value) == condition)
            return value;
    return std::nullopt;
}

std::array<uint8_t, 8> FirmwareUpdateProgressPayload(double progress)
{
    std::array<uint8_t, 8> payload{};
    static_assert(sizeof(double) == payload.size());
    std::memcpy(payload.data(), &progress, sizeof progress);
    return payload;
}

double FirmwareUpdateProgressOf(const std::array<uint8_t, 8>& payload)
{
    double progress = 0;
    std::memcpy(&progress, payload.data(), sizeof progress);
    return progress;
}

}  // namespace Zelkor
