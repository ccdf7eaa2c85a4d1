/*
 * Turns volts into clamped ADC codes and trigger settings into an edge direction, the two
 * conversions that signal sources share.
 */
#include "kez_device/instruments/simulator/SimulatorSignal.h"

#include <cmath>
#include <variant>

namespace Zelkor {

int16_t SimulatorSignal::VoltsToCode(double volts, const Graph::LinearTransform& adcToVolts) const
{
    double code = std::round((volts - adcToVolts.mTranslation) / adcToVolts.mScale);
    // The negated test also catches NaN. Clamping comes before the cast, because converting a
    // double outside the range of int16_t is undefined.
    if (!(code >= mConstants.mMinAdcCode))
        code = mConstants.mMinAdcCode;
    if (code > mConstants.mMaxAdcCode)
        code = mConstants.mMaxAdcCode;
    return static_cast<int16_t>(code);
}

EdgeType GetTriggerDirection(const TriggerConfiguration& trigger)
{
    if (const auto* edge = std::get_if<TriggerType_Edge>(&trigger.mType))
        return edge->mEdgeType;
    switch (std::get<TriggerType_Pulse>(trigger.mType).mPulseType)
    {
    case PulseType::PositivePulse: return EdgeType::Falling;
    case PulseType::NegativePulse: return EdgeType::Rising;
    default: return EdgeType::Either;
    }
}

}  // namespace Zelkor
