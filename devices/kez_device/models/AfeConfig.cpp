/*
 * Numbers the analog front-end settings and converts between number and setting. BuildAllConfigs
 * fills the table at compile time; ForConfigNumber goes from number to entry, GetConfigNumber
 * searches back, and GetMaxAttenuatedConfiguration takes the last entry that IsDisabled does not
 * rule out. The table index is the number, so the order of the entries must not change. The rest
 * gives the configuration types their JSON fields and log text.
 */
#include "kez_device/models/AfeConfig.h"

#include "zelkor_base/Assert.h"

#include <algorithm>
#include <stdexcept>

namespace Zelkor {

namespace {

// Splits each number into its parts: for 36, 36 / 22 = 1 attenuator, (36 / 11) % 2 = 1 for LowGain
// and 36 % 11 = 3 ladder steps, so -6 dB.
constexpr std::array<AfeConfig_RawHardware, KezConstants::TotalAfeConfigurations> BuildAllConfigs()
{
    std::array<AfeConfig_RawHardware, KezConstants::TotalAfeConfigurations> table{};
    for (int32_t number = 0; number < KezConstants::TotalAfeConfigurations; ++number)
    {
        const int32_t attenuators = number / 22;
        const int32_t preamp = (number / 11) % 2;
        const int32_t ladderStep = number % 11;
        AfeConfig_RawHardware& entry = table[static_cast<size_t>(number)];
        // The first relay is on for one or two attenuators, the second only for two, so attenuator
        // 2 alone is in no entry.
        entry.mAttenuator1 = attenuators >= 1;
        entry.mAttenuator2 = attenuators >= 2;
        entry.mVgaConfig.mPreampMode = preamp == 0 ? VgaPreampMode::HighGain : VgaPreampMode::LowGain;
        entry.mVgaConfig.mPowerMode = VgaPowerMode::HighImpedance;
        entry.mVgaConfig.mFilter = BandwidthLimit::MHz_350;
        entry.mVgaConfig.mLadderAttenuation = static_cast<int8_t>(-2 * ladderStep);
        entry.mDacVoltage = 0.0;
    }
    return table;
}

}  // namespace

// Constant-initialised, so it is ready before any dynamic initialisation that might use it.
constinit const std::array<AfeConfig_RawHardware, KezConstants::TotalAfeConfigurations>
    AfeConfig_RawHardware::AllConfigs = BuildAllConfigs();

AfeConfig_RawHardware AfeConfig_RawHardware::ForConfigNumber(int32_t number)
{
    // Checked while still signed: after the cast to size_t a negative number would be a huge
    // index.
    if (number < 0 || number >= KezConstants::TotalAfeConfigurations)
        throw std::out_of_range(fmt::format("AFE configuration number {} is not in 0..{}", number,
                                            KezConstants::TotalAfeConfigurations - 1));
    return AllConfigs[static_cast<size_t>(number)];
}

const AfeConfig_RawHardware& AfeConfig_RawHardware::GetMaxAttenuatedConfiguration()
{
    // The search runs from the end: 65 and 64 are disabled by their -20 and -18 dB ladders, so 63
    // is found, with both attenuators, LowGain and -16 dB. The static is initialised once, even
    // under concurrent first calls, and the returned reference stays valid after the call.
    static const AfeConfig_RawHardware MaxAttenuatedConfig = [] {
        const auto last = std::find_if(AllConfigs.rbegin(), AllConfigs.rend(),
                                       [](const AfeConfig_RawHardware& entry) { return !entry.IsDisabled(); });
        ZELKOR_ASSERT(last != AllConfigs.rend());
        return *last;
    }();
    ZELKOR_ASSERT(!MaxAttenuatedConfig.IsDisabled());
    ZELKOR_ASSERT(MaxAttenuatedConfig.mAttenuator1);
    ZELKOR_ASSERT(MaxAttenuatedConfig.mAttenuator2);
    return MaxAttenuatedConfig;
}

int32_t AfeConfig_RawHardware::GetConfigNumber() const
{
    // Only the four fields that vary across the table are compared, so a setting whose DAC voltage
    // was changed still finds its number. No attenuator, LowGain and -4 dB gives 11 + 2 = 13.
    const auto it = std::find_if(AllConfigs.begin(), AllConfigs.end(), [this](const AfeConfig_RawHardware& entry) {
        return entry.mAttenuator1 == mAttenuator1 && entry.mAttenuator2 == mAttenuator2 &&
               entry.mVgaConfig.mLadderAttenuation == mVgaConfig.mLadderAttenuation &&
               entry.mVgaConfig.mPreampMode == mVgaConfig.mPreampMode;
    });
    ZELKOR_ASSERT(it != AllConfigs.end());
    return static_cast<int32_t>(it - AllConfigs.begin());
}

// The ladder rule drops 2 of the 11 steps in all six relay and preamp groups, 12 entries; the
// preamp rule drops the other 9 steps in the two HighGain groups with an attenuator, 18 more,
// which makes 30.
bool AfeConfig_RawHardware::IsDisabled() const
{
    const int8_t ladder = mVgaConfig.mLadderAttenuation;
    if (ladder == -18 || ladder == -20)
        return true;
    return (mAttenuator1 || mAttenuator2) && mVgaConfig.mPreampMode == VgaPreampMode::HighGain;
}

void AfeConfig_VoltageScale::Serialize(AfeConfig_VoltageScale& self, SerializeData& data)
{
    SerializeByPointer(self.mMinVoltageScale, "/minVoltageScale", data);
    SerializeByPointer(self.mMaxVoltageScale, "/maxVoltageScale", data);
}

void AfeConfig_RawHardware::Serialize(AfeConfig_RawHardware& self, SerializeData& data)
{
    SerializeByPointer(self.mAttenuator1, "/attenuator1", data);
    SerializeByPointer(self.mAttenuator2, "/attenuator2", data);
    SerializeByPointer(self.mVgaConfig, "/vgaConfig", data);
    SerializeByPointer(self.mDacVoltage, "/dacVoltage", data);
}

// The VGA fields lie flat in this record, while AfeConfig_RawHardware nests its own under
// /vgaConfig.
void ChannelHardwareState::Serialize(ChannelHardwareState& self, SerializeData& data)
{
    SerializeByPointer(self.mMin, "/min", data);
    SerializeByPointer(self.mMax, "/max", data);
    SerializeByPointer(self.mVoltsPerLsb, "/voltsPerLsb", data);
    SerializeByPointer(self.mAttenuator1, "/attenuator1", data);
    SerializeByPointer(self.mAttenuator2, "/attenuator2", data);
    SerializeByPointer(self.mDacVoltage, "/dacVoltage", data);
    SerializeByPointer(self.mVgaLadderAttenuation, "/vgaLadderAttenuation", data);
    SerializeByPointer(self.mVgaPreampHigh, "/vgaPreampHigh", data);
    SerializeByPointer(self.mVgaLinearGain, "/vgaLinearGain", data);
}

void HardwareState::Serialize(HardwareState& self, SerializeData& data)
{
    SerializeByPointer(self.mChannelStates, "/channelStates", data);
}

}  // namespace Zelkor

using fmt::format_context;

format_context::iterator fmt::formatter<Zelkor::AfeConfig_VoltageScale>::format(
    const Zelkor::AfeConfig_VoltageScale& value, format_context& ctx) const
{
    return fmt::format_to(ctx.out(), "AfeConfig_VoltageScale(min={}, max={})", value.mMinVoltageScale,
                          value.mMaxVoltageScale);
}

format_context::iterator fmt::formatter<Zelkor::AfeConfig_RawHardware>::format(
    const Zelkor::AfeConfig_RawHardware& value, format_context& ctx) const
{
    const Zelkor::VgaConfig& vga = value.mVgaConfig;
    return fmt::format_to(ctx.out(),
                          "AfeConfig_RawHardware(attn1={}, attn2={}, dac={:.6f}, preamp={}, ladder={}, filter={}, "
                          "pwoer={})",
                          value.mAttenuator1, value.mAttenuator2, value.mDacVoltage, vga.mPreampMode,
                          static_cast<int>(vga.mLadderAttenuation), vga.mFilter, vga.mPowerMode);
}

format_context::iterator fmt::formatter<Zelkor::AfeConfig>::format(const Zelkor::AfeConfig& value,
                                                                   format_context& ctx) const
{
    // Prints the alternative held through its own formatter and adds nothing, so the type name in
    // the text tells which kind of setting was asked for.
    return std::visit([&](const auto& alternative) { return fmt::format_to(ctx.out(), "{}", alternative); }, value);
}
