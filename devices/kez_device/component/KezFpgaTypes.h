#pragma once
// The FPGA's capture-setting records, enumerations and limits (used by KezFpga, and filled
// by the oscilloscope and logic-analyzer instruments). The enumerator values are the
// register field values. KezFpga.h exposes the records as KezFpga::AnalogChannelConfiguration
// and so on.

#include "zelkor_base/Enum.h"

#include <cstdint>

namespace Zelkor {

// Sampling enumerations shared with the oscilloscope's configuration model.
ZELKOR_ENUM_TYPED(DownsampleMode, int32_t, Drop = 0, Average = 1, MinMax = 2)
ZELKOR_ENUM_TYPED(DdrOverflowBehavior, uint8_t, FinishWaveform = 0, AbortWaveform = 1)

namespace KezFpgaTypes {

ZELKOR_ENUM_TYPED(TriggerMode, uint8_t, Normal = 0b00, Auto = 0b01, OneShot = 0b10, FreeRun = 0b11)
ZELKOR_ENUM_TYPED(TriggerType, uint8_t, RisingEdge = 0b01, FallingEdge = 0b10, EitherEdge = 0b11, PositivePulse = 0b100,
                  NegativePulse = 0b101, EitherPulse = 0b110)
ZELKOR_ENUM_TYPED(Trigger_PulseType, uint8_t, MinPulse = 0b00, MaxPulse = 0b01, MinMaxPulse = 0b10, Interval = 0b11)

// Register 0x004 bit 26 / bit 24, placed unchanged.
ZELKOR_ENUM_TYPED(SpiClockEdge, uint8_t, Edge0 = 0, Edge1 = 1)
ZELKOR_ENUM_TYPED(SpiWireConfiguration, uint8_t, Wire0 = 0, Wire1 = 1)
// Register 0x004 bit 25: 15-bit address with 8-bit data, or 7-bit address with 16-bit data.
ZELKOR_ENUM_TYPED(SpiAddressDataFormat, uint8_t, Address15Data8 = 0, Address7Data16 = 1)
ZELKOR_ENUM_TYPED(AdcResolution, uint8_t, Bits9 = 0, Bits12 = 1)
// Register 0x204 for a DDR memory of 1500, 3000 or 6000 MB.
ZELKOR_ENUM_TYPED(DdrSize, uint8_t, Ddr1500MB = 15, Ddr3000MB = 30, Ddr6000MB = 60)

struct AnalogChannelConfiguration
{
    bool mAnalogStatsEnabled = false;
    uint32_t mDownsampleRatio = 1;  // input samples per output sample, 1 or more
    DownsampleMode mDownsampleMode = DownsampleMode::Drop;
    int64_t mPreTriggerLength = 0;   // samples before the trigger (sent negated)
    int64_t mPostTriggerLength = 0;  // samples after the trigger
    uint32_t mSamplesPerChunk = 0;   // samples per data packet
    DdrOverflowBehavior mDdrOverflowBehavior = DdrOverflowBehavior::FinishWaveform;
    friend bool operator==(const AnalogChannelConfiguration&, const AnalogChannelConfiguration&) = default;
};

struct AnalogTriggerConfiguration
{
    bool mTriggerEnabled = false;
    int16_t mTriggerThreshold = 0;          // ADC code
    int16_t mTriggerHysteresisFalling = 0;  // ADC code, at or above the threshold
    int16_t mTriggerHysteresisRising = 0;   // ADC code, at or below the threshold
    TriggerMode mTriggerMode = TriggerMode::Normal;
    TriggerType mTriggerType = TriggerType::RisingEdge;
    Trigger_PulseType mTriggerPulseType = Trigger_PulseType::MinPulse;
    uint32_t mTriggerPulseMin = 0;
    uint32_t mTriggerPulseMax = 0;
    uint8_t mTriggerChannel = 0;  // analog channel 0..3
    uint64_t mTriggerInitialMaskCountSamples = 0;
    uint64_t mTriggerMaskCountSamples = 0;
    uint64_t mTriggerHoldoffSamples = 0;
    uint64_t mTriggerNormal_TimeoutSamples = 0;
    uint64_t mTriggerAuto_TimeoutSamples = 0;
    friend bool operator==(const AnalogTriggerConfiguration&, const AnalogTriggerConfiguration&) = default;
};

// One digital channel's glitch filter: 5, or a multiple of 10 from 10 to 250000 samples.
struct DigitalChannelConfiguration
{
    bool mInvert = false;
    uint32_t mPulseWidth = 5;
    friend bool operator==(const DigitalChannelConfiguration&, const DigitalChannelConfiguration&) = default;
};

// One pattern generator; the five sample counts are multiples of 10, the two parameters 10 bits.
struct DigitalTestPatternConfiguration
{
    uint64_t mSamplesOn = 0;
    uint64_t mSamplesOff = 0;
    uint64_t mStartDelaySamples = 0;
    uint16_t mPatternParameterHigh = 0;
    uint16_t mPatternParameterLow = 0;
    uint32_t mAllHighSamples = 0;
    uint32_t mAllLowSamples = 0;
    friend bool operator==(const DigitalTestPatternConfiguration&, const DigitalTestPatternConfiguration&) = default;
};

struct TestDataConfiguration
{
    bool mTestPatternEnabled = false;
    bool mDataObjectEnabled = false;
    uint32_t mFrequency = 1;
    uint32_t mSize = 0x4000;
    friend bool operator==(const TestDataConfiguration&, const TestDataConfiguration&) = default;
};

struct FpgaJesdStatus
{
    bool power_good = false;    // 0x00C bit 0
    bool init_done = false;     // bit 1
    bool sync_err = false;      // bit 2
    bool lane_0_3_pll = false;  // bit 3
    bool lane_4_7_pll = false;  // bit 4
    bool smpl_pll = false;      // bit 5
    uint8_t synced = 0;         // bits 15..8
    uint8_t error = 0;          // bits 23..16
    uint8_t lock = 0;           // bits 31..24
    friend bool operator==(const FpgaJesdStatus&, const FpgaJesdStatus&) = default;
};

struct JesdLaneMasks
{
    uint8_t lock = 0;   // 0x00C bits 31..24
    uint8_t error = 0;  // bits 23..16
    friend bool operator==(const JesdLaneMasks&, const JesdLaneMasks&) = default;
};

struct DdrStatus
{
    bool bit11 = false;
    bool bit10 = false;
    bool ddrOccFifoUnderflow = false;  // bit 9
    bool ddrIccFifoOverflow = false;   // bit 8
    uint8_t low = 0;                   // bits 7..0
    friend bool operator==(const DdrStatus&, const DdrStatus&) = default;
};

struct GpifCounters
{
    uint16_t counters[8] = {};  // 0x010 bits 15..0, 31..16, then 0x014, 0x018, 0x01C
    friend bool operator==(const GpifCounters&, const GpifCounters&) = default;
};

struct TimestampOffsets
{
    uint16_t offsets[4] = {};  // 0x0E4 bits 15..0, 31..16, 0x0E8 bits 15..0, 31..16
    friend bool operator==(const TimestampOffsets&, const TimestampOffsets&) = default;
};

}  // namespace KezFpgaTypes

// Limits of the capture settings.
namespace KezConstants {
inline constexpr int64_t MinTriggerBufferSamples = 8;
inline constexpr int64_t MaxTriggerBufferIndex = 0xFFFFFFFFBFFF;  // 2^48 - 0x4001
inline constexpr int64_t MaxTriggerBufferSamples_Xilinx = 0x3FFFC000;
inline constexpr int64_t MinTriggerBufferIndex_Xilinx = -0x3FFFC000;
inline constexpr uint64_t MaxTimeoutSamples = 0x7FFFFFFFFFF8;
inline constexpr uint64_t MaxHoldoffSamples = 0x7FFFFFFF8;
inline constexpr uint64_t MaxInitialMaskCountSamples = 0x7FFFFFFFFFF8;
inline constexpr uint64_t MaxMaskCountSamples = 0x7FFFFFFFFFF8;
inline constexpr uint32_t MinGlitchFilterLength = 5;
inline constexpr uint32_t MaxGlitchFilterLength = 250000;
}  // namespace KezConstants

namespace FpgaConstants {
inline constexpr uint32_t MinSamplesPerPacket_Xilinx = 256;
inline constexpr uint32_t MaxSamplesPerPacket_Xilinx = 7680;
inline constexpr uint32_t SamplesPerPacketMultiple_WithStats = 256;
inline constexpr int SmartCableCount = 5;
inline constexpr int SmartCableDigitalChannelCount = 4;
}  // namespace FpgaConstants

inline constexpr double MinHoldoffSeconds = 0.0;
inline constexpr double MaxHoldoffSeconds = 0.67108863;  // 2^26 - 1 ticks of 10 ns
inline constexpr uint16_t DigitalConfiguration_SmartCable_END = 0x170;
inline constexpr uint16_t DigitalConfiguration_DigitalDerived_END = 0x180;

// 10 x floor(width / 10), then kept within 5..250000: always a valid glitch-filter width.
uint32_t QuantizePulseWidth(uint32_t width);

}  // namespace Zelkor
