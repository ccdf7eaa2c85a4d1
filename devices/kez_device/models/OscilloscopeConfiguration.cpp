/*
 * Binds each configuration member to its JSON key, with one list of calls serving both reading and
 * writing. OscilloscopeConfiguration is the root; its channel, sampling and option parts have
 * their own Serialize here, so a key path is built up level by level. Reading fills the members in
 * place through self, which is why a failure midway leaves the earlier ones already changed.
 */
#include "kez_device/models/OscilloscopeConfiguration.h"

namespace Zelkor {

void AnalogChannelConfiguration::Serialize(AnalogChannelConfiguration& self, SerializeData& data)
{
    SerializeByPointer(self.mEnabled, "/enabled", data);
    SerializeByPointer(self.mCoupling, "/coupling", data);
    SerializeByPointer(self.mBandwidthLimit, "/bandwidthLimit", data);
    SerializeByPointer(self.mAfeConfig, "/afeConfig", data);
    SerializeByPointer(self.mProbeAttenuation, "/probeAttenuation", data);
}

void DerivedDigitalChannelConfiguration::Serialize(DerivedDigitalChannelConfiguration& self, SerializeData& data)
{
    SerializeByPointer(self.mEnabled, "/enabled", data);
    SerializeByPointer(self.mVinHigh, "/vinHigh", data);
    SerializeByPointer(self.mVinLow, "/vinLow", data);
    SerializeByPointer(self.mInvert, "/invert", data);
    SerializeByPointer(self.mMinimumPulseWidthSeconds, "/minimumPulseWidthSeconds", data);
}

void OscilloscopeChannelConfiguration::Serialize(OscilloscopeChannelConfiguration& self, SerializeData& data)
{
    SerializeByPointer(self.mAnalogSettings, "/analogSettings", data);
    SerializeByPointer(self.mDigitalSettings, "/digitalSettings", data);
}

void AnalogSamplingConfiguration::Serialize(AnalogSamplingConfiguration& self, SerializeData& data)
{
    SerializeByPointer(self.mDownsampleMode, "/downsampleMode", data);
    SerializeByPointer(self.mDownsampleRatio, "/downsampleRatio", data);
    // Both indexes count output samples, so the ratio stretches the time they cover: the defaults
    // 128 and 5000 keep 4872 samples, which span 48720 ADC samples at ratio 10.
    SerializeByPointer(self.mPreTriggerIndex, "/preTriggerIndex", data);
    SerializeByPointer(self.mPostTriggerIndex, "/postTriggerIndex", data);
    // An absent key reads as empty and does not fall back to the member's default of 60.
    SerializeByPointer(self.mMinimumAnalogChunksPerSecond, "/minimumAnalogChunksPerSecond", data);
    SerializeByPointer(self.mOverrideDdrOverflowBehavior, "/overrideDdrOverflowBehavior", data);
}

void OscilloscopeOptions::Serialize(OscilloscopeOptions& self, SerializeData& data)
{
    SerializeByPointer(self.mEnableFpgaTriangleTestPattern, "/enableFpgaTriangleTestPattern", data);
}

void OscilloscopeConfiguration::Serialize(OscilloscopeConfiguration& self, SerializeData& data)
{
    SerializeByPointer(self.mChannelConfigurations, "/channelConfigurations", data);
    SerializeByPointer(self.mAnalogSamplingConfiguration, "/analogSamplingConfiguration", data);
    SerializeByPointer(self.mTriggerConfiguration, "/triggerConfiguration", data);
    SerializeByPointer(self.mOptions, "/options", data);
}

}  // namespace Zelkor
