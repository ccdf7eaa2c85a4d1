// The emulated firmware and the host each name the numbers of the wire in their own header;
// both readings must give every name the same number.
#include "kez_device/emulated/EmulatedKezRequests.h"
#include "kez_device/protocol/KezRequests.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace Zelkor::Testing {

namespace {

template <ReflectedEnum E>
std::optional<uint64_t> NumberNamed(std::string_view name)
{
    for (E value : ZelkorEnumValues(E{}))
        if (EnumToName(value) == name)
            return static_cast<uint64_t>(value);
    return std::nullopt;
}

// Every name of Host stands in Emulated with the same number, and neither has more names.
template <ReflectedEnum Host, ReflectedEnum Emulated>
void ExpectSameNumbers()
{
    EXPECT_EQ(EnumCount<Host>(), EnumCount<Emulated>());
    for (Host value : ZelkorEnumValues(Host{}))
    {
        const std::string_view name = EnumToName(value);
        EXPECT_EQ(NumberNamed<Emulated>(name), static_cast<uint64_t>(value)) << name;
    }
}

}  // namespace

TEST(RequestNumbers, TheHostAndTheEmulatedFirmwareGiveEveryControlRequestTheSameNumber)
{
    ExpectSameNumbers<KezFirmware::KezRequest, EmulatedKezRequest>();
}

TEST(RequestNumbers, TheHostAndTheEmulatedFirmwareGiveEverySecondChannelCommandTheSameCode)
{
    ExpectSameNumbers<KezFirmware::KezCmd2Command, EmulatedKezCmd2Command>();
}

}  // namespace Zelkor::Testing
