#pragma once
// What a simulated digital signal looks like, as plain values with a two-way JSON form
// (members named after their keys, every key required on reading):
//
//   {"type": "IdleGeneratorConfiguration", "high": true}
//   {"type": "ChirpGeneratorConfiguration", "startFrequencyHz": 1000, "endFrequencyHz": 5000,
//    "sweepDurationSeconds": 0.01}
//   {"type": "SerialGeneratorConfiguration", "baudRate": 115200, "idleBits": 10, "data": [72, 105]}
//   {"type": "DutyCycleGeneratorConfiguration", "dutyCycle": 0.5, "frequencyHz": 1000}
//
// DigitalGeneratorConfiguration is the variant of the four, in this order (alternative 0 to 3).
// The values are not checked here; CreateDigitalGenerator refuses those that give no signal.

#include "zelkor_base/Serialization.h"

#include <cstdint>
#include <variant>
#include <vector>

namespace Zelkor {

// A constant level.
struct IdleGeneratorConfiguration
{
    static constexpr VariantTag kVariantTag{"IdleGeneratorConfiguration"};
    bool mHigh = false;

    bool operator==(const IdleGeneratorConfiguration&) const = default;
    static void Serialize(IdleGeneratorConfiguration& self, SerializeData& data);
};

// A frequency sweep from start to end over the sweep duration, then again from the start.
struct ChirpGeneratorConfiguration
{
    static constexpr VariantTag kVariantTag{"ChirpGeneratorConfiguration"};
    double mStartFrequencyHz = 1000.0;
    double mEndFrequencyHz = 10000.0;
    double mSweepDurationSeconds = 0.001;

    bool operator==(const ChirpGeneratorConfiguration&) const = default;
    static void Serialize(ChirpGeneratorConfiguration& self, SerializeData& data);
};

// Asynchronous serial 8N1 frames of the data bytes behind an idle (high) line, repeated.
struct SerialGeneratorConfiguration
{
    static constexpr VariantTag kVariantTag{"SerialGeneratorConfiguration"};
    uint64_t mBaudRate = 9600;
    uint64_t mIdleBits = 10;
    std::vector<uint8_t> mData;

    bool operator==(const SerialGeneratorConfiguration&) const = default;
    static void Serialize(SerialGeneratorConfiguration& self, SerializeData& data);
};

// A rectangular wave; each period starts with its high part (duty cycle 0..1 of the period).
struct DutyCycleGeneratorConfiguration
{
    static constexpr VariantTag kVariantTag{"DutyCycleGeneratorConfiguration"};
    double mDutyCycle = 0.5;
    double mFrequencyHz = 1000.0;

    bool operator==(const DutyCycleGeneratorConfiguration&) const = default;
    static void Serialize(DutyCycleGeneratorConfiguration& self, SerializeData& data);
};

using DigitalGeneratorConfiguration = std::variant<IdleGeneratorConfiguration, ChirpGeneratorConfiguration,
                                                   SerialGeneratorConfiguration, DutyCycleGeneratorConfiguration>;

}  // namespace Zelkor
