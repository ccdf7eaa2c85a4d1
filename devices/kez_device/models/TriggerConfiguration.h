#pragma once
// When the oscilloscope captures a waveform: the watched analog channel, the level and its
// hysteresis, an edge or a pulse of a given width, the behaviour without a trigger event
// and the time-outs and hold-off in samples. Plain values with a two-way JSON form:
//
//   {"enabled": false, "channelSource": 0,
//    "type": {"type": "TriggerType_Edge", "edgeType": "Rising"},
//    "threshold": 0.0, "hysteresis": 0.1, "mode": "Auto",
//    "realTriggerTimeoutSamples": 1000, "autoTriggerTimeoutSamples": 1000,
//    "triggerHoldoffSamples": 1000}
//
// Every key is required on reading. The variants ("/type", and a pulse's "/condition")
// name their alternative in "/type", compared byte for byte; no match fails with "all
// variant options failed to parse". Enumerations are their names ("No such value" for an
// unknown name, "No such string" for a value without one).
//
// Nothing here checks ranges: the channel against the device, the pulse widths against
// 32 bits and the time-outs against the FPGA are the instrument's preconditions.
//
// Each type also prints in its fixed log form through fmt ("TriggerType_Edge(type=Falling)").

#include "kez_device/models/ModelFormatter.h"
#include "zelkor_base/Enum.h"
#include "zelkor_base/Serialization.h"

#include <fmt/format.h>

#include <cstdint>
#include <variant>

namespace Zelkor {

ZELKOR_ENUM_TYPED(EdgeType, int32_t, Rising = 0, Falling = 1, Either = 2)
ZELKOR_ENUM_TYPED(PulseType, int32_t, PositivePulse = 0, NegativePulse = 1, EitherPulse = 2)
// TriggerConfiguration::TriggerMode; declared out here because a reflected enumeration
// lives in a namespace of its own.
ZELKOR_ENUM_TYPED(ScopeTriggerMode, int32_t, Normal = 0, Auto = 1, OneShot = 2, FreeRun = 3, Continuous = 4)

// The pulse-width conditions, all widths in ADC samples.
struct PulseTriggerCondition_Min
{
    static constexpr VariantTag kVariantTag{"PulseTriggerCondition_Min"};
    int64_t mMinPulseWidthSamples = 8;

    bool operator==(const PulseTriggerCondition_Min&) const = default;
    static void Serialize(PulseTriggerCondition_Min& self, SerializeData& data);
};

struct PulseTriggerCondition_Max
{
    static constexpr VariantTag kVariantTag{"PulseTriggerCondition_Max"};
    int64_t mMaxPulseWidthSamples = 1024;

    bool operator==(const PulseTriggerCondition_Max&) const = default;
    static void Serialize(PulseTriggerCondition_Max& self, SerializeData& data);
};

struct PulseTriggerCondition_MinMax
{
    static constexpr VariantTag kVariantTag{"PulseTriggerCondition_MinMax"};
    int64_t mMinPulseWidthSamples = 8;
    int64_t mMaxPulseWidthSamples = 1024;

    bool operator==(const PulseTriggerCondition_MinMax&) const = default;
    static void Serialize(PulseTriggerCondition_MinMax& self, SerializeData& data);
};

struct PulseTriggerCondition_MinHold
{
    static constexpr VariantTag kVariantTag{"PulseTriggerCondition_MinHold"};
    int64_t mMinHoldSamples = 8;

    bool operator==(const PulseTriggerCondition_MinHold&) const = default;
    static void Serialize(PulseTriggerCondition_MinHold& self, SerializeData& data);
};

using PulseTriggerCondition = std::variant<PulseTriggerCondition_Min, PulseTriggerCondition_Max,
                                           PulseTriggerCondition_MinMax, PulseTriggerCondition_MinHold>;

struct TriggerType_Edge
{
    static constexpr VariantTag kVariantTag{"TriggerType_Edge"};
    EdgeType mEdgeType = EdgeType::Rising;

    bool operator==(const TriggerType_Edge&) const = default;
    static void Serialize(TriggerType_Edge& self, SerializeData& data);
};

struct TriggerType_Pulse
{
    static constexpr VariantTag kVariantTag{"TriggerType_Pulse"};
    PulseType mPulseType = PulseType::PositivePulse;
    PulseTriggerCondition mCondition = PulseTriggerCondition_Min{};

    bool operator==(const TriggerType_Pulse&) const = default;
    static void Serialize(TriggerType_Pulse& self, SerializeData& data);
};

using TriggerType = std::variant<TriggerType_Edge, TriggerType_Pulse>;

struct TriggerConfiguration
{
    using TriggerMode = ScopeTriggerMode;

    bool mEnabled = false;
    uint8_t mChannelSource = 0;  // analog channel index
    TriggerType mType = TriggerType_Edge{};
    double mThreshold = 0.0;   // volts
    double mHysteresis = 0.1;  // volts
    TriggerMode mMode = TriggerMode::Auto;
    int64_t mRealTriggerTimeoutSamples = 1000;
    int64_t mAutoTriggerTimeoutSamples = 1000;
    int64_t mTriggerHoldoffSamples = 1000;

    bool operator==(const TriggerConfiguration&) const = default;
    static void Serialize(TriggerConfiguration& self, SerializeData& data);
};

}  // namespace Zelkor

// Log forms.
ZELKOR_MODELS_DECLARE_FORMATTER(Zelkor::PulseTriggerCondition_Min)
ZELKOR_MODELS_DECLARE_FORMATTER(Zelkor::PulseTriggerCondition_Max)
ZELKOR_MODELS_DECLARE_FORMATTER(Zelkor::PulseTriggerCondition_MinMax)
ZELKOR_MODELS_DECLARE_FORMATTER(Zelkor::PulseTriggerCondition_MinHold)
ZELKOR_MODELS_DECLARE_FORMATTER(Zelkor::PulseTriggerCondition)
ZELKOR_MODELS_DECLARE_FORMATTER(Zelkor::TriggerType_Edge)
ZELKOR_MODELS_DECLARE_FORMATTER(Zelkor::TriggerType_Pulse)
ZELKOR_MODELS_DECLARE_FORMATTER(Zelkor::TriggerType)
