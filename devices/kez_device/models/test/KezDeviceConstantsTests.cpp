/*
 * Pins the constants of each KEZ pod, the signal offsets chosen for a pod and board revision, and
 * the conversions between samples, timestamps and graph time. Expected values are written out as
 * literals in tables, so a change to a constant has to be made here too. Device and Afe build
 * metadata holding only the field the offset lookup is tested on. The conversion tests use
 * hand-made offsets and do not depend on that lookup.
 */
#include "kez_device/models/KezDeviceConstants.h"
#include "kez_device/models/KezDeviceSignalOffsets.h"

#include "zelkor_base/testing/DeathTestLog.h"

#include "graph_time/GraphInterval.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace Zelkor::Testing {
namespace {

using Graph::GraphTime;

TEST(KezDeviceConstants, PodTable)
{
    struct Row
    {
        uint64_t part;
        int16_t maxCode;
        uint32_t bits;
        int64_t channels;
        double rate, bandwidth;
        uint64_t depth, ddr;
        uint16_t power, filter;
        int64_t buffer;
        double smartCableRate;
    };
    // One row per part number from 99200059 to 99200070. The 9-bit pods end at code 2040 and the
    // 12-bit pods at 2047: 512 codes in steps of 8 from -2048 reach -2048 + 511 x 8 = 2040.
    const Row rows[] = {
        {99200059, 2040, 9, 2, 1e9, 1e8, 100'000'000, 1500, 1, 3, 262'127'616, 1e9},
        {99200060, 2040, 9, 2, 1e9, 1e8, 1'000'000'000, 3000, 1, 3, 524'271'616, 1e9},
        {99200061, 2047, 12, 2, 1e9, 1e8, 100'000'000, 1500, 1, 3, 262'127'616, 1e9},
        {99200062, 2047, 12, 2, 1e9, 1e8, 1'000'000'000, 3000, 1, 3, 524'271'616, 1e9},
        {99200063, 2040, 9, 4, 1e9, 1e8, 100'000'000, 1500, 1, 3, 262'127'616, 1e9},
        {99200064, 2040, 9, 4, 1e9, 1e8, 1'000'000'000, 6000, 1, 3, 1'048'559'616, 1e9},
        {99200065, 2047, 12, 4, 1e9, 1e8, 100'000'000, 1500, 1, 3, 262'127'616, 1e9},
        {99200066, 2047, 12, 4, 1e9, 1e8, 1'000'000'000, 6000, 1, 3, 1'048'559'616, 1e9},
        {99200067, 2040, 9, 4, 1.6e9, 2e8, 100'000'000, 1500, 0, 4, 262'127'616, 1.2e9},
        {99200068, 2040, 9, 4, 1.6e9, 2e8, 1'000'000'000, 6000, 0, 4, 1'048'559'616, 1.2e9},
        {99200069, 2047, 12, 4, 1.6e9, 2e8, 100'000'000, 1500, 0, 4, 262'127'616, 1.2e9},
        {99200070, 2047, 12, 4, 1.6e9, 2e8, 1'000'000'000, 6000, 0, 4, 1'048'559'616, 1.2e9},
    };
    for (const Row& row : rows)
    {
        const KezDeviceConstants c = GetKezDeviceConstants(row.part);
        // Adds the part number to each failure below, since the expectations themselves do not say
        // which row they belong to.
        SCOPED_TRACE(row.part);
        EXPECT_EQ(c.mMinAdcCode, -2048);
        EXPECT_EQ(c.mMaxAdcCode, row.maxCode);
        EXPECT_EQ(c.mAdcResolutionBits, row.bits);
        EXPECT_EQ(c.mAnalogChannelCount, row.channels);
        EXPECT_EQ(c.mTimestampRateHz, row.rate);
        EXPECT_EQ(c.mAdcSampleRateHz, row.rate);
        EXPECT_EQ(c.mDerivedDigitalSampleRateHz, row.rate);
        EXPECT_EQ(c.mBandwidthHz, row.bandwidth);
        EXPECT_EQ(c.mMemoryDepthSamples, row.depth);
        EXPECT_EQ(c.mDdrSizeMegabytes, row.ddr);
        EXPECT_EQ(c.mDefaultVgaPower, row.power);
        EXPECT_EQ(c.mDefaultVgaFilter, row.filter);
        EXPECT_EQ(c.mMaxTriggerBufferSamples, row.buffer);
        // The lowest index mirrors the buffer size: 262'127'616 samples give -262'127'616. The
        // highest index, checked below, is the same for all rows.
        EXPECT_EQ(c.mMinTriggerBufferIndex, -row.buffer);
        EXPECT_EQ(c.mSmartCableSampleRateHz, row.smartCableRate);
        // The members every pod shares.
        EXPECT_EQ(c.mMinSamplesPerChunk, 256u);
        EXPECT_EQ(c.mMaxSamplesPerChunk, 7680u);
        EXPECT_EQ(c.mMaxTriggerBufferIndex, 281'474'976'694'271);
        // This limit is 2^35 - 8 and the timeout limit 2^47 - 8; neither fits in 32 bits, so code
        // that handles them needs 64-bit integers.
        EXPECT_EQ(c.mMaxHoldoffSamples, 34'359'738'360u);
        EXPECT_EQ(c.mMaxTimeoutSamples, 140'737'488'355'320u);
        EXPECT_EQ(c.mMinUsableDacVoltage, -2.25);
        EXPECT_EQ(c.mMaxUsableDacVoltage, 2.25);
        EXPECT_EQ(c.mSmartCablePortCount, 5u);
        EXPECT_EQ(c.mMinSmartCableThresholdVoltage, 0.6);
        EXPECT_EQ(c.mMaxSmartCableThresholdVoltage, 3.1);
    }
    // The overload that takes the enumerator must give the same constants as the one that takes
    // the plain number.
    EXPECT_EQ(GetKezDeviceConstants(KezPodPartNumber::KezPod_4ch_200Mhz_12b_1000Ms), GetKezDeviceConstants(99200070));
}

TEST(KezDeviceConstants, UnknownPodsAreNotInTheMap)
{
    // 99200058 and 99200071 lie directly outside the known range, so an off-by-one in the table
    // would show here.
    for (uint64_t part : {uint64_t{99200071}, uint64_t{0}, uint64_t{99200058}})
        EXPECT_THROW(GetKezDeviceConstants(part), std::out_of_range) << part;
}

TEST(KezDeviceConstants, DacVoltageIsClampedAndQuantized)
{
    const KezDeviceConstants constants = GetKezDeviceConstants(99200063);
    struct Case
    {
        double request, produced;
    };
    // The results are whole multiples of 5/65536 V: 1.0 gives 13106 steps, 2.25 gives 29490 and
    // -2.25 gives -29491, so the two ends are not symmetric. Requests of 3.0 and 1e300 end where
    // 2.25 does, which shows that the limit is applied before the value becomes a step count.
    const Case cases[] = {{0.0, 0.0},
                          {2.25, 2.249908447265625},
                          {-2.25, -2.2499847412109375},
                          {1.0, 0.999908447265625},
                          {3.0, 2.249908447265625},
                          {-3.0, -2.2499847412109375},
                          {1e300, 2.249908447265625}};
    for (const Case& c : cases)
        EXPECT_EQ(constants.ClampAndQuantizeDacVoltage(c.request), c.produced) << c.request;
}

KezDeviceMetadata Device(uint64_t pod)
{
    KezDeviceMetadata metadata;
    // The cast takes any number, which lets the death test below ask for part 99200071, a pod the
    // table does not have.
    metadata.podPartNumber = static_cast<KezPodPartNumber>(pod);
    return metadata;
}

KezAfeMetadata Afe(KezAfeBoardRevision revision)
{
    KezAfeMetadata metadata;
    metadata.boardRevision = revision;
    return metadata;
}

TEST(KezDeviceSignalOffsets, ByPodAndRevision)
{
    using R = KezAfeBoardRevision;
    struct Case
    {
        uint64_t pod;
        R revision;
        std::optional<uint16_t> measured;
        KezDeviceSignalOffsets expected;
    };
    // With Rev01 and Rev0A the measured offset has no effect: 30 and an empty value both give -278
    // and -260 on the 100 MHz pods. With Rev0D, Rev0E and Rev0F it is subtracted, so 12 gives -21
    // - 12 = -33 for analog and -12 for derived digital. The smart cable offset depends on the
    // pod, -72 or -80 here, and not on the measurement. The 65535 row leaves the 16-bit range, so
    // the subtraction has to be done in a wider type.
    const Case cases[] = {
        {99200067, R::Rev0E, 30, {-51, -80, -30, -47.54}},
        {99200059, R::Rev01, 30, {-278, -86, -260, -47.54}},
        {99200066, R::Rev0A, std::nullopt, {-278, -86, -260, -47.54}},
        {99200070, R::Rev01, std::nullopt, {-281, -95, -260, -47.54}},
        {99200063, R::Rev0D, 12, {-33, -72, -12, -47.54}},
        {99200063, R::Rev0F, 0, {-21, -72, 0, -47.54}},
        {99200068, R::Rev0F, 65535, {-21 - 65535, -80, -65535, -47.54}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(KezDeviceSignalOffsets::GetSignalOffsetsForDevice(Device(c.pod), Afe(c.revision), c.measured),
                  c.expected)
            << c.pod << " " << fmt::format("{}", c.revision);
}

// Both calls end the process instead of throwing, unlike GetKezDeviceConstants, which throws
// std::out_of_range for an unknown part. A Rev0D board needs a measured offset, so passing
// std::nullopt breaks a precondition of the lookup.
TEST(KezDeviceSignalOffsetsDeathTest, ProgrammingErrors)
{
    ZELKOR_EXPECT_DEATH(KezDeviceSignalOffsets::GetSignalOffsetsForDevice(
                            Device(99200064), Afe(KezAfeBoardRevision::Rev0D), std::nullopt),
                        "measuredAdcOffset.has_value");
    ZELKOR_EXPECT_DEATH(KezDeviceSignalOffsets::GetSignalOffsetsForDevice(
                            Device(99200071), Afe(KezAfeBoardRevision::Rev01), std::nullopt),
                        "unknown/unsupported KEZ pod part number or AFE revision");
}

TEST(KezDeviceSignalOffsets, TimeConversions)
{
    const GraphTime origin(1'700'000'000'000, 0.25);
    // The offsets are, in order, analog, smart cable and derived digital samples, then a
    // fractional analog delay that is multiplied by the downsample ratio and truncated toward
    // zero.
    const KezDeviceSignalOffsets offsets{-278, -86, -260, -47.54};
    // Ratio 1 on a 100 MHz pod: analog sample n at origin + (n - 47 - 278) ns.
    const GraphTime analog = offsets.AnalogSampleToGraphTime(1'000'325, 1e9, 1, origin);
    EXPECT_EQ(analog, origin + 1e-3);
    // A total offset of 0 gives the origin as it is.
    const GraphTime same = offsets.AnalogSampleToGraphTime(325, 1e9, 1, origin);
    EXPECT_EQ(same.GetUnixMs().count(), origin.GetUnixMs().count());
    EXPECT_EQ(same.GetFractionalMs().count(), origin.GetFractionalMs().count());
    // Ratio 8: trunc(8 x -47.54) = -380.
    EXPECT_EQ(offsets.AnalogSampleToGraphTime(658, 1e9, 8, origin), origin);
    // 2086 - 86 = 2000 samples at 1 GHz make 2 us. The smart cable and derived digital conversions
    // take no ratio and leave the fractional delay out.
    EXPECT_EQ(offsets.SmartCableSampleToGraphTime(2086, 1e9, origin), origin + 2e-6);
    EXPECT_EQ(offsets.DerivedDigitalSampleToGraphTime(0, 1e9, origin), origin - 260e-9);
    EXPECT_EQ(SampleToGraphTime(origin, 1'600'000'000, 1.6e9), origin + 1.0);

    // The inverse of the first conversion: 1 ms is 1'000'000 samples, plus 278 + 47 gives
    // 1'000'325.
    EXPECT_EQ(offsets.GraphTimeToAnalogSample(origin + 1e-3, 1e9, 1, origin), 1'000'325);
    EXPECT_EQ(offsets.GraphTimeToAnalogSample(origin, 1e9, 1, origin), 325);
    // Before the origin after the offsets: empty.
    const KezDeviceSignalOffsets late{100, 0, 0, 0.0};
    EXPECT_EQ(late.GraphTimeToAnalogSample(origin + 99e-9, 1e9, 1, origin), std::nullopt);
    EXPECT_EQ(late.GraphTimeToAnalogSample(origin + 100e-9, 1e9, 1, origin), 0);
}

TEST(KezDeviceSignalOffsets, WaveformsThatFollowOnMeetWhereTheOneBeforeEnded)
{
    // Free-running waveforms of 62,500,096 samples at ratio 8 (a 0.5 s capture), seconds
    // into a run, from 50 device origins: each must begin where the one before ended, never
    // before it (a waveform collection refuses that). The plain double quotient missed by
    // more than GraphTime's tolerance at about one boundary in six.
    const KezDeviceSignalOffsets offsets{-278, -86, -260, -47.54};
    constexpr int64_t kLength = 62'500'096;
    int earlier = 0;
    for (int o = 0; o < 50; ++o)
    {
        const GraphTime origin(1'797'236'688'000 + o, 0.0137 * o);
        GraphTime previousEnd;
        // The start differs for each origin, so the boundaries fall on many different fractions of
        // a millisecond.
        int64_t trigger = 123'457 + o * 977;
        for (int k = 0; k < 40; ++k, trigger += kLength)
        {
            // The trigger counts downsampled samples, and the conversion wants ADC samples, hence
            // the factor 8. One waveform is 8 x 62'500'096 = 500'000'768 ADC samples, or
            // 0.500000768 s.
            const GraphTime start = offsets.AnalogSampleToGraphTime(8 * trigger, 1e9, 8, origin);
            // The first waveform has no predecessor, and previousEnd is then still a default
            // value. Only a start before the previous end is counted; a gap is not.
            if (k > 0 && start < previousEnd)
                ++earlier;
            // 125e6 is the 1 GHz rate divided by the ratio 8, so the interval has the same length
            // as the step between two triggers.
            previousEnd = Graph::ToGraphInterval({0, kLength}, 125e6, start).mEnd;
        }
    }
    EXPECT_EQ(earlier, 0);
}

TEST(KezDeviceSignalOffsets, TimestampConversions)
{
    // The low three bits of a timestamp count in steps of the ratio, and the rest counts ADC
    // samples. For 1'000'003 at ratio 3 the multiple of 8 is 1'000'000 and the rest 3 / 3 = 1,
    // giving 1'000'001.
    EXPECT_EQ(AdcSampleToTimestamp(1'000'003, 1), 1'000'003u);
    EXPECT_EQ(AdcSampleToTimestamp(1'000'003, 3), 1'000'001u);
    EXPECT_EQ(TimestampToAdcSample(1000, 3, 4), 1012u);
    // 1003 splits into 1000 and a remainder of 3, so the result is 1000 + 3 x 4 = 1012, as in the
    // call above that gets the two parts separately. In the next case the low bits are zero and
    // the value near the top of the range comes back unchanged.
    EXPECT_EQ(RawTimestampToAdcSample(1003, 4), 1012u);
    EXPECT_EQ(RawTimestampToAdcSample(0xFFFF'FFFF'FFFF'FFF8, 1), 0xFFFF'FFFF'FFFF'FFF8u);
}

}  // namespace
}  // namespace Zelkor::Testing
