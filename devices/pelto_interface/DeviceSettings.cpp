/*
 * Holds a device's channels and rate tables and works out which sample rate options fit the
 * current USB speed and enabled channels. Setup code fills the tables, which are sorted on entry
 * because the option lists rely on fastest-first order. Each Get...Options method rebuilds its
 * list from the present channel states, and the matching Set method accepts an option only if it
 * is in a freshly built list. The chosen option then feeds GetRequiredBitRate. Broken
 * preconditions end in fatal assertions rather than error returns.
 */
#include "pelto_interface/DeviceSettings.h"

#include "pelto_interface/Contract.h"
#include "pelto_interface/RateUtilities.h"

#include <algorithm>

namespace Zelkor {

namespace {

// Selectable channels therefore start enabled, just like those with a fixed mode.
ChannelEnableState StateFor(ChannelMode mode)
{
    return mode == ChannelMode::Unavailable ? ChannelEnableState::Disabled : ChannelEnableState::Enabled;
}

}  // namespace

// The state of the side a channel kind lacks is NotApplicable whatever mode is passed for it, so a
// Digital channel never starts with an enabled analog side.
ChannelConfiguration::ChannelConfiguration(ChannelKind kind, ChannelMode digitalMode, ChannelMode analogMode,
                                           float minVoltage, float maxVoltage)
    : mMinVoltage(minVoltage), mMaxVoltage(maxVoltage), mKind(kind), mDigitalMode(digitalMode), mAnalogMode(analogMode),
      mDigitalState(kind == ChannelKind::Analog ? ChannelEnableState::NotApplicable : StateFor(digitalMode)),
      mAnalogState(kind == ChannelKind::Digital ? ChannelEnableState::NotApplicable : StateFor(analogMode))
{
}

// Switching on is accepted for any available mode, so it is harmless on a channel that is always
// on, while switching off needs a Selectable one. The chosen sample rate option is not rechecked
// here.
void ChannelConfiguration::EnableDigital(bool on)
{
    if (on)
        PELTO_REQUIRE(mDigitalMode != ChannelMode::Unavailable, "digital channel cannot be enabled");
    else
        PELTO_REQUIRE(mDigitalMode == ChannelMode::Selectable, "invalid enable state");
    mDigitalState = on ? ChannelEnableState::Enabled : ChannelEnableState::Disabled;
}

// Stricter than EnableDigital: even switching on requires a Selectable mode.
void ChannelConfiguration::EnableAnalog(bool on)
{
    PELTO_REQUIRE(mAnalogMode == ChannelMode::Selectable, "invalid enable state");
    mAnalogState = on ? ChannelEnableState::Enabled : ChannelEnableState::Disabled;
}

// The stored state matters only for Selectable channels. A channel in any other available mode
// counts even if its state says Disabled. These two predicates drive the channel totals, and
// through them the bandwidth sums.
bool ChannelConfiguration::CountsDigital() const
{
    return mKind != ChannelKind::Analog && mDigitalMode != ChannelMode::Unavailable &&
           (mDigitalMode != ChannelMode::Selectable || mDigitalState == ChannelEnableState::Enabled);
}

bool ChannelConfiguration::CountsAnalog() const
{
    return mKind != ChannelKind::Digital && mAnalogMode != ChannelMode::Unavailable &&
           (mAnalogMode != ChannelMode::Selectable || mAnalogState == ChannelEnableState::Enabled);
}

SampleRateOption::SampleRateOption(uint32_t digitalRateHz)
    : mDigitalSampleRateHz(digitalRateHz), mHasDigitalRate(true), mIsSet(true)
{
}

// The analog rates are far apart in the parameter list: the physical rate comes third and the
// delivered rate last. Both are plain uint32_t, so swapping them compiles without complaint.
SampleRateOption::SampleRateOption(uint32_t digitalRateHz, bool hasDigital, uint32_t analogPhysicalRateHz,
                                   bool hasAnalog, uint32_t bitRateLevel, bool downsampled,
                                   uint32_t analogDeliveredRateHz)
    : mDigitalSampleRateHz(digitalRateHz), mHasDigitalRate(hasDigital), mAnalogSampleRateHz(analogDeliveredRateHz),
      mHasAnalogRate(hasAnalog), mIsSet(true), mIsDownsampled(downsampled),
      mAnalogPhysicalSampleRateHz(analogPhysicalRateHz), mBitRateLevel(bitRateLevel)
{
}

uint32_t SampleRateOption::DigitalSampleRateHz() const
{
    // Being set is checked first, so an empty option is reported as un-set rather than as lacking
    // a digital rate.
    PELTO_REQUIRE(mIsSet, "attempt to read un-set SampleRateOption");
    PELTO_REQUIRE(mHasDigitalRate, "digital sample rate is not valid");
    return mDigitalSampleRateHz;
}

uint32_t SampleRateOption::AnalogPhysicalSampleRateHz() const
{
    PELTO_REQUIRE(mIsSet, "attempt to read un-set SampleRateOption");
    PELTO_REQUIRE(mHasAnalogRate, "analog sample rate is not valid");
    return mAnalogPhysicalSampleRateHz;
}

// A rate must be given exactly when the option has one. The analog side is compared by physical
// rate, so options of 1250000 delivered as 125000 and as 5000 both match 1250000; use operator==
// to tell them apart.
bool SampleRateOption::Matches(std::optional<double> digitalRate, std::optional<double> analogRate) const
{
    if (mHasDigitalRate != digitalRate.has_value() || mHasAnalogRate != analogRate.has_value())
        return false;
    if (digitalRate && *digitalRate != static_cast<double>(mDigitalSampleRateHz))
        return false;
    if (analogRate && *analogRate != static_cast<double>(mAnalogPhysicalSampleRateHz))
        return false;
    return true;
}

// The bit rate level takes part, so the same rates at two levels are different options. The
// downsampled flag is left out; in the advanced lists it follows from the two analog rates, which
// are compared.
bool SampleRateOption::operator==(const SampleRateOption& other) const
{
    return mIsSet == other.mIsSet && mHasAnalogRate == other.mHasAnalogRate &&
           mAnalogPhysicalSampleRateHz == other.mAnalogPhysicalSampleRateHz &&
           mHasDigitalRate == other.mHasDigitalRate && mDigitalSampleRateHz == other.mDigitalSampleRateHz &&
           mBitRateLevel == other.mBitRateLevel && mAnalogSampleRateHz == other.mAnalogSampleRateHz;
}

DeviceSettings::DeviceSettings(DeviceType type, DeviceId id, bool simulated)
    : mDeviceType(type), mDeviceId(id), mDeviceTypeName(DeviceTypeToString(type)), mIsSimulated(simulated)
{
}

void DeviceSettings::AddChannel(ChannelKind kind, ChannelMode digitalMode, ChannelMode analogMode, float minVolts,
                                float maxVolts)
{
    mChannels.emplace_back(kind, digitalMode, analogMode, minVolts, maxVolts);
}

void DeviceSettings::AddVoltageOption(std::string text) { mVoltageOptions.push_back(std::move(text)); }

void DeviceSettings::SetDigitalOnlyOptions(std::vector<uint32_t> rates)
{
    // Descending order carries over to the options offered, fastest first.
    std::sort(rates.begin(), rates.end(), std::greater<>());
    mDigitalSampleRates = std::move(rates);
}

void DeviceSettings::SetAnalogBasicOptions(std::vector<SampleRateOption> options, uint32_t bitsPerSample)
{
    mAnalogBasicOptions = std::move(options);
    mAnalogBitsPerSample = bitsPerSample;
}

void DeviceSettings::SetAnalogAdvancedOptions(std::vector<std::pair<uint32_t, uint32_t>> analogRates,
                                              std::vector<uint32_t> digitalRates, uint32_t bitsPerSample)
{
    // AnalogAdvancedLists stops at the first digital rate that fits and relies on this order for
    // that to be the fastest one.
    std::sort(digitalRates.begin(), digitalRates.end(), std::greater<>());
    // Sorts by the delivered rate, the second of each pair. Stability keeps pairs with equal
    // delivered rates in the order the caller gave them.
    std::stable_sort(analogRates.begin(), analogRates.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    mAdvancedDigitalSampleRates = std::move(digitalRates);
    mAdvancedAnalogSampleRates = std::move(analogRates);
    mAnalogBitsPerSample = bitsPerSample;
}

PerformanceInterfaceType DeviceSettings::GetPerformanceInterfaceType() const
{
    const DeviceModel* model = FindDeviceModel(mDeviceType);
    // Covers both an unknown device type and a model without a performance interface, before the
    // value is dereferenced.
    PELTO_REQUIRE(model && model->performanceInterface, "Invalid device");
    return *model->performanceInterface;
}

// This is the budget that channel rates are weighed against in the option lists, so a slower USB
// connection directly shortens them.
uint64_t DeviceSettings::GetInterfaceMaximumBitRate() const
{
    switch (mUsbSpeed)
    {
    case UsbSpeed::USB_FULL_SPEED: return 6000000;
    case UsbSpeed::USB_HIGH_SPEED: return 300000000;
    case UsbSpeed::USB_SUPER_SPEED: return 3000000000ULL;
    }
    ZELKOR_ASSERT(false, "Invalid USB speed");
    return 0;
}

void DeviceSettings::RequireInterface(PerformanceInterfaceType type) const
{
    PELTO_REQUIRE(GetPerformanceInterfaceType() == type, "invalid performance interface type");
}

void DeviceSettings::GetDigitalOnlyPerforamnceOptions(std::vector<SampleRateOption>& options) const
{
    RequireInterface(PerformanceInterfaceType::DigitalOnly);
    options.clear();
    const uint64_t budget = GetInterfaceMaximumBitRate();
    const uint64_t d = NumEnabledDigitalChannels();
    // Each digital channel costs one bit per sample. At 300000000, three channels allow 100 MHz
    // exactly, while four need 400000000 and drop to the next rate that fits. The product is
    // widened to 64 bits because 500 MHz times 16 channels would overflow 32. With no digital
    // channel enabled, every rate passes.
    for (const uint32_t rate : mDigitalSampleRates)
        if (uint64_t{rate} * d <= budget)
            options.emplace_back(rate);
}

std::vector<SampleRateOption> DeviceSettings::AnalogBasicList() const
{
    // With no options on full speed, SetAnalogBasicPerformanceOption rejects whatever it is given.
    if (mUsbSpeed == UsbSpeed::USB_FULL_SPEED)
        return {};
    return mAnalogBasicOptions;
}

void DeviceSettings::GetAnalogBasicPerformanceOptions(std::vector<SampleRateOption>& options) const
{
    RequireInterface(PerformanceInterfaceType::AnalogBasic);
    options = AnalogBasicList();
}

// The shape of the result depends on the channels: one list if only digital or only analog
// channels are enabled, otherwise exactly five, one for each share of the budget, some possibly
// empty. Callers must not assume five.
std::vector<std::vector<SampleRateOption>> DeviceSettings::AnalogAdvancedLists() const
{
    std::vector<std::vector<SampleRateOption>> result;
    const uint64_t b = GetInterfaceMaximumBitRate();
    // Shares of 100, 80, 60, 40 and 20 percent. Super speed gives 3000, 2400, 1800, 1200 and 600
    // million. Multiplying before dividing avoids losing the fraction early.
    const uint64_t budgets[5] = {b, 8 * b / 10, 6 * b / 10, 4 * b / 10, 2 * b / 10};
    const uint64_t w = mAnalogBitsPerSample;
    const uint32_t a = NumEnabledAnalogChannels();
    const uint32_t d = NumEnabledDigitalChannels();
    // Without this, the digital-only branch would run with zero channels and offer every rate.
    PELTO_REQUIRE(a != 0 || d != 0, "no channels selected");
    if (a == 0)
    {
        auto& list = result.emplace_back();
        for (const uint32_t rate : mAdvancedDigitalSampleRates)
            if (uint64_t{rate} * d <= b)
                list.emplace_back(rate);
        return result;
    }
    if (d == 0)
    {
        auto& list = result.emplace_back();
        for (const auto& [physical, delivered] : mAdvancedAnalogSampleRates)
            if (uint64_t{physical} * w * a <= b)
                list.emplace_back(0, false, physical, true, 0, physical != delivered, delivered);
        return result;
    }
    const DeviceModel* model = FindDeviceModel(mDeviceType);
    PELTO_REQUIRE(model, "Invalid device");
    const uint32_t width = model->gpifBitWidth;
    for (uint32_t level = 0; level < 5; ++level)
    {
        auto& list = result.emplace_back();
        for (const auto& [physical, delivered] : mAdvancedAnalogSampleRates)
        {
            for (const uint32_t rate : mAdvancedDigitalSampleRates)
            {
                const MixRate mix = DeviceCalculateMixRate(d, a, rate, physical, width, 12);
                // A lower digital rate may bring the word counts within 255, so the search goes on
                // instead of dropping the analog rate.
                if (mix.digitalWords > 255 || mix.analogWords > 255)
                    continue;
                // Take 12 bits per sample, two analog channels at 50 MHz (1200 million) and eight
                // digital ones. On super speed, 250 MHz totals 3200 and fails, 125 MHz totals 2200
                // and fits levels 0 and 1, level 2 falls to 50 MHz with 1600, and level 3 has no
                // room left. This assumes the word counts pass.
                if (uint64_t{a} * physical * w + uint64_t{d} * rate > budgets[level])
                    continue;
                list.emplace_back(rate, true, physical, true, level, physical != delivered, delivered);
                // Keeps only the fastest digital rate that fits, so each list has at most one
                // entry per analog rate pair.
                break;
            }
        }
    }
    return result;
}

void DeviceSettings::GetAnalogAdvancedPerformanceOptions(std::vector<std::vector<SampleRateOption>>& options) const
{
    RequireInterface(PerformanceInterfaceType::AnalogAdvanced);
    options = AnalogAdvancedLists();
}

// The option is checked against the channels and USB speed of this moment. Enabling more channels
// later does not repeat the check, so set the channels first and the option last.
void DeviceSettings::SetDigitalOnlyPerformanceOption(const SampleRateOption& option)
{
    std::vector<SampleRateOption> options;
    GetDigitalOnlyPerforamnceOptions(options);
    PELTO_REQUIRE(std::find(options.begin(), options.end(), option) != options.end(),
                  "attempted to set invalid sample rate");
    mSampleRateOption = option;
}

void DeviceSettings::SetAnalogBasicPerformanceOption(const SampleRateOption& option)
{
    std::vector<SampleRateOption> options;
    GetAnalogBasicPerformanceOptions(options);
    PELTO_REQUIRE(std::find(options.begin(), options.end(), option) != options.end(),
                  "attempted to set invalid sample rate");
    mSampleRateOption = option;
    // An option without an analog rate must not leave analog channels counted, or
    // GetRequiredBitRate would ask it for a rate it lacks and assert. Only Selectable channels can
    // be turned off this way.
    if (!option.HasAnalogRate())
        for (auto& channel : mChannels)
            if (channel.GetAnalogMode() == ChannelMode::Selectable)
                channel.SetAnalogState(ChannelEnableState::Disabled);
}

void DeviceSettings::SetAnalogAdvancedPerformanceOption(const SampleRateOption& option)
{
    std::vector<std::vector<SampleRateOption>> lists;
    GetAnalogAdvancedPerformanceOptions(lists);
    // Any level may hold the option. As equality includes the level, an option from one list is
    // not mistaken for the same rates in another.
    for (const auto& list : lists)
        if (std::find(list.begin(), list.end(), option) != list.end())
        {
            mSampleRateOption = option;
            return;
        }
    ZELKOR_ASSERT(false, "invalid sample rate option");
}

uint64_t DeviceSettings::GetRequiredBitRate() const
{
    const uint32_t d = NumEnabledDigitalChannels();
    const uint32_t a = NumEnabledAnalogChannels();
    uint64_t total = 0;
    // The rate is read only when digital channels are enabled, because the getter asserts on an
    // option without one.
    if (d > 0)
        total += static_cast<uint32_t>(d * mSampleRateOption.DigitalSampleRateHz());
    if (a > 0)
    {
        const uint32_t physical = mSampleRateOption.AnalogPhysicalSampleRateHz();
        // A downsampled option is charged at its physical rate, not the lower delivered one, in
        // line with the option lists.
        const uint32_t rate = mSampleRateOption.IsDownsampled() ? physical : mSampleRateOption.AnalogSampleRateHz();
        total += static_cast<uint32_t>(a * rate * mAnalogBitsPerSample);
    }
    return total;
}

ChannelConfiguration& DeviceSettings::ChannelConfigByIndex(uint32_t index)
{
    PELTO_REQUIRE(index < mChannels.size(), "index out of range");
    return mChannels[index];
}

const ChannelConfiguration& DeviceSettings::ChannelConfigByIndex(uint32_t index) const
{
    PELTO_REQUIRE(index < mChannels.size(), "index out of range");
    return mChannels[index];
}

uint32_t DeviceSettings::NumEnabledDigitalChannels() const
{
    return static_cast<uint32_t>(
        std::count_if(mChannels.begin(), mChannels.end(), [](const auto& c) { return c.CountsDigital(); }));
}

uint32_t DeviceSettings::NumEnabledAnalogChannels() const
{
    return static_cast<uint32_t>(
        std::count_if(mChannels.begin(), mChannels.end(), [](const auto& c) { return c.CountsAnalog(); }));
}

// Replaces the contents of both vectors with ascending indexes. A channel active on both sides
// appears in each, so the two sizes may add up to more than the channel count.
void DeviceSettings::GetEnabledChannelIndexes(std::vector<uint32_t>& digital, std::vector<uint32_t>& analog) const
{
    digital.clear();
    analog.clear();
    for (uint32_t i = 0; i < mChannels.size(); ++i)
    {
        if (mChannels[i].CountsDigital())
            digital.push_back(i);
        if (mChannels[i].CountsAnalog())
            analog.push_back(i);
    }
}

// Asks about the hardware kind only, so it stays true when every analog channel is disabled.
bool DeviceSettings::HasAnalogChannels() const
{
    return std::any_of(mChannels.begin(), mChannels.end(),
                       [](const auto& c) { return c.GetKind() != ChannelKind::Digital; });
}

bool DeviceSettings::IsUsbSpeedDegraded() const
{
    // The speed the model's controller is built for.
    const bool superSpeed = ControllerOf(mDeviceType) == ControllerFamily::Fx3;
    // An Fx3 model connected at high speed counts as degraded, while the same speed is normal for
    // the other controllers.
    return mUsbSpeed != (superSpeed ? UsbSpeed::USB_SUPER_SPEED : UsbSpeed::USB_HIGH_SPEED);
}

// Works on a list passed in rather than on this object's channels, and relies on IsAnalogEnabled
// instead of the CountsAnalog rule used by NumEnabledAnalogChannels.
uint32_t DeviceSettings::CountAnalogEnabled(std::vector<ChannelConfiguration> channels)
{
    return static_cast<uint32_t>(
        std::count_if(channels.begin(), channels.end(), [](const auto& c) { return c.IsAnalogEnabled(); }));
}

uint32_t DeviceSettings::CountDigitalEnabled(std::vector<ChannelConfiguration> channels)
{
    return static_cast<uint32_t>(
        std::count_if(channels.begin(), channels.end(), [](const auto& c) { return c.IsDigitalEnabled(); }));
}

// Counts by kind, whether enabled or not, so channels with both sides are included here and in
// CountWithDigital.
uint32_t DeviceSettings::CountWithAnalog(std::vector<ChannelConfiguration> channels)
{
    return static_cast<uint32_t>(std::count_if(channels.begin(), channels.end(),
                                               [](const auto& c) { return c.GetKind() != ChannelKind::Digital; }));
}

uint32_t DeviceSettings::CountWithDigital(std::vector<ChannelConfiguration> channels)
{
    return static_cast<uint32_t>(std::count_if(channels.begin(), channels.end(),
                                               [](const auto& c) { return c.GetKind() != ChannelKind::Analog; }));
}

namespace LegacyRateTables {
const std::vector<uint32_t> kRulanDigitalRates = {100000000, 50000000, 40000000, 25000000, 20000000, 10000000,
                                                  8000000,   5000000,  4000000,  2000000,  1000000};
// Each pair is physical rate, then delivered rate. From 125000 down the physical rate stays at
// 1250000 and is reduced by whole factors: 10, 250, 1250, 12500 and 125000.
const std::vector<std::pair<uint32_t, uint32_t>> kRulanAnalogRates = {
    {10000000, 10000000}, {5000000, 5000000}, {2500000, 2500000}, {1250000, 1250000}, {625000, 625000},
    {1250000, 125000},    {1250000, 5000},    {1250000, 1000},    {1250000, 100},     {1250000, 10}};
const std::vector<uint32_t> kQorvanDigitalRates = {500000000, 250000000, 125000000, 100000000, 50000000,
                                                   25000000,  20000000,  12500000,  10000000,  6250000,
                                                   5000000,   4000000,   2500000,   2000000,   1000000};
// Same pair order, already descending by delivered rate. The reduced rates all start from 3125000,
// for example 3125000 / 125000 = 25, so they cost as much bandwidth as the undivided 3125000
// entry.
const std::vector<std::pair<uint32_t, uint32_t>> kQorvanAnalogRates = {
    {50000000, 50000000}, {12500000, 12500000}, {6250000, 6250000}, {3125000, 3125000},
    {1562500, 1562500},   {781250, 781250},     {3125000, 125000},  {3125000, 5000},
    {3125000, 1000},      {3125000, 100},       {3125000, 10}};
const std::vector<std::string> kQorvanVoltageNames = {"1.2 Volts", "1.8 Volts", "3.3+ Volts"};
const std::vector<std::string> kPelto16VoltageNames = {"1.8V to 3.6V", "3.6V to 5.0V"};
}  // namespace LegacyRateTables

}  // namespace Zelkor
