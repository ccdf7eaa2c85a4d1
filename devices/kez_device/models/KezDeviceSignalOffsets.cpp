/*
 * Places a device's analog, smart-cable and derived-digital samples on one time axis.
 * GetSignalOffsetsForDevice picks a row of sample offsets from the pod and the front-end revision;
 * the const conversion methods then add the matching offset to a sample number and pass the sum
 * through OffsetSampleToGraphTime, the single place where samples become time.
 * GraphTimeToAnalogSample runs the analog path backwards. The timestamp functions at the end use
 * no offsets and only split or join the low three bits.
 */
#include "kez_device/models/KezDeviceSignalOffsets.h"

#include "zelkor_base/Assert.h"

#include <cmath>

namespace Zelkor {

using Graph::GraphTime;

namespace {

constexpr double kPerRatio = -47.54;

// This range and the one in Is100MHzPod adjoin without overlapping, so a pod matches at most one
// of them.
bool Is200MHzPod(KezPodPartNumber pod)
{
    const auto number = static_cast<uint64_t>(pod);
    return number >= 99200067 && number <= 99200070;
}

bool Is100MHzPod(KezPodPartNumber pod)
{
    const auto number = static_cast<uint64_t>(pod);
    return number >= 99200059 && number <= 99200066;
}

GraphTime OffsetSampleToGraphTime(int64_t n, double rateHz, const GraphTime& origin)
{
    if (n == 0)
        return origin;
    // In extended precision, whole milliseconds apart from the fraction: a double quotient
    // is off by more than GraphTime's tolerance once the device has run some seconds, and
    // a waveform that follows another without a gap would then seem to begin before it
    // ended.
    const long double ms = static_cast<long double>(n) * 1000.0L / static_cast<long double>(rateHz);
    // floor, not truncation, keeps the fraction in [0, 1) for negative counts too: -21 samples at
    // 1 GHz are -0.000021 ms, split into -1 and 0.999979.
    const long double whole = std::floor(ms);
    GraphTime time = origin;
    time += GraphTime::FractionalMilliseconds(static_cast<double>(whole));
    time += GraphTime::FractionalMilliseconds(static_cast<double>(ms - whole));
    return time;
}

// Multiplies before truncating toward zero, so the fraction builds up with the ratio: at -47.54,
// ratio 1 gives -47, ratio 2 gives -95 and ratio 3 gives -142.
int64_t RatioOffset(uint32_t ratio, double perRatio)
{
    return static_cast<int64_t>(std::trunc(static_cast<double>(ratio) * perRatio));
}

}  // namespace

KezDeviceSignalOffsets KezDeviceSignalOffsets::GetSignalOffsetsForDevice(KezDeviceMetadata device, KezAfeMetadata afe,
                                                                         std::optional<uint16_t> measuredAdcOffset)
{
    const KezPodPartNumber pod = device.podPartNumber;
    const KezAfeBoardRevision revision = afe.boardRevision;
    const bool early = revision == KezAfeBoardRevision::Rev01 || revision == KezAfeBoardRevision::Rev0A;
    const bool late = revision == KezAfeBoardRevision::Rev0D || revision == KezAfeBoardRevision::Rev0E ||
                      revision == KezAfeBoardRevision::Rev0F;
    const bool fast = Is200MHzPod(pod);
    if (!(fast || Is100MHzPod(pod)) || !(early || late))
        AssertionFailed("false", __PRETTY_FUNCTION__, __FILE__, __LINE__,
                        "unknown/unsupported KEZ pod part number or AFE revision");
    if (early)
        return fast ? KezDeviceSignalOffsets{-281, -95, -260, kPerRatio}
                    : KezDeviceSignalOffsets{-278, -86, -260, kPerRatio};
    ZELKOR_ASSERT(measuredAdcOffset.has_value());
    // The measured offset moves the analog and derived-digital streams alike and leaves the smart
    // cable alone. With m = 100, a 200 MHz pod gets -121, -80 and -100.
    const int64_t m = *measuredAdcOffset;
    return {-21 - m, fast ? -80 : -72, -m, kPerRatio};
}

GraphTime KezDeviceSignalOffsets::AnalogSampleToGraphTime(int64_t adcSample, double rateHz, uint32_t downsampleRatio,
                                                          const GraphTime& origin) const
{
    // On an early 200 MHz pod, sample 1000 at ratio 1 becomes 1000 - 47 - 281 = 672, which is 672
    // ns after the origin at 1 GHz.
    const int64_t n = adcSample + RatioOffset(downsampleRatio, mAnalogOffsetSamplesPerRatio) + mAnalogOffsetSamples;
    return OffsetSampleToGraphTime(n, rateHz, origin);
}

std::optional<int64_t> KezDeviceSignalOffsets::GraphTimeToAnalogSample(const GraphTime& time, double rateHz,
                                                                       uint32_t downsampleRatio,
                                                                       const GraphTime& origin) const
{
    // Rounds the time to a whole sample first, then subtracts the same integer offsets that
    // AnalogSampleToGraphTime added, so 672 ns gives back 672 + 328 = 1000.
    const int64_t n = std::llround(time.GetDifferenceSeconds(origin) * rateHz) -
                      (mAnalogOffsetSamples + RatioOffset(downsampleRatio, mAnalogOffsetSamplesPerRatio));
    // The test is on the sample, not the time: with a total offset of -328 at 1 GHz, 300 ns before
    // the origin is still sample 28, while 400 ns before it is empty.
    if (n < 0)
        return std::nullopt;
    return n;
}

GraphTime KezDeviceSignalOffsets::SmartCableSampleToGraphTime(int64_t sample, double rateHz,
                                                              const GraphTime& origin) const
{
    return OffsetSampleToGraphTime(sample + mSmartCableOffsetSamples, rateHz, origin);
}

GraphTime KezDeviceSignalOffsets::DerivedDigitalSampleToGraphTime(int64_t sample, double rateHz,
                                                                  const GraphTime& origin) const
{
    return OffsetSampleToGraphTime(sample + mDerivedDigitalOffsetSamples, rateHz, origin);
}

GraphTime SampleToGraphTime(const GraphTime& origin, int64_t sampleCount, double rateHz)
{
    return OffsetSampleToGraphTime(sampleCount, rateHz, origin);
}

uint64_t TimestampToAdcSample(uint64_t timestampWithLowBitsCleared, uint64_t lowBits, uint64_t downsampleRatio)
{
    return timestampWithLowBitsCleared + lowBits * downsampleRatio;
}

uint64_t RawTimestampToAdcSample(uint64_t rawTimestamp, uint64_t downsampleRatio)
{
    return TimestampToAdcSample(rawTimestamp & ~uint64_t{7}, rawTimestamp & 7, downsampleRatio);
}

uint64_t AdcSampleToTimestamp(uint64_t adcSample, uint64_t downsampleRatio)
{
    // The ratio must not be zero. The division drops its remainder: sample 21 at ratio 2 gives 16
    // | 2 = 18, which RawTimestampToAdcSample turns into 20.
    return (adcSample & ~uint64_t{7}) | ((adcSample & 7) / downsampleRatio);
}

}  // namespace Zelkor
