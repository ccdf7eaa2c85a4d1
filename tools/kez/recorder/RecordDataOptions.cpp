/*
 * Maps the record-data settings to and from JSON, with one function per type serving both
 * directions, so reading and writing cannot drift apart in their keys.
 * RecordDataOptions::Serialize is the root: its members lead the framework into the channel,
 * settings and capture types, each of which names its keys relative to its own object. Values pass
 * through unjudged; ranges are left to the recorder's checks.
 */
#include "kez/recorder/RecordDataOptions.h"

namespace Zelkor {

void LogicAnalyzerSettings::Serialize(LogicAnalyzerSettings& self, SerializeData& data)
{
    SerializeByPointer(self.mThreshold, "/threshold", data);
}

void DerivedDigitalSettings::Serialize(DerivedDigitalSettings&, SerializeData& data)
{
    // With no member whose writing would create the object, a save has to create it itself; a load
    // has nothing to read.
    if (data.IsSave())
        data.Emplace().SetObject();
}

void AnalogSettings::Serialize(AnalogSettings& self, SerializeData& data)
{
    SerializeByPointer(self.mDownsampleRatio, "/downsampleRatio", data);
}

// The "/type" tag has no line here: the variant matches it against kVariantTag to choose this
// type.
void LogicAnalyzerChannel::Serialize(LogicAnalyzerChannel& self, SerializeData& data)
{
    SerializeByPointer(self.mPort, "/port", data);
    SerializeByPointer(self.mChannel, "/channel", data);
    SerializeByPointer(self.mMinimumPulseWidthSamples, "/minimumPulseWidthSamples", data);
}

void DerivedDigitalChannel::Serialize(DerivedDigitalChannel& self, SerializeData& data)
{
    SerializeByPointer(self.mChannel, "/channel", data);
    SerializeByPointer(self.mThresholdLow, "/thresholdLow", data);
    SerializeByPointer(self.mThresholdHigh, "/thresholdHigh", data);
    SerializeByPointer(self.mMinimumPulseWidthSamples, "/minimumPulseWidthSamples", data);
}

void AnalogChannel::Serialize(AnalogChannel& self, SerializeData& data)
{
    SerializeByPointer(self.mChannel, "/channel", data);
    // Centre 0 and range 10 span -5 V to 5 V: the range is the full width, not the distance from
    // the centre.
    SerializeByPointer(self.mCenterVoltage, "/centerVoltage", data);
    SerializeByPointer(self.mVoltageRange, "/voltageRange", data);
    SerializeByPointer(self.mProbeAttenuation, "/probeAttenuation", data);
}

void RawAnalogChannel::Serialize(RawAnalogChannel& self, SerializeData& data)
{
    SerializeByPointer(self.mChannel, "/channel", data);
    SerializeByPointer(self.mAfeConfigNumber, "/afeConfigNumber", data);
    SerializeByPointer(self.mDacVoltage, "/dacVoltage", data);
    SerializeByPointer(self.mCoupling, "/coupling", data);
    SerializeByPointer(self.mBandwidthLimit, "/bandwidthLimit", data);
    SerializeByPointer(self.mProbeAttenuation, "/probeAttenuation", data);
}

void TimedCaptureSettings::Serialize(TimedCaptureSettings& self, SerializeData& data)
{
    SerializeByPointer(self.mDurationSec, "/durationSec", data);
}

void TriggeredCaptureSettings::Serialize(TriggeredCaptureSettings& self, SerializeData& data)
{
    SerializeByPointer(self.mTimeoutSec, "/timeoutSec", data);
    SerializeByPointer(self.mMinWaveforms, "/minWaveforms", data);
    SerializeByPointer(self.mPreTriggerSamples, "/preTriggerSamples", data);
    SerializeByPointer(self.mPostTriggerSamples, "/postTriggerSamples", data);
    SerializeByPointer(self.mTriggerAnalogChannel, "/triggerAnalogChannel", data);
    SerializeByPointer(self.mThresholdVoltage, "/thresholdVoltage", data);
    SerializeByPointer(self.mTriggerType, "/triggerType", data);
    SerializeByPointer(self.mTriggerHysteresis, "/triggerHysteresis", data);
}

void RecordDataOptions::Serialize(RecordDataOptions& self, SerializeData& data)
{
    // An element's own pointers extend this one, so a bad "/channel" in the second element is
    // reported under "/enabledChannels/1".
    SerializeByPointer(self.mEnabledChannels, "/enabledChannels", data);
    SerializeByPointer(self.mLogicAnalyzerSettings, "/logicAnalyzerSettings", data);
    SerializeByPointer(self.mDerivedDigitalSettings, "/derivedDigitalSettings", data);
    SerializeByPointer(self.mAnalogSettings, "/analogSettings", data);
    // The tag decides which keys are then required: "TimedCaptureSettings" needs only
    // "/durationSec", the triggered one all eight of its keys.
    SerializeByPointer(self.mCaptureSettings, "/captureSettings", data);
    SerializeByPointer(self.mOutputPath, "/outputPath", data);
    SerializeByPointer(self.mExportType, "/exportType", data);
    SerializeByPointer(self.mExportAnalogFormat, "/exportAnalogFormat", data);
}

}  // namespace Zelkor
