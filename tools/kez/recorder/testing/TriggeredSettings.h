#pragma once
// TriggeredCaptureSettings built a member at a time, for the tests and benchmarks that record a
// triggered capture; converts to them where they are taken. What is not set keeps the
// settings' own value: a rising edge through 0 V on analog channel 0 without hysteresis, and
// no samples before or after the trigger.
//
//     TriggeredSettings(2, 5.0).Samples(1000, 9000).Hysteresis(0.1)   // 2 waveforms, 5 s for the first
//
// Header only, so that a benchmark takes it without the test support library.

#include "kez/recorder/RecordDataOptions.h"

#include <cstdint>
#include <utility>

namespace Zelkor::Testing {

class TriggeredSettings
{
public:
    TriggeredSettings(int32_t minWaveforms, double timeoutSec)
    {
        mSettings.mMinWaveforms = minWaveforms;
        mSettings.mTimeoutSec = timeoutSec;
    }

    // preTriggerSamples, postTriggerSamples.
    TriggeredSettings& Samples(int32_t pre, int32_t post)
    {
        mSettings.mPreTriggerSamples = pre;
        mSettings.mPostTriggerSamples = post;
        return *this;
    }
    // triggerAnalogChannel.
    TriggeredSettings& Channel(int32_t analogChannel) { return Set(mSettings.mTriggerAnalogChannel, analogChannel); }
    // The trigger's level in volts.
    TriggeredSettings& Level(double volts) { return Set(mSettings.mThresholdVoltage, volts); }
    // triggerHysteresis in volts.
    TriggeredSettings& Hysteresis(double volts) { return Set(mSettings.mTriggerHysteresis, volts); }
    // triggerType: an edge of the other direction, or a pulse.
    TriggeredSettings& Type(TriggerTypeVariant type) { return Set(mSettings.mTriggerType, std::move(type)); }

    const TriggeredCaptureSettings& Get() const { return mSettings; }
    operator const TriggeredCaptureSettings&() const { return mSettings; }

private:
    template <typename T>
    TriggeredSettings& Set(T& member, T value)
    {
        member = std::move(value);
        return *this;
    }

    TriggeredCaptureSettings mSettings;
};

}  // namespace Zelkor::Testing
