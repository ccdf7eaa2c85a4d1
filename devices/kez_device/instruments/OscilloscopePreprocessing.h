#pragma once
// What the oscilloscope derives from a configuration before it queues it: per analog channel
// the hardware state (relays, VGA, offset DAC, covered range, ADC-to-volts transform), the
// trigger levels as ADC codes, and the sampling adjustments (continuous mode, padding to the
// statistics block). Also the comparison of two configuration states that tells the
// configuration task what to reprogram. Pure functions; logging only.
//
// Front-end selection (AnalogChannelConfigToHardwareConfig): the requested scale times the
// probe gain, clamped to +-30 V, decides which attenuators are needed (above 2 V after the
// attenuators); then the first usable raw setting in table order whose calibrated range
// covers the scale wins, with the offset DAC centring the scale on the ADC's range. When none
// covers it the last candidate evaluated is returned with its smaller range.
//
// CheckOscilloscopeConfiguration refuses what the hardware cannot take, with an
// OscilloscopeConfigurationError, so nothing beyond it ever reaches an assertion of the FPGA
// mapping or driver: channels the device does not have, a ratio off the FPGA's grid ("Invalid
// downsample ratio"), MinMax mode, pre/post-trigger lengths beyond the FPGA's buffer, negative
// or oversized hold-off, time-outs and pulse widths, scales whose minimum is not below the
// maximum, unusable calibration for a voltage-scale channel, raw settings not in the table,
// and non-finite numbers.

#include "kez_device/models/KezCalibrationProfile.h"
#include "kez_device/models/KezDeviceConstants.h"
#include "kez_device/models/OscilloscopeConfiguration.h"
#include "kez_device/models/OscilloscopeConfigurationState.h"
#include "kez_device/models/TriggerParameters.h"
#include "zelkor_base/Exceptions.h"

#include <array>
#include <optional>

namespace Zelkor {

class OscilloscopeConfigurationError : public ZelkorException
{
public:
    using ZelkorException::ZelkorException;
    ~OscilloscopeConfigurationError() override;
};

struct PreprocessedConfiguration
{
    OscilloscopeConfiguration mConfiguration;
    HardwareConfiguration mHardwareConfiguration{};
    TriggerParameters mTriggerParameters;
};

// Front-end selection constants.
inline constexpr double kInputVoltageLimit = 30.0;
inline constexpr double VoltageLimitAfterAttenuators = 2.0;
inline constexpr double kAttenuatorFactor = 0.1;
inline constexpr int kTriggerMarginCodes = 5;
// Post-trigger index of a continuous capture: the FPGA's largest, less one padding block.
inline constexpr int64_t kContinuousPostTriggerIndex = 0xFFFF'FFFF'BEFF;

// Throws OscilloscopeConfigurationError when the configuration cannot be applied.
void CheckOscilloscopeConfiguration(const KezDeviceConstants& constants, const KezCalibrationProfile& calibration,
                                    const OscilloscopeConfiguration& configuration);

// Checks (as above) and derives the hardware settings.
PreprocessedConfiguration PreprocessConfiguration(const KezDeviceConstants& constants,
                                                  const KezCalibrationProfile& calibration,
                                                  OscilloscopeConfiguration configuration,
                                                  const std::optional<OscilloscopeConfigurationState>& previous);

ChannelHardwareConfiguration AnalogChannelConfigToHardwareConfig(const KezDeviceConstants& constants, double minVolts,
                                                                 double maxVolts, double probeGain,
                                                                 const KezChannelCalibration& calibration);

TriggerParameters CalculateTriggerParameters(const KezDeviceConstants& constants, const TriggerConfiguration& trigger,
                                             const Graph::LinearTransform& transform);

// round(inverse(T)(v)), halves away from zero, within the ADC's codes.
int16_t VoltsToAdcCode(const KezDeviceConstants& constants, const Graph::LinearTransform& adcToVolts, double volts);

// What differs between the last applied state and a new one (index = analog channel).
struct ConfigurationChanges
{
    std::array<bool, 4> mAnalogChanged{};
    bool mTriggerChanged = false;
    bool mSamplingChanged = false;
    std::array<bool, 4> mDigitalChanged{};
    std::array<bool, 4> mAttenuator1Changed{};
    std::array<bool, 4> mAttenuator2Changed{};
    std::array<bool, 4> mCouplingChanged{};
    std::array<bool, 4> mVgaChanged{};
    std::array<bool, 4> mDacChanged{};

    bool operator==(const ConfigurationChanges&) const = default;
    static ConfigurationChanges All();
    bool AnyAnalogChanged() const;
    bool AnyDigitalChanged() const;
};

ConfigurationChanges CompareConfigurationStates(const OscilloscopeConfigurationState& previous,
                                                const OscilloscopeConfigurationState& next);

// Front-end settling per changed part, microseconds.
struct AfeSettleTimeMicroseconds
{
    static constexpr int64_t Attenuator1 = 500;
    static constexpr int64_t Attenuator2 = 500;
    static constexpr int64_t Coupling = 500'000;
    static constexpr int64_t Vga = 1'500;
    static constexpr int64_t Dac = 10'000;
};
// The largest delay of the channel's changed parts; 0 when its front end did not change.
int64_t ChannelSettleMicroseconds(const ConfigurationChanges& changes, size_t channel);

}  // namespace Zelkor
