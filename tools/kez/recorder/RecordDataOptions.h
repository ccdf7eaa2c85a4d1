#pragma once
// The arguments of the record-data command, read from the user's JSON: which channels to
// record and how, settings for all smart-cable channels, all derived-digital channels and
// the oscilloscope, a timed or triggered capture, and where and how to export.
//
//   {"enabledChannels": [{"type": "LogicAnalyzerChannel", "port": 0, "channel": 2},
//                        {"type": "AnalogChannel", "channel": 0, "centerVoltage": 0,
//                         "voltageRange": 10, "probeAttenuation": "Probe10x"}],
//    "logicAnalyzerSettings": {"threshold": 1.2},
//    "captureSettings": {"type": "TimedCaptureSettings", "durationSec": 1.5},
//    "outputPath": "/data/run1", "exportType": "Csv", "exportAnalogFormat": "Volts"}
//
// Reading follows the serialization framework: every member required except the optional
// settings objects and "/minimumPulseWidthSamples"; variants by their "/type" tag ("all
// variant options failed to parse" when none matches); enumerations by name ("No such
// value"). A failure is a SerializeError that also gives the member's JSON pointer
// ("/enabledChannels/1/channel"), the value found and the names or tags accepted. Unknown
// keys are ignored. Nothing is range-checked here: the recorder judges
// ports, channels, ratios and sample counts before anything starts.

#include "export_node/ExportTypes.h"
#include "kez/recorder/RecordDataResult.h"
#include "kez_device/component/VgaConfig.h"
#include "kez_device/models/OscilloscopeConfiguration.h"
#include "kez_device/models/TriggerConfiguration.h"
#include "zelkor_base/Enum.h"
#include "zelkor_base/Serialization.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <variant>
#include <vector>

namespace Zelkor {

using ExportType = Graph::ExportFormat;
using ExportAnalogFormat = Graph::ExportAnalogFormat;
ZELKOR_ENUM_TYPED(ProbeAttenuation, int32_t, Probe10x = 10, Probe1x = 1)

// Logic threshold in volts of every smart-cable channel (the recorder's default is 1.2 V).
struct LogicAnalyzerSettings
{
    double mThreshold = 0.0;
    bool operator==(const LogicAnalyzerSettings&) const = default;
    static void Serialize(LogicAnalyzerSettings& self, SerializeData& data);
};

// No members: any value but null engages it; written as {}.
struct DerivedDigitalSettings
{
    bool operator==(const DerivedDigitalSettings&) const = default;
    static void Serialize(DerivedDigitalSettings& self, SerializeData& data);
};

struct AnalogSettings
{
    int32_t mDownsampleRatio = 0;
    bool operator==(const AnalogSettings&) const = default;
    static void Serialize(AnalogSettings& self, SerializeData& data);
};

// Channel `mChannel` (0-3) of the smart cable on port `mPort` (0-4).
struct LogicAnalyzerChannel
{
    static constexpr VariantTag kVariantTag{"LogicAnalyzerChannel"};
    int32_t mPort = 0;
    int32_t mChannel = 0;
    std::optional<int64_t> mMinimumPulseWidthSamples;
    bool operator==(const LogicAnalyzerChannel&) const = default;
    static void Serialize(LogicAnalyzerChannel& self, SerializeData& data);
};

// A digital channel derived from oscilloscope input `mChannel` by two thresholds (volts).
struct DerivedDigitalChannel
{
    static constexpr VariantTag kVariantTag{"DerivedDigitalChannel"};
    int32_t mChannel = 0;
    double mThresholdLow = 0.0;
    double mThresholdHigh = 0.0;
    std::optional<int64_t> mMinimumPulseWidthSamples;
    bool operator==(const DerivedDigitalChannel&) const = default;
    static void Serialize(DerivedDigitalChannel& self, SerializeData& data);
};

// Oscilloscope input `mChannel` over centerVoltage -/+ voltageRange / 2.
struct AnalogChannel
{
    static constexpr VariantTag kVariantTag{"AnalogChannel"};
    int32_t mChannel = 0;
    double mCenterVoltage = 0.0;
    double mVoltageRange = 0.0;
    ProbeAttenuation mProbeAttenuation = ProbeAttenuation::Probe10x;
    bool operator==(const AnalogChannel&) const = default;
    static void Serialize(AnalogChannel& self, SerializeData& data);
};

// Oscilloscope input `mChannel` with a numbered front-end setting and its DAC voltage.
struct RawAnalogChannel
{
    static constexpr VariantTag kVariantTag{"RawAnalogChannel"};
    int32_t mChannel = 0;
    int32_t mAfeConfigNumber = 0;
    double mDacVoltage = 0.0;
    Coupling mCoupling = Coupling::DcCoupling;
    BandwidthLimit mBandwidthLimit = BandwidthLimit::Full;
    ProbeAttenuation mProbeAttenuation = ProbeAttenuation::Probe10x;
    bool operator==(const RawAnalogChannel&) const = default;
    static void Serialize(RawAnalogChannel& self, SerializeData& data);
};

using EnabledChannel = std::variant<LogicAnalyzerChannel, DerivedDigitalChannel, AnalogChannel, RawAnalogChannel>;

struct TimedCaptureSettings
{
    static constexpr VariantTag kVariantTag{"TimedCaptureSettings"};
    double mDurationSec = 0.0;
    bool operator==(const TimedCaptureSettings&) const = default;
    static void Serialize(TimedCaptureSettings& self, SerializeData& data);
};

using TriggerTypeVariant = TriggerType;

struct TriggeredCaptureSettings
{
    static constexpr VariantTag kVariantTag{"TriggeredCaptureSettings"};
    double mTimeoutSec = 0.0;  // wait for the first waveform
    int32_t mMinWaveforms = 0;
    int32_t mPreTriggerSamples = 0;
    int32_t mPostTriggerSamples = 0;
    int32_t mTriggerAnalogChannel = 0;
    double mThresholdVoltage = 0.0;
    TriggerTypeVariant mTriggerType = TriggerType_Edge{};
    double mTriggerHysteresis = 0.0;
    bool operator==(const TriggeredCaptureSettings&) const = default;
    static void Serialize(TriggeredCaptureSettings& self, SerializeData& data);
};

using CaptureSettings = std::variant<TimedCaptureSettings, TriggeredCaptureSettings>;

struct RecordDataOptions
{
    using RecordDataResult = Zelkor::RecordDataResult;

    std::vector<EnabledChannel> mEnabledChannels;
    std::optional<LogicAnalyzerSettings> mLogicAnalyzerSettings;
    std::optional<DerivedDigitalSettings> mDerivedDigitalSettings;
    std::optional<AnalogSettings> mAnalogSettings;
    CaptureSettings mCaptureSettings = TimedCaptureSettings{};
    std::filesystem::path mOutputPath;
    ExportType mExportType = ExportType::Csv;
    ExportAnalogFormat mExportAnalogFormat = ExportAnalogFormat::Volts;

    bool operator==(const RecordDataOptions&) const = default;
    // Reads or writes the eight members in this order.
    static void Serialize(RecordDataOptions& self, SerializeData& data);
};

}  // namespace Zelkor
