/*
 * Gives the trigger types their JSON form and their log text. In both, a TriggerConfiguration or
 * TriggerType hands over to the active alternative: an edge ends there, while a pulse goes one
 * level deeper to its width condition. The JSON routines work in both directions, the formatters
 * only write. The key strings and the log texts are independent of each other, so a renamed field
 * may need a change in both halves.
 */
#include "kez_device/models/TriggerConfiguration.h"

namespace Zelkor {

void PulseTriggerCondition_Min::Serialize(PulseTriggerCondition_Min& self, SerializeData& data)
{
    SerializeByPointer(self.mMinPulseWidthSamples, "/minPulseWidthSamples", data);
}

void PulseTriggerCondition_Max::Serialize(PulseTriggerCondition_Max& self, SerializeData& data)
{
    SerializeByPointer(self.mMaxPulseWidthSamples, "/maxPulseWidthSamples", data);
}

// The two widths are read independently; a minimum above the maximum is accepted here and left to
// the instrument.
void PulseTriggerCondition_MinMax::Serialize(PulseTriggerCondition_MinMax& self, SerializeData& data)
{
    SerializeByPointer(self.mMinPulseWidthSamples, "/minPulseWidthSamples", data);
    SerializeByPointer(self.mMaxPulseWidthSamples, "/maxPulseWidthSamples", data);
}

void PulseTriggerCondition_MinHold::Serialize(PulseTriggerCondition_MinHold& self, SerializeData& data)
{
    SerializeByPointer(self.mMinHoldSamples, "/minHoldSamples", data);
}

void TriggerType_Edge::Serialize(TriggerType_Edge& self, SerializeData& data)
{
    SerializeByPointer(self.mEdgeType, "/edgeType", data);
}

void TriggerType_Pulse::Serialize(TriggerType_Pulse& self, SerializeData& data)
{
    SerializeByPointer(self.mPulseType, "/pulseType", data);
    // A variant inside a variant: the condition is an object with its own "type" key, nested in
    // the pulse object that has one too.
    SerializeByPointer(self.mCondition, "/condition", data);
}

void TriggerConfiguration::Serialize(TriggerConfiguration& self, SerializeData& data)
{
    SerializeByPointer(self.mEnabled, "/enabled", data);
    SerializeByPointer(self.mChannelSource, "/channelSource", data);
    // "/type" holds an object here, not a name. The name of the alternative sits one level down,
    // at "/type/type" as seen from the configuration.
    SerializeByPointer(self.mType, "/type", data);
    SerializeByPointer(self.mThreshold, "/threshold", data);
    SerializeByPointer(self.mHysteresis, "/hysteresis", data);
    SerializeByPointer(self.mMode, "/mode", data);
    SerializeByPointer(self.mRealTriggerTimeoutSamples, "/realTriggerTimeoutSamples", data);
    SerializeByPointer(self.mAutoTriggerTimeoutSamples, "/autoTriggerTimeoutSamples", data);
    SerializeByPointer(self.mTriggerHoldoffSamples, "/triggerHoldoffSamples", data);
}

}  // namespace Zelkor

using fmt::format_context;

// Defined at global scope because members of an fmt::formatter specialization cannot be defined
// inside namespace Zelkor, which does not enclose fmt. Each formatter returns the iterator that
// format_to gives back, so that fmt goes on writing after this text.
format_context::iterator fmt::formatter<Zelkor::PulseTriggerCondition_Min>::format(
    const Zelkor::PulseTriggerCondition_Min& value, format_context& ctx) const
{
    return fmt::format_to(ctx.out(), "PulseTriggerCondition_Min(min_samples={})", value.mMinPulseWidthSamples);
}

format_context::iterator fmt::formatter<Zelkor::PulseTriggerCondition_Max>::format(
    const Zelkor::PulseTriggerCondition_Max& value, format_context& ctx) const
{
    return fmt::format_to(ctx.out(), "PulseTriggerCondition_Max(max_samples={})", value.mMaxPulseWidthSamples);
}

format_context::iterator fmt::formatter<Zelkor::PulseTriggerCondition_MinMax>::format(
    const Zelkor::PulseTriggerCondition_MinMax& value, format_context& ctx) const
{
    return fmt::format_to(ctx.out(), "PulseTriggerCondition_MinMax(min_samples={}, max_samples={})",
                          value.mMinPulseWidthSamples, value.mMaxPulseWidthSamples);
}

format_context::iterator fmt::formatter<Zelkor::PulseTriggerCondition_MinHold>::format(
    const Zelkor::PulseTriggerCondition_MinHold& value, format_context& ctx) const
{
    // The label is min_samples, as for PulseTriggerCondition_Min, so only the type name tells the
    // two apart in a log.
    return fmt::format_to(ctx.out(), "PulseTriggerCondition_MinHold(min_samples={})", value.mMinHoldSamples);
}

format_context::iterator fmt::formatter<Zelkor::PulseTriggerCondition>::format(
    const Zelkor::PulseTriggerCondition& value, format_context& ctx) const
{
    // The "{}" picks the formatter of the active alternative. A new alternative therefore needs a
    // formatter of its own before this compiles, and the variant adds no text around it.
    return std::visit([&](const auto& alternative) { return fmt::format_to(ctx.out(), "{}", alternative); }, value);
}

format_context::iterator fmt::formatter<Zelkor::TriggerType_Edge>::format(const Zelkor::TriggerType_Edge& value,
                                                                          format_context& ctx) const
{
    return fmt::format_to(ctx.out(), "TriggerType_Edge(type={})", value.mEdgeType);
}

format_context::iterator fmt::formatter<Zelkor::TriggerType_Pulse>::format(const Zelkor::TriggerType_Pulse& value,
                                                                           format_context& ctx) const
{
    // The condition's text is made first, so a value without a name fails before anything is written.
    const std::string pulse = fmt::format("{}", value.mCondition);
    // A default pulse trigger prints as TriggerType_Pulse(type=PositivePulse,
    // pulse=PulseTriggerCondition_Min(min_samples=8)).
    return fmt::format_to(ctx.out(), "TriggerType_Pulse(type={}, pulse={})", value.mPulseType, pulse);
}

format_context::iterator fmt::formatter<Zelkor::TriggerType>::format(const Zelkor::TriggerType& value,
                                                                     format_context& ctx) const
{
    // The same dispatch as for the conditions; the default trigger type prints as
    // TriggerType_Edge(type=Rising).
    return std::visit([&](const auto& alternative) { return fmt::format_to(ctx.out(), "{}", alternative); }, value);
}
