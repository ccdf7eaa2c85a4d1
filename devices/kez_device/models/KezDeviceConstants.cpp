/*
 * Derives the constants of each pod from a compact table of traits keyed by part number, and hands
 * them out by value. The map is built once, by passing the rows through MakeConstants, and is
 * const from then on. The DAC clamp reads voltage limits that MakeConstants leaves at the struct's
 * own defaults.
 */
#include "kez_device/models/KezDeviceConstants.h"

#include "kez_device/component/FrontEndChips.h"
#include "zelkor_base/Assert.h"

#include <cmath>
#include <unordered_map>

namespace Zelkor {

namespace {

struct PodRow
{
    uint64_t mPartNumber;
    bool mTwelveBits;
    int64_t mChannels;
    bool m200MHz;
    bool mDeepMemory;  // the _1000Ms pods
    uint64_t mDdrMegabytes;
};

KezDeviceConstants MakeConstants(const PodRow& row)
{
    KezDeviceConstants constants;
    constants.mMaxAdcCode = row.mTwelveBits ? 2047 : 2040;
    constants.mAdcResolutionBits = row.mTwelveBits ? 12 : 9;
    constants.mAnalogChannelCount = row.mChannels;
    const double rate = row.m200MHz ? 1.6e9 : 1e9;
    // One rate feeds three fields, so a timestamp tick, an ADC sample and a derived digital sample
    // last equally long: 0.625 ns at 1.6e9, 1 ns at 1e9.
    constants.mTimestampRateHz = rate;
    constants.mAdcSampleRateHz = rate;
    constants.mDerivedDigitalSampleRateHz = rate;
    constants.mBandwidthHz = row.m200MHz ? 2e8 : 1e8;
    constants.mMemoryDepthSamples = row.mDeepMemory ? 1'000'000'000 : 100'000'000;
    constants.mDdrSizeMegabytes = row.mDdrMegabytes;
    constants.mDefaultVgaPower = row.m200MHz ? 0 : 1;
    constants.mDefaultVgaFilter = row.m200MHz ? 4 : 3;
    // The trigger buffer follows the DDR size, not the memory depth: deep pods come with 3000 or
    // 6000. The default serves the 6000 rows and would also take any size without its own case.
    switch (row.mDdrMegabytes)
    {
    case 1500: constants.mMaxTriggerBufferSamples = 262'127'616; break;
    case 3000: constants.mMaxTriggerBufferSamples = 524'271'616; break;
    default: constants.mMaxTriggerBufferSamples = 1'048'559'616; break;
    }
    // Negates the value chosen by the switch, so it has to come after it.
    constants.mMinTriggerBufferIndex = -constants.mMaxTriggerBufferSamples;
    constants.mSmartCableSampleRateHz = row.m200MHz ? 1.2e9 : 1e9;
    return constants;
}

const std::unordered_map<uint64_t, KezDeviceConstants>& ConstantsMap()
{
    // A function-local static is initialised on the first call, even one made from another file's
    // static initialiser, and concurrent first calls wait for it.
    static const std::unordered_map<uint64_t, KezDeviceConstants> map = [] {
        constexpr PodRow rows[] = {
            {99200059, false, 2, false, false, 1500}, {99200060, false, 2, false, true, 3000},
            {99200061, true, 2, false, false, 1500},  {99200062, true, 2, false, true, 3000},
            {99200063, false, 4, false, false, 1500}, {99200064, false, 4, false, true, 6000},
            {99200065, true, 4, false, false, 1500},  {99200066, true, 4, false, true, 6000},
            {99200067, false, 4, true, false, 1500},  {99200068, false, 4, true, true, 6000},
            {99200069, true, 4, true, false, 1500},   {99200070, true, 4, true, true, 6000},
        };
        std::unordered_map<uint64_t, KezDeviceConstants> built;
        // emplace keeps the first entry for a key, so part numbers in the rows must be unique.
        for (const PodRow& row : rows)
            built.emplace(row.mPartNumber, MakeConstants(row));
        return built;
    }();
    return map;
}

// Built with the other statics at start-up, so no device start pays for it.
[[maybe_unused]] const auto& gConstantsMapAtStartUp = ConstantsMap();

}  // namespace

double KezDeviceConstants::ClampAndQuantizeDacVoltage(double voltage) const
{
    // The offset DAC's range and resolution (Dac_8565).
    constexpr double kDacMinVoltage = -2.5;
    constexpr double kDacMaxVoltage = 2.5;
    constexpr uint32_t kDacBits = 16;
    // QuantizeVoltage receives only the voltage, so these checks tie the object's range and bit
    // depth to the fixed values above.
    ZELKOR_ASSERT(mMinCapableDacVoltage == kDacMinVoltage);
    ZELKOR_ASSERT(mMaxCapableDacVoltage == kDacMaxVoltage);
    ZELKOR_ASSERT(mMinUsableDacVoltage >= mMinCapableDacVoltage && mMaxUsableDacVoltage <= mMaxCapableDacVoltage);
    ZELKOR_ASSERT(mDacBitDepth == kDacBits);
    double clamped = voltage;
    if (voltage > mMaxUsableDacVoltage)
        clamped = mMaxUsableDacVoltage;
    else if (voltage < mMinUsableDacVoltage)
        clamped = mMinUsableDacVoltage;
    return Dac_8565::QuantizeVoltage(clamped);
}

// An unknown part number makes at() throw std::out_of_range; the caller gets its own copy to
// change freely.
KezDeviceConstants GetKezDeviceConstants(uint64_t podPartNumber) { return ConstantsMap().at(podPartNumber); }

}  // namespace Zelkor
