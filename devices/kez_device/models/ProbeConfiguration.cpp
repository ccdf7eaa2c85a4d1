/*
 * Moves the probe configuration types to and from JSON, with the same routine serving both
 * directions. Data passes from a probe form to its four channels, and from a channel to its glitch
 * filter, pattern generator and simulated signal. Values are neither checked nor limited here;
 * ValidateProbeConfiguration does that before a mapping.
 */
#include "kez_device/models/ProbeConfiguration.h"

namespace Zelkor {

namespace {

// The prefix in each path nests these fields in one object inside the channel. A field added to
// the struct reaches the JSON only when it is listed here as well.
void SerializePatternGenerator(KezFpgaTypes::DigitalTestPatternConfiguration& self, SerializeData& data)
{
    SerializeByPointer(self.mSamplesOn, "/patternGenerator/samplesOn", data);
    SerializeByPointer(self.mSamplesOff, "/patternGenerator/samplesOff", data);
    SerializeByPointer(self.mStartDelaySamples, "/patternGenerator/startDelaySamples", data);
    SerializeByPointer(self.mPatternParameterHigh, "/patternGenerator/patternParameterHigh", data);
    SerializeByPointer(self.mPatternParameterLow, "/patternGenerator/patternParameterLow", data);
    SerializeByPointer(self.mAllHighSamples, "/patternGenerator/allHighSamples", data);
    SerializeByPointer(self.mAllLowSamples, "/patternGenerator/allLowSamples", data);
}

}  // namespace

void GlitchFilterSamples::Serialize(GlitchFilterSamples& self, SerializeData& data)
{
    SerializeByPointer(self.mSamples, "/samples", data);
}

void GlitchFilterPicoseconds::Serialize(GlitchFilterPicoseconds& self, SerializeData& data)
{
    SerializeByPointer(self.mPicoseconds, "/picoseconds", data);
}

void ProbeChannelConfiguration::Serialize(ProbeChannelConfiguration& self, SerializeData& data)
{
    SerializeByPointer(self.mEnabled, "/enabled", data);
    SerializeByPointer(self.mInvert, "/invert", data);
    SerializeByPointer(self.mGlitchFilter, "/glitchFilter", data);
    SerializePatternGenerator(self.mPatternGenerator, data);
    SerializeByPointer(self.mPatternGeneratorEnabled, "/patternGeneratorEnabled", data);
    SerializeByPointer(self.mSimulatedSignal, "/simulatedSignal", data);
}

void DiffProbeChannelConfiguration::Serialize(DiffProbeChannelConfiguration& self, SerializeData& data)
{
    // Binds self to its base part, so the common keys land in the same object as the two front-end
    // bits, and a key added to the base appears in both probe forms.
    ProbeChannelConfiguration::Serialize(self, data);
    SerializeByPointer(self.mFrontEndBitA, "/frontEndBitA", data);
    SerializeByPointer(self.mFrontEndBitB, "/frontEndBitB", data);
}

void DigitalProbeConfiguration::Serialize(DigitalProbeConfiguration& self, SerializeData& data)
{
    SerializeByPointer(self.mThresholdVolts, "/thresholdVolts", data);
    SerializeByPointer(self.mChannels, "/channels", data);
}

void DiffDigitalProbeConfiguration::Serialize(DiffDigitalProbeConfiguration& self, SerializeData& data)
{
    SerializeByPointer(self.mChannels, "/channels", data);
}

}  // namespace Zelkor
