#pragma once
// What the software knows about each pod (instrument variant), keyed by its part number:
// channel count, ADC code range and resolution, sample and timestamp rates, DAC range, DDR
// size, chunk and buffer limits, smart-cable rate and threshold range. The device looks
// its pod up once at bring-up and keeps a copy; the instruments copy it from the device.
// Members whose comment says "not read" hold their values but nothing uses them.

#include "kez_device/protocol/KezMetadata.h"

#include <cstdint>

namespace Zelkor {

struct KezDeviceConstants
{
    double mMinInputVoltage = -30.0;  // not read
    double mMaxInputVoltage = 30.0;   // not read
    int16_t mMinAdcCode = -2048;
    int16_t mMaxAdcCode = 2047;  // 2040 for 9-bit pods
    uint32_t mAdcResolutionBits = 12;
    int64_t mAnalogChannelCount = 4;
    uint64_t mSmartCablePortCount = 5;  // not read
    double mTimestampRateHz = 1e9;
    double mAdcSampleRateHz = 1e9;
    double mBandwidthHz = 1e8;  // not read
    double mDerivedDigitalSampleRateHz = 1e9;
    uint64_t mMemoryDepthSamples = 100'000'000;  // not read
    uint64_t mMinSamplesPerChunk = 256;
    uint64_t mMaxSamplesPerChunk = 7680;
    double mMinCapableDacVoltage = -2.5;
    double mMaxCapableDacVoltage = 2.5;
    double mMinUsableDacVoltage = -2.25;
    double mMaxUsableDacVoltage = 2.25;
    uint32_t mDacBitDepth = 16;
    uint64_t mDdrSizeMegabytes = 1500;
    uint16_t mDefaultVgaPower = 1;  // not read
    uint16_t mDefaultVgaFilter = 3;
    uint64_t mMaxDownsampleRatio = 1'300'000;  // not read (the ratio floor has it built in)
    uint64_t mMinTriggerBufferSamples = 8;     // not read
    int64_t mMaxTriggerBufferSamples = 262'127'616;
    int64_t mMinTriggerBufferIndex = -262'127'616;         // not read
    int64_t mMaxTriggerBufferIndex = 281'474'976'694'271;  // not read
    uint64_t mMaxHoldoffSamples = 34'359'738'360;          // not read
    uint64_t mMaxTimeoutSamples = 140'737'488'355'320;     // not read
    uint32_t mMinGlitchFilterLength = 5;                   // not read
    uint32_t mMaxGlitchFilterLength = 250'000;             // not read
    double mSmartCableSampleRateHz = 1e9;
    double mMinSmartCableThresholdVoltage = 0.6;
    double mMaxSmartCableThresholdVoltage = 3.1;

    bool operator==(const KezDeviceConstants&) const = default;

    // The voltage the offset DAC really produces for a request: clamped to the usable
    // range (a NaN passes the clamp), then through the DAC's 16-bit code.
    double ClampAndQuantizeDacVoltage(double voltage) const;
};

// A copy of the pod's record. A part number that is none of the twelve pods throws
// std::out_of_range (the map's error).
KezDeviceConstants GetKezDeviceConstants(uint64_t podPartNumber);
inline KezDeviceConstants GetKezDeviceConstants(KezPodPartNumber podPartNumber)
{
    return GetKezDeviceConstants(static_cast<uint64_t>(podPartNumber));
}

}  // namespace Zelkor
