#pragma once
// The mapping of the oscilloscope's sampling and trigger configuration onto the FPGA's two
// records (KezFpga::AnalogChannelConfiguration, KezFpga::AnalogTriggerConfiguration):
// downsample-ratio grid, statistics and chunk-size rule, pre-/post-trigger lengths, trigger
// mode and type codes, pulse widths, and the trigger masks (front-end settling, pre-trigger
// buffer, one waveform's length).
//
// Stateless apart from reading the steady clock (the settling deadlines) and logging on
// kez.scope. The callers guarantee the preconditions; a violation is an assertion: ratio on
// its grid, mode not MinMax, total a multiple of 256 with statistics, pulse widths in
// [0, 2^32 - 1), settling at most 1,600,000,000 samples, initial mask at most 2^47 - 8,
// trigger mode and types within their names.

#include "kez_device/component/KezFpga.h"
#include "kez_device/models/KezDeviceConstants.h"
#include "kez_device/models/OscilloscopeConfiguration.h"
#include "kez_device/models/TriggerParameters.h"

#include <array>
#include <chrono>
#include <cstdint>

namespace Zelkor {

// The largest ratio on the FPGA's grid that is not above `ratio`:
//   ratio 0..7: Drop 1,1,2,2,4,4,6,6; Average 2,2,2,2,4,4,6,6; MinMax 4,4,4,4,4,4,6,6;
//   8 and above: min(floor(ratio / 8), 162,500) x 8 in every mode.
uint32_t DownsampleRatioFloor(DownsampleMode mode, uint32_t ratio);

// Statistics blocks (one per 256 samples) come with ratios below 1000.
bool IsAnalogStatsEnabled(uint32_t downsampleRatio);

// Output samples in one waveform chunk: a whole number of units (256 with statistics, else
// 2), at most 6400 (statistics) or 7680, within the pod's chunk limits, shrinking as the
// requested minimum chunk rate rises; never less than one unit.
uint32_t CalculateSamplesPerChunk(const KezDeviceConstants& constants, bool analogStats,
                                  const AnalogSamplingConfiguration& sampling);
// ceil((post - pre) / samples per chunk).
uint64_t CalculateChunksPerWaveform(const KezDeviceConstants& constants, bool analogStats,
                                    const AnalogSamplingConfiguration& sampling);

KezFpga::AnalogChannelConfiguration ToFpgaSamplingConfig(const AnalogSamplingConfiguration& sampling,
                                                         const KezDeviceConstants& constants,
                                                         DdrOverflowBehavior ddrOverflowBehavior);

// nanoseconds / 1e9 x ADC rate, truncated toward zero.
int64_t NanosecondsToSamples(const KezDeviceConstants& constants, int64_t nanoseconds);

// ratio x (max(0, -pre) + max(0, post)): the waveform's length in ADC samples.
int64_t TotalTriggerSamples(int64_t preTriggerIndex, int64_t postTriggerIndex, uint32_t downsampleRatio);

// Normal, Auto, OneShot, FreeRun map one to one; anything else (Continuous too) is an
// assertion: Continuous is handled by ToFpgaTriggerConfig.
KezFpga::TriggerMode ToFpgaTriggerMode(TriggerConfiguration::TriggerMode mode);
KezFpga::TriggerType ToFpgaTriggerType(const TriggerType& type);

struct FpgaPulseData
{
    KezFpga::Trigger_PulseType mPulseType = KezFpga::Trigger_PulseType::MinPulse;
    uint32_t mPulseMinSamples = 8;
    uint32_t mPulseMaxSamples = 8;

    bool operator==(const FpgaPulseData&) const = default;
};

// Edge triggers: {MinPulse, 8, 8}. Pulse triggers: the condition's type and widths, each
// width raised to at least 8 and rounded down to a multiple of 8.
FpgaPulseData CalculateFpgaPulseData(const TriggerType& type);

using AfeSettlingDeadlines = std::array<std::chrono::steady_clock::time_point, KezConstants::MaxScopeChannels>;

KezFpga::AnalogTriggerConfiguration ToFpgaTriggerConfig(const OscilloscopeConfiguration& configuration,
                                                        TriggerParameters parameters,
                                                        const KezDeviceConstants& constants,
                                                        const AfeSettlingDeadlines& settlingDeadlines);
// The same with the steady clock's "now" given (tests).
KezFpga::AnalogTriggerConfiguration ToFpgaTriggerConfig(const OscilloscopeConfiguration& configuration,
                                                        TriggerParameters parameters,
                                                        const KezDeviceConstants& constants,
                                                        const AfeSettlingDeadlines& settlingDeadlines,
                                                        std::chrono::steady_clock::time_point now);

}  // namespace Zelkor
