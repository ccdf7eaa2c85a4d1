#pragma once
// Sample offsets that put the analog, smart-cable and derived-digital streams of one device
// on one time axis, and the conversions between sample numbers and absolute time that apply
// them. Computed once per device start from the pod and the front-end board revision.
//
// FPGA sample timestamps are 64-bit counters of ADC samples whose low three bits count
// output (downsampled) samples: ADC sample = (timestamp with the low bits cleared) + low
// bits x downsample ratio.

#include "graph_time/GraphTime.h"
#include "kez_device/protocol/KezMetadata.h"

#include <cstdint>
#include <optional>

namespace Zelkor {

struct KezDeviceSignalOffsets
{
    int64_t mAnalogOffsetSamples = 0;           // added to a waveform's timestamp-derived sample
    int64_t mSmartCableOffsetSamples = 0;       // added to a smart-cable stream's sample number
    int64_t mDerivedDigitalOffsetSamples = 0;   // added to a derived-digital stream's sample number
    double mAnalogOffsetSamplesPerRatio = 0.0;  // extra analog offset per unit of downsample ratio

    bool operator==(const KezDeviceSignalOffsets&) const = default;

    // The offsets of a pod with a front-end revision. Revisions Rev0D and later need the
    // measured ADC/FPGA timestamp offset (assertion); earlier ones ignore it. A pod or
    // revision outside the table is a programming error (both are validated when the
    // metadata is read).
    static KezDeviceSignalOffsets GetSignalOffsetsForDevice(KezDeviceMetadata device, KezAfeMetadata afe,
                                                            std::optional<uint16_t> measuredAdcOffset);

    // Time of an analog (ADC) sample number: origin + (sample + trunc(ratio x per-ratio
    // offset) + analog offset) / rate.
    Graph::GraphTime AnalogSampleToGraphTime(int64_t adcSample, double rateHz, uint32_t downsampleRatio,
                                             const Graph::GraphTime& origin) const;
    // The analog sample at a time (nearest, halves away from zero); empty before sample 0.
    std::optional<int64_t> GraphTimeToAnalogSample(const Graph::GraphTime& time, double rateHz,
                                                   uint32_t downsampleRatio, const Graph::GraphTime& origin) const;
    Graph::GraphTime SmartCableSampleToGraphTime(int64_t sample, double rateHz, const Graph::GraphTime& origin) const;
    Graph::GraphTime DerivedDigitalSampleToGraphTime(int64_t sample, double rateHz,
                                                     const Graph::GraphTime& origin) const;
};

// origin + count / rate, without offsets (count 0 gives the origin unchanged).
Graph::GraphTime SampleToGraphTime(const Graph::GraphTime& origin, int64_t sampleCount, double rateHz);

// cleared + low x ratio.
uint64_t TimestampToAdcSample(uint64_t timestampWithLowBitsCleared, uint64_t lowBits, uint64_t downsampleRatio);
// The same on an uncut timestamp.
uint64_t RawTimestampToAdcSample(uint64_t rawTimestamp, uint64_t downsampleRatio);
// (sample with its low three bits cleared) OR ((sample AND 7) / ratio).
uint64_t AdcSampleToTimestamp(uint64_t adcSample, uint64_t downsampleRatio);

}  // namespace Zelkor
