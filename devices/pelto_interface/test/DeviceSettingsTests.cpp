/*
 * Checks how device settings derive the sample rates a user may choose from the enabled channels
 * and the speed of the USB link. Helpers build three kinds of model: digital only, analog basic
 * with a fixed list of rate pairs, and analog advanced with separate digital and analog rate
 * tables. The tests ask for the options, choose one and check the resulting bit rate and channel
 * states. An option is offered only if its bit rate fits the budget of the link, and asking a
 * model for another kind's options is a contract violation.
 */
#include "pelto_interface/DeviceSettings.h"

#include "zelkor_base/testing/DeathTestLog.h"

#include <gtest/gtest.h>

namespace Zelkor::Testing {
namespace {

// Builds a model whose channels are Selectable and start enabled, so a test can switch some of
// them off to lower the required bit rate.
DeviceSettings DigitalOnly(UsbSpeed speed, uint32_t channels)
{
    DeviceSettings settings(DeviceType::Pelto16, {7, DeviceType::Pelto16}, false);
    for (uint32_t i = 0; i < channels; ++i)
        settings.AddChannel(ChannelKind::Digital, ChannelMode::Selectable, ChannelMode::NotPresent, 0, 0);
    settings.SetUsbSpeed(speed);
    // Given out of order on purpose of the check: the options come back with the fastest rate
    // first.
    settings.SetDigitalOnlyOptions({100000, 1000000, 750000, 375000});
    return settings;
}

// The small analog-basic model: channel 0 digital and selectable analog, three digital channels.
DeviceSettings AnalogBasic(UsbSpeed speed)
{
    // The analog side of channel 0 is the only one here that can be switched; the digital sides
    // are AlwaysEnabled, so four digital channels count in every bit rate.
    DeviceSettings settings(DeviceType::Pelto4, {9, DeviceType::Pelto4}, true);
    settings.AddChannel(ChannelKind::DigitalAndAnalog, ChannelMode::AlwaysEnabled, ChannelMode::Selectable, 0, 5);
    for (int i = 0; i < 3; ++i)
        settings.AddChannel(ChannelKind::Digital, ChannelMode::AlwaysEnabled, ChannelMode::NotPresent, 0, 0);
    settings.SetUsbSpeed(speed);
    // The arguments are digital rate and its valid flag, physical analog rate and its valid flag,
    // bit rate level, downsampled flag and delivered analog rate. The second option samples at 6
    // MHz but delivers 125 kHz, and the third has no analog rate at all. The 8 after the list is
    // the number of bits per analog sample.
    settings.SetAnalogBasicOptions({SampleRateOption(12000000, true, 6000000, true, 0, false, 6000000),
                                    SampleRateOption(12000000, true, 6000000, true, 0, true, 125000),
                                    SampleRateOption(12000000)},
                                   8);
    return settings;
}

// Enables the first `digital` digital sides and the first `analog` analog sides of eight channels.
// The two ranges overlap, so with 4 and 2 the channels 0 and 1 count once on each side.
DeviceSettings AnalogAdvanced(UsbSpeed speed, uint32_t digital, uint32_t analog)
{
    DeviceSettings settings(DeviceType::Pelto8, {11, DeviceType::Pelto8}, false);
    for (uint32_t i = 0; i < 8; ++i)
    {
        settings.AddChannel(i < 8 ? ChannelKind::DigitalAndAnalog : ChannelKind::Digital, ChannelMode::Selectable,
                            ChannelMode::Selectable, -10, 10);
        // Both sides are set explicitly because a Selectable side starts out enabled.
        settings.ChannelConfigByIndex(i).EnableDigital(i < digital);
        settings.ChannelConfigByIndex(i).EnableAnalog(i < analog);
    }
    settings.SetUsbSpeed(speed);
    // Hands over both rate tables and 12 bits per analog sample, the factor that appears in the
    // budget sums below.
    settings.SetAnalogAdvancedOptions(LegacyRateTables::kRulanAnalogRates, LegacyRateTables::kRulanDigitalRates, 12);
    return settings;
}

TEST(ChannelConfiguration, StatesDeriveFromKindAndMode)
{
    // An Unavailable side starts as Disabled and a NotPresent side as NotApplicable, while
    // AlwaysEnabled and Selectable sides start as Enabled.
    const ChannelConfiguration analogOnly(ChannelKind::Analog, ChannelMode::NotPresent, ChannelMode::Unavailable, 0, 1);
    EXPECT_EQ(analogOnly.GetDigitalState(), ChannelEnableState::NotApplicable);
    EXPECT_EQ(analogOnly.GetAnalogState(), ChannelEnableState::Disabled);
    const ChannelConfiguration digital(ChannelKind::Digital, ChannelMode::Unavailable, ChannelMode::NotPresent, 0, 0);
    EXPECT_EQ(digital.GetDigitalState(), ChannelEnableState::Disabled);
    EXPECT_EQ(digital.GetAnalogState(), ChannelEnableState::NotApplicable);
    ChannelConfiguration both(ChannelKind::DigitalAndAnalog, ChannelMode::AlwaysEnabled, ChannelMode::Selectable, 0, 5);
    EXPECT_TRUE(both.IsDigitalEnabled());
    EXPECT_TRUE(both.IsAnalogEnabled());
    both.EnableDigital(true);  // allowed on an always-enabled side
    both.EnableAnalog(false);
    EXPECT_FALSE(both.CountsAnalog());
    ChannelConfiguration notPresent(ChannelKind::Analog, ChannelMode::NotPresent, ChannelMode::Selectable, 0, 5);
    // Enabling a side that is NotPresent is accepted and changes its state, so code that counts
    // channels must use CountsDigital(), which also looks at the kind.
    notPresent.EnableDigital(true);
    EXPECT_EQ(notPresent.GetDigitalState(), ChannelEnableState::Enabled);
    EXPECT_FALSE(notPresent.CountsDigital());  // an analog-only channel never counts digitally
}

TEST(DeviceSettings, InterfaceLimitsByLinkSpeed)
{
    struct Case
    {
        UsbSpeed speed;
        // Number of digital channels left enabled out of the 16 in the model.
        uint32_t channels;
        std::vector<uint32_t> expected;
    };
    // The limit is inclusive: with 16 channels at full speed, 375000 x 16 is again exactly
    // 6,000,000, while 750000 x 16 is too much. With no channels the required bit rate is 0, so no
    // rate is dropped.
    const Case cases[] = {
        {UsbSpeed::USB_FULL_SPEED, 8, {750000, 375000, 100000}},  // 750000 x 8 = 6,000,000 exactly
        {UsbSpeed::USB_FULL_SPEED, 16, {375000, 100000}},
        {UsbSpeed::USB_HIGH_SPEED, 16, {1000000, 750000, 375000, 100000}},
        {UsbSpeed::USB_FULL_SPEED, 0, {1000000, 750000, 375000, 100000}},
    };
    for (const auto& c : cases)
    {
        DeviceSettings settings = DigitalOnly(c.speed, 16);
        for (uint32_t i = c.channels; i < 16; ++i)
            settings.ChannelConfigByIndex(i).EnableDigital(false);
        // The list starts with an entry that no model offers, which shows that the call replaces
        // the content instead of adding to it.
        std::vector<SampleRateOption> options{SampleRateOption(1)};
        settings.GetDigitalOnlyPerforamnceOptions(options);
        std::vector<uint32_t> rates;
        for (const auto& o : options)
            rates.push_back(o.DigitalSampleRateHz());
        EXPECT_EQ(rates, c.expected) << EnumToName(c.speed) << " " << c.channels;
    }
    // 3,000,000,000 fits an unsigned 32-bit value but not a signed one, so this result must stay
    // unsigned.
    EXPECT_EQ(DigitalOnly(UsbSpeed::USB_SUPER_SPEED, 1).GetInterfaceMaximumBitRate(), 3000000000u);
}

TEST(DeviceSettings, ChoosingADigitalOptionGivesItsBitRate)
{
    DeviceSettings settings = DigitalOnly(UsbSpeed::USB_HIGH_SPEED, 16);
    // Switched off before the option is chosen, so 15 channels count: 15 x 750000 = 11,250,000
    // bits per second.
    settings.ChannelConfigByIndex(3).EnableDigital(false);
    settings.SetDigitalOnlyPerformanceOption(SampleRateOption(750000));
    EXPECT_EQ(settings.GetRequiredBitRate(), 15u * 750000u);
    std::vector<uint32_t> digital, analog;
    settings.GetEnabledChannelIndexes(digital, analog);
    EXPECT_EQ(digital.size(), 15u);
    EXPECT_TRUE(analog.empty());
    // The copy must carry the chosen option along, not just the channels.
    const DeviceSettings copy = settings;
    EXPECT_EQ(copy.GetSampleRateOption(), SampleRateOption(750000));
}

TEST(DeviceSettings, AnalogBasicChoiceDisablesSelectableAnalogSides)
{
    DeviceSettings settings = AnalogBasic(UsbSpeed::USB_HIGH_SPEED);
    std::vector<SampleRateOption> options;
    settings.GetAnalogBasicPerformanceOptions(options);
    ASSERT_EQ(options.size(), 3u);
    // This option has an analog rate, so the analog side stays enabled. The sum is 48,000,000
    // digital plus 48,000,000 analog bits; using the delivered 125 kHz would give only 1,000,000
    // for the analog part.
    settings.SetAnalogBasicPerformanceOption(options[1]);
    EXPECT_TRUE(settings.ChannelConfigByIndex(0).IsAnalogEnabled());
    // Downsampled: the physical rate counts.
    EXPECT_EQ(settings.GetRequiredBitRate(), 4u * 12000000u + 6000000u * 8u);
    // Choosing an option without an analog rate switches the selectable analog side off as a side
    // effect.
    settings.SetAnalogBasicPerformanceOption(options[2]);
    EXPECT_FALSE(settings.ChannelConfigByIndex(0).IsAnalogEnabled());
    // The choice only ever switches analog off here. The bit rate therefore stays at the digital
    // 48,000,000 although this option has a valid analog rate.
    settings.SetAnalogBasicPerformanceOption(options[0]);
    EXPECT_FALSE(settings.ChannelConfigByIndex(0).IsAnalogEnabled());  // not switched back on
    EXPECT_EQ(settings.GetRequiredBitRate(), 4u * 12000000u);

    // The four digital channels alone need 48 Mbit/s, far above the 6 Mbit/s of full speed, so no
    // option is left and the earlier content of the list is gone.
    DeviceSettings full = AnalogBasic(UsbSpeed::USB_FULL_SPEED);
    full.GetAnalogBasicPerformanceOptions(options);
    EXPECT_TRUE(options.empty());
}

TEST(DeviceSettings, AnalogAdvancedBudgetLevels)
{
    std::vector<std::vector<SampleRateOption>> lists;
    // With only one kind of channel enabled there is a single list; the five budget levels appear
    // only when digital and analog are mixed.
    AnalogAdvanced(UsbSpeed::USB_HIGH_SPEED, 8, 0).GetAnalogAdvancedPerformanceOptions(lists);
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_EQ(lists[0].front().DigitalSampleRateHz(), 25000000u);  // 8 x 25 MHz = 200 Mbit/s <= 300

    AnalogAdvanced(UsbSpeed::USB_HIGH_SPEED, 0, 2).GetAnalogAdvancedPerformanceOptions(lists);
    ASSERT_EQ(lists.size(), 1u);
    // All ten entries of the analog table fit, since even two channels at 10 MHz with 12 bits need
    // only 240 Mbit/s.
    EXPECT_EQ(lists[0].size(), 10u);
    EXPECT_FALSE(lists[0][0].IsDownsampled());
    EXPECT_TRUE(lists[0][5].IsDownsampled());  // (1,250,000, 125,000)

    const DeviceSettings mixed = AnalogAdvanced(UsbSpeed::USB_HIGH_SPEED, 4, 2);
    mixed.GetAnalogAdvancedPerformanceOptions(lists);
    ASSERT_EQ(lists.size(), 5u);
    for (uint32_t level = 0; level < 5; ++level)
        for (const auto& o : lists[level])
        {
            EXPECT_EQ(o.BitRateLevel(), level);
            // The budget shrinks by a fifth of the link limit per level: 300, 240, 180, 120 and 60
            // Mbit/s for levels 0 to 4.
            const uint64_t budget = 300000000ULL * (10 - 2 * level) / 10;
            // Downsampled pairs are charged at their physical rate as well, because that is what
            // crosses the link.
            EXPECT_LE(2ULL * o.AnalogPhysicalSampleRateHz() * 12 + 4ULL * o.DigitalSampleRateHz(), budget);
        }
    // The full budget keeps the 10 MHz pair with the fastest digital rate that fits beside it
    // (2 x 10 MHz x 12 = 240 Mbit/s, 4 x 10 MHz = 40); at 20 per cent the first pair that fits
    // is 1.25 MHz with 5 MHz digital.
    EXPECT_EQ(lists[0][0].AnalogPhysicalSampleRateHz(), 10000000u);
    EXPECT_EQ(lists[0][0].DigitalSampleRateHz(), 10000000u);
    EXPECT_EQ(lists[4][0].AnalogPhysicalSampleRateHz(), 1250000u);
    // 2 x 1.25 MHz x 12 is 30 Mbit/s and 4 x 5 MHz is 20, together 50 of the 60 allowed.
    EXPECT_EQ(lists[4][0].DigitalSampleRateHz(), 5000000u);

    // At full speed every budget derives from 6 Mbit/s: the lowest (1.2 Mbit/s) holds nothing.
    AnalogAdvanced(UsbSpeed::USB_FULL_SPEED, 4, 2).GetAnalogAdvancedPerformanceOptions(lists);
    ASSERT_EQ(lists.size(), 5u);
    // The list for a level with no fitting pair stays in place but is empty, so the index still
    // equals the level, and a caller must check before taking its first entry.
    EXPECT_TRUE(lists[4].empty());
}

TEST(DeviceSettings, AnalogAdvancedChoiceNeedsTheLevelAsListed)
{
    DeviceSettings settings = AnalogAdvanced(UsbSpeed::USB_HIGH_SPEED, 4, 2);
    std::vector<std::vector<SampleRateOption>> lists;
    settings.GetAnalogAdvancedPerformanceOptions(lists);
    const SampleRateOption atTwo = lists[2][0];
    // Copies every rate and flag and changes only the level to 0. The two still differ, so the
    // level is part of equality and an option should be passed back as it was listed.
    const SampleRateOption asLevelZero(atTwo.DigitalSampleRateHz(), true, atTwo.AnalogPhysicalSampleRateHz(), true, 0,
                                       atTwo.IsDownsampled(), atTwo.AnalogSampleRateHz());
    EXPECT_FALSE(atTwo == asLevelZero);
    settings.SetAnalogAdvancedPerformanceOption(atTwo);
    EXPECT_EQ(settings.GetSampleRateOption().BitRateLevel(), 2u);
}

TEST(DeviceSettings, TwoFpgaTablesAsStored)
{
    EXPECT_EQ(LegacyRateTables::kRulanDigitalRates.size(), 11u);
    // The budget test relies on this count, where each analog entry yields one option.
    EXPECT_EQ(LegacyRateTables::kRulanAnalogRates.size(), 10u);
    EXPECT_EQ(LegacyRateTables::kQorvanDigitalRates.size(), 15u);
    EXPECT_EQ(LegacyRateTables::kQorvanAnalogRates.size(), 11u);
    EXPECT_EQ(LegacyRateTables::kQorvanVoltageNames[2], "3.3+ Volts");
}

TEST(DeviceSettingsDeathTest, ContractViolations)
{
    ZELKOR_EXPECT_DEATH(SampleRateOption().DigitalSampleRateHz(), "attempt to read un-set SampleRateOption");
    // A rate can be read only if its own valid flag is set. Here the option is set, but only its
    // analog half is valid.
    ZELKOR_EXPECT_DEATH(SampleRateOption(0, false, 5, true, 0, false, 5).DigitalSampleRateHz(),
                        "digital sample rate is not valid");
    ZELKOR_EXPECT_DEATH(SampleRateOption(5).AnalogPhysicalSampleRateHz(), "analog sample rate is not valid");
    // With two channels the valid indexes are 0 and 1.
    ZELKOR_EXPECT_DEATH(DigitalOnly(UsbSpeed::USB_HIGH_SPEED, 2).ChannelConfigByIndex(2), "index out of range");
    ZELKOR_EXPECT_DEATH(DigitalOnly(UsbSpeed::USB_HIGH_SPEED, 2).SetDigitalOnlyPerformanceOption(SampleRateOption(7)),
                        "attempted to set invalid sample rate");
    // The block gives the call a local list to fill; the death comes from asking a digital-only
    // model for analog basic options.
    ZELKOR_EXPECT_DEATH(
        {
            std::vector<SampleRateOption> o;
            DigitalOnly(UsbSpeed::USB_HIGH_SPEED, 2).GetAnalogBasicPerformanceOptions(o);
        },
        "invalid performance interface type");
    // Without an enabled channel there is no bit rate to weigh against the budget, so the call
    // refuses instead of returning an empty list.
    ZELKOR_EXPECT_DEATH(
        {
            std::vector<std::vector<SampleRateOption>> o;
            AnalogAdvanced(UsbSpeed::USB_HIGH_SPEED, 0, 0).GetAnalogAdvancedPerformanceOptions(o);
        },
        "no channels selected");
    ZELKOR_EXPECT_DEATH(AnalogAdvanced(UsbSpeed::USB_HIGH_SPEED, 4, 2)
                            .SetAnalogAdvancedPerformanceOption(SampleRateOption(3, true, 3, true, 0, false, 3)),
                        "invalid sample rate option");
    // An AlwaysEnabled side accepts being enabled again but not being disabled.
    ZELKOR_EXPECT_DEATH(
        ChannelConfiguration(ChannelKind::Digital, ChannelMode::AlwaysEnabled, ChannelMode::NotPresent, 0, 0)
            .EnableDigital(false),
        "invalid enable state");
    // Unlike a NotPresent side, an Unavailable one refuses to be enabled.
    ZELKOR_EXPECT_DEATH(
        ChannelConfiguration(ChannelKind::Digital, ChannelMode::Unavailable, ChannelMode::NotPresent, 0, 0)
            .EnableDigital(true),
        "digital channel cannot be enabled");
    ZELKOR_EXPECT_DEATH(DeviceSettings(DeviceType::Kez, {}, false).GetPerformanceInterfaceType(), "Invalid device");
}

}  // namespace
}  // namespace Zelkor::Testing
