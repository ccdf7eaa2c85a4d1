#pragma once
// The trigger's levels as ADC codes, worked out by the oscilloscope's preprocessing from
// the trigger configuration and the source channel's transform.

#include <cstdint>

namespace Zelkor {

struct TriggerParameters
{
    int16_t mThresholdAdc = 0;
    int16_t mHysteresisFallingAdc = 0;  // the level above the threshold that re-arms a falling trigger
    int16_t mHysteresisRisingAdc = 0;   // the level below the threshold that re-arms a rising trigger
    double mThresholdVolts = 0.0;       // the threshold after limiting

    bool operator==(const TriggerParameters&) const = default;
};

}  // namespace Zelkor
