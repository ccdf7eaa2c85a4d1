#pragma once
// The capture settings of one legacy logic-analyzer model: what the device offers (channels
// with their digital and analog sides, the sample-rate options its USB link can carry,
// voltage options, link speed) and what the user chose (optional channel sides, one
// SampleRateOption, one voltage option). A model's GetDeviceSettings builds one by value; the
// caller lists the options of the model's PerformanceInterfaceType, chooses one through the
// matching setter and hands the record back to StartSampling.
//
// A plain value without locks. Every misuse (reading an unset option, an index out of range,
// the wrong interface type, choosing an option that is not listed) is a fatal assertion: the
// callers are this program's own code.

#include "base_device/DeviceModels.h"
#include "base_device/DeviceState.h"
#include "usb_device/UsbEndpoint.h"

#include "zelkor_base/DeviceType.h"
#include "zelkor_base/Enum.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Zelkor {

ZELKOR_ENUM(ChannelKind, Digital = 0, Analog = 1, DigitalAndAnalog = 2)
// AlwaysEnabled and NotPresent are treated alike by every rule; Unavailable: the side exists
// but cannot be used in the present configuration.
ZELKOR_ENUM(ChannelMode, AlwaysEnabled = 0, Selectable = 1, NotPresent = 2, Unavailable = 3)
ZELKOR_ENUM(ChannelEnableState, Enabled = 0, Disabled = 1, NotApplicable = 2)

class ChannelConfiguration
{
public:
    // Derives the states: a side is Disabled when its mode is Unavailable, NotApplicable when
    // the kind lacks it, else Enabled.
    ChannelConfiguration(ChannelKind kind, ChannelMode digitalMode, ChannelMode analogMode, float minVoltage,
                         float maxVoltage);

    // On: the digital mode must not be Unavailable; off: it must be Selectable.
    void EnableDigital(bool on);
    // The analog mode must be Selectable.
    void EnableAnalog(bool on);

    bool IsDigitalEnabled() const { return mDigitalState == ChannelEnableState::Enabled; }
    bool IsAnalogEnabled() const { return mAnalogState == ChannelEnableState::Enabled; }
    // Whether the side counts in the channel totals (see NumEnabledDigitalChannels).
    bool CountsDigital() const;
    bool CountsAnalog() const;
    ChannelKind GetKind() const { return mKind; }
    ChannelMode GetDigitalMode() const { return mDigitalMode; }
    ChannelMode GetAnalogMode() const { return mAnalogMode; }
    ChannelEnableState GetDigitalState() const { return mDigitalState; }
    ChannelEnableState GetAnalogState() const { return mAnalogState; }
    bool IsDigitalSelectable() const { return mDigitalMode == ChannelMode::Selectable; }
    bool IsAnalogSelectable() const { return mAnalogMode == ChannelMode::Selectable; }
    bool IsDigitalUnavailable() const { return mDigitalMode == ChannelMode::Unavailable; }
    bool IsAnalogUnavailable() const { return mAnalogMode == ChannelMode::Unavailable; }
    float GetMinVoltage() const { return mMinVoltage; }
    float GetMaxVoltage() const { return mMaxVoltage; }

    // Used by DeviceSettings when an analog-basic choice switches selectable analog sides off.
    void SetAnalogState(ChannelEnableState state) { mAnalogState = state; }

private:
    float mMinVoltage = 0;
    float mMaxVoltage = 0;
    ChannelKind mKind;
    ChannelMode mDigitalMode;
    ChannelMode mAnalogMode;
    ChannelEnableState mDigitalState;
    ChannelEnableState mAnalogState;
};

class SampleRateOption
{
public:
    // Unset: reading its rates is an assertion.
    SampleRateOption() = default;
    // Digital only.
    explicit SampleRateOption(uint32_t digitalRateHz);
    SampleRateOption(uint32_t digitalRateHz, bool hasDigital, uint32_t analogPhysicalRateHz, bool hasAnalog,
                     uint32_t bitRateLevel, bool downsampled, uint32_t analogDeliveredRateHz);

    uint32_t DigitalSampleRateHz() const;
    uint32_t AnalogPhysicalSampleRateHz() const;
    // The delivered analog rate, unchecked.
    uint32_t AnalogSampleRateHz() const { return mAnalogSampleRateHz; }
    bool HasDigitalRate() const { return mHasDigitalRate; }
    bool HasAnalogRate() const { return mHasAnalogRate; }
    bool IsDownsampled() const { return mIsDownsampled; }
    bool IsSet() const { return mIsSet; }
    uint32_t BitRateLevel() const { return mBitRateLevel; }
    bool Matches(std::optional<double> digitalRate, std::optional<double> analogRate) const;

    // mIsDownsampled takes no part.
    bool operator==(const SampleRateOption& other) const;

private:
    uint32_t mDigitalSampleRateHz = 0;
    bool mHasDigitalRate = false;
    uint32_t mAnalogSampleRateHz = 0;
    bool mHasAnalogRate = false;
    bool mIsSet = false;
    bool mIsDownsampled = false;
    uint32_t mAnalogPhysicalSampleRateHz = 0;
    uint32_t mBitRateLevel = 0;
};

class DeviceSettings
{
public:
    DeviceSettings(DeviceType type, DeviceId id, bool simulated);

    // Building (the models' GetDeviceSettings).
    void AddChannel(ChannelKind kind, ChannelMode digitalMode, ChannelMode analogMode, float minVolts, float maxVolts);
    void AddVoltageOption(std::string text);
    void SetVoltageOption(std::string text) { mVoltageOption = std::move(text); }
    void SetUsbSpeed(UsbSpeed speed) { mUsbSpeed = speed; }
    // Stored descending.
    void SetDigitalOnlyOptions(std::vector<uint32_t> rates);
    void SetAnalogBasicOptions(std::vector<SampleRateOption> options, uint32_t bitsPerSample);
    // Digital rates descending; pairs (physical, delivered) descending by the delivered rate.
    void SetAnalogAdvancedOptions(std::vector<std::pair<uint32_t, uint32_t>> analogRates,
                                  std::vector<uint32_t> digitalRates, uint32_t bitsPerSample);

    // Options and the choice.
    PerformanceInterfaceType GetPerformanceInterfaceType() const;
    uint64_t GetInterfaceMaximumBitRate() const;
    void GetDigitalOnlyPerforamnceOptions(std::vector<SampleRateOption>& options) const;
    void GetAnalogBasicPerformanceOptions(std::vector<SampleRateOption>& options) const;
    void GetAnalogAdvancedPerformanceOptions(std::vector<std::vector<SampleRateOption>>& options) const;
    void SetDigitalOnlyPerformanceOption(const SampleRateOption& option);
    void SetAnalogBasicPerformanceOption(const SampleRateOption& option);
    void SetAnalogAdvancedPerformanceOption(const SampleRateOption& option);
    SampleRateOption GetSampleRateOption() const { return mSampleRateOption; }
    uint64_t GetRequiredBitRate() const;

    // Channels.
    ChannelConfiguration& ChannelConfigByIndex(uint32_t index);
    const ChannelConfiguration& ChannelConfigByIndex(uint32_t index) const;
    uint32_t NumChannels() const { return static_cast<uint32_t>(mChannels.size()); }
    uint32_t NumEnabledDigitalChannels() const;
    uint32_t NumEnabledAnalogChannels() const;
    void GetEnabledChannelIndexes(std::vector<uint32_t>& digital, std::vector<uint32_t>& analog) const;

    // Voltage options.
    void GetVoltageOptions(std::vector<std::string>& options) const { options = mVoltageOptions; }
    std::string GetVoltageOption() const { return mVoltageOption; }
    bool HasVoltageOptions() const { return !mVoltageOptions.empty(); }

    DeviceId GetDeviceId() const { return mDeviceId; }
    DeviceType GetDeviceType() const { return mDeviceType; }
    bool IsSimulated() const { return mIsSimulated; }
    const std::string& GetName() const { return mName; }
    void SetName(const char* name) { mName = name ? name : ""; }
    const std::string& GetDeviceTypeName() const { return mDeviceTypeName; }
    UsbSpeed GetUsbSpeed() const { return mUsbSpeed; }
    uint32_t GetAnalogBitsPerSample() const { return mAnalogBitsPerSample; }
    bool HasAnalogChannels() const;
    bool IsUsbSpeedDegraded() const;

    static uint32_t CountAnalogEnabled(std::vector<ChannelConfiguration> channels);
    static uint32_t CountDigitalEnabled(std::vector<ChannelConfiguration> channels);
    static uint32_t CountWithAnalog(std::vector<ChannelConfiguration> channels);
    static uint32_t CountWithDigital(std::vector<ChannelConfiguration> channels);

private:
    std::vector<SampleRateOption> AnalogBasicList() const;
    std::vector<std::vector<SampleRateOption>> AnalogAdvancedLists() const;
    void RequireInterface(PerformanceInterfaceType type) const;

    DeviceType mDeviceType;
    DeviceId mDeviceId;
    std::string mName;
    std::string mDeviceTypeName;
    bool mIsSimulated = false;
    std::vector<ChannelConfiguration> mChannels;
    uint32_t mAnalogBitsPerSample = 0;
    UsbSpeed mUsbSpeed = UsbSpeed::USB_HIGH_SPEED;
    SampleRateOption mSampleRateOption;
    std::string mVoltageOption;
    std::vector<uint32_t> mDigitalSampleRates;
    std::vector<SampleRateOption> mAnalogBasicOptions;
    std::vector<uint32_t> mAdvancedDigitalSampleRates;
    std::vector<std::pair<uint32_t, uint32_t>> mAdvancedAnalogSampleRates;
    std::vector<std::string> mVoltageOptions;
};

// Rate and voltage tables of the two-FPGA models and of Pelto16, in stored order (Hz).
namespace LegacyRateTables {
extern const std::vector<uint32_t> kRulanDigitalRates;
extern const std::vector<std::pair<uint32_t, uint32_t>> kRulanAnalogRates;
extern const std::vector<uint32_t> kQorvanDigitalRates;
extern const std::vector<std::pair<uint32_t, uint32_t>> kQorvanAnalogRates;
extern const std::vector<std::string> kQorvanVoltageNames;
extern const std::vector<std::string> kPelto16VoltageNames;
}  // namespace LegacyRateTables

}  // namespace Zelkor
