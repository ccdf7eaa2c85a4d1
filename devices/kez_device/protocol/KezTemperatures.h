/*
 * Copies the firmware's temperature words into a plain struct and gives it a JSON form and a
 * one-line text form. FromState is the way in from a reply; Serialize and the fmt formatter each
 * work from the struct alone.
 */
#pragma once
// The instrument's temperatures in degrees C as the host keeps them from the firmware's
// TemperatureState reply (its first seven words), with their JSON form and their text form
// "KezTemperature(afe={}C, adc={}C, fpga={}C, fan0={}C, fan1={}C)".

#include "kez_device/protocol/FirmwareMessages.h"

#include "zelkor_base/Serialization.h"

#include <fmt/format.h>

namespace Zelkor {

// A default object holds 0 in every field, which cannot be told from a real reading of 0 degrees.
struct KezTemperatures
{
    float fpgaCelsius = 0;
    float afeCelsius = 0;
    float adcCelsius = 0;
    float fanController0Celsius = 0;
    float fanController1Celsius = 0;
    float hotThresholdCelsius = 0;
    float criticalThresholdCelsius = 0;

    static KezTemperatures FromState(const KezFirmware::TemperatureState& state)
    {
        // Filled by position, so this order must follow the member declarations; two swapped
        // floats would still compile.
        return {state.fpga,
                state.afe,
                state.adc,
                state.fanController0,
                state.fanController1,
                state.hotThreshold,
                state.criticalThreshold};
    }

    static void Serialize(KezTemperatures& self, SerializeData& data)
    {
        // The paths are the JSON key names, so renaming one changes the stored form.
        SerializeByPointer(self.fpgaCelsius, "/fpgaCelsius", data);
        SerializeByPointer(self.afeCelsius, "/afeCelsius", data);
        SerializeByPointer(self.adcCelsius, "/adcCelsius", data);
        SerializeByPointer(self.fanController0Celsius, "/fanController0Celsius", data);
        SerializeByPointer(self.fanController1Celsius, "/fanController1Celsius", data);
        SerializeByPointer(self.hotThresholdCelsius, "/hotThresholdCelsius", data);
        SerializeByPointer(self.criticalThresholdCelsius, "/criticalThresholdCelsius", data);
    }
};

}  // namespace Zelkor

template <>
struct fmt::formatter<Zelkor::KezTemperatures> : fmt::formatter<std::string_view>
{
    template <class FormatContext>
    auto format(const Zelkor::KezTemperatures& t, FormatContext& ctx) const
    {
        // The text starts with afe and adc, unlike the member order, and omits both thresholds.
        return fmt::format_to(ctx.out(), "KezTemperature(afe={}C, adc={}C, fpga={}C, fan0={}C, fan1={}C)", t.afeCelsius,
                              t.adcCelsius, t.fpgaCelsius, t.fanController0Celsius, t.fanController1Celsius);
    }
};
