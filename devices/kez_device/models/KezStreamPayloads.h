#pragma once
// The instrument's bulk stream: packets each opened by one 32-bit packet word, then a
// payload for one instrument. This header decodes the word and the two payload kinds:
//
//   Waveform chunk (oscilloscope), little-endian, offsets from the first payload byte:
//     0  u32 configuration id      4  u48 waveform id      10 u16 flags
//     12 u64 timestamp (low 3 bits count output samples)
//     20 8 x i16 trigger samples   only in a first chunk (flags bit 9)
//     then the samples: plain (bit 12 clear) every byte pair one i16 sample, an odd last
//     byte ignored; with statistics (bit 12 set) N x 636 bytes = N x 256 samples, then
//     N x 124 bytes of statistics (one record per 256-sample block).
//   Digital packet: u32 word (31..16 run-length byte count, 10 start flag, 9 start part
//     present, 8 initial level, 7..0 channel), with bit 9 a u32 configuration id and a
//     u64 timestamp, then the run-length bytes; padding may follow them.
//
// The parsers copy no sample: they return offsets and counts into the caller's payload.
// Both throw KezSerializationError (KezDataReader.h texts, and "Invalid KEZ waveform
// received, invalid data length: <n>") for a payload that is short or whose layout does
// not add up; nothing is returned partly. A digital packet whose run-length byte count
// runs past the payload is refused too (Skip's text), so a consumer may copy the
// run-length bytes without further checks. Channel numbers are not range-checked here.

#include "kez_device/models/KezConstants.h"
#include "kez_device/models/KezDataReader.h"
#include "zelkor_base/Enum.h"
#include "zelkor_base/SpanList.h"

#include <cstdint>
#include <optional>

namespace Zelkor {

ZELKOR_ENUM_TYPED(KezDataType, uint32_t, Waveform = 0, Digital = 1, Invalid = 0xF0, GpifTimeout = 0xFF)

// The decoded packet word.
struct KezDataHeader
{
    uint16_t mLength = 0;                       // packet length in bytes (bits 31..16)
    uint8_t mInstrumentId = 0;                  // bits 7..0
    KezDataType mType = KezDataType::Waveform;  // from bits 15..8; unknown bytes give Invalid

    bool operator==(const KezDataHeader&) const = default;
};

// Never fails.
KezDataHeader ParseKezDataHeader(uint32_t word) noexcept;

// One parsed waveform chunk: the header fields and where samples and statistics lie.
struct KezWaveformData
{
    bool mPreviousOverflow = false;  // flags bit 14: the previous waveform overflowed the DDR
    bool mCurrentOverflow = false;   // bit 15: this waveform overflowed the DDR
    bool mAutoTriggered = false;     // bit 13: captured by the automatic trigger
    bool mHasAnalogStats = false;    // bit 12: samples come in blocks with statistics
    bool mStatusBit11 = false;       // bit 11: passed on to the reassembly
    bool mSoftwareTrigger = false;   // bit 10: answers a software trigger request
    bool mFirstChunk = false;        // bit 9: first chunk; the trigger samples follow the header
    bool mLastChunk = false;         // bit 8
    uint8_t mChannel = 0;            // bits 7..0
    uint32_t mConfigurationId = 0;
    uint64_t mWaveformId = 0;          // 48 bits, zero-extended
    uint64_t mTimestamp = 0;           // low 3 bits cleared
    uint64_t mTimestampRemainder = 0;  // the low 3 bits
    uint32_t mTriggerSampleCount = 0;  // 8 in a first chunk
    uint32_t mTriggerSamplesOffset = 0;
    uint32_t mSampleCount = 0;  // 16-bit samples
    uint32_t mSamplesOffset = 0;
    uint32_t mAnalogStatsSize = 0;  // N x 124 with statistics
    uint32_t mAnalogStatsOffset = 0;

    bool operator==(const KezWaveformData&) const = default;
};

// Bytes per 256-sample block with its statistics record.
inline constexpr uint64_t kWaveformStatsBlockBytes = 636;
inline constexpr uint64_t kWaveformStatsBlockSampleBytes = 512;
inline constexpr uint64_t kWaveformStatsRecordBytes = 124;
inline constexpr uint64_t kWaveformHeaderBytes = 20;
inline constexpr uint64_t kWaveformTriggerSamplesBytes = 16;

KezWaveformData ParseKezWaveformData(SharedSpanList payload);

// The start part of a digital packet (a new or restarted stream).
struct KezDigitalPacketStart
{
    uint32_t mId = 0;         // configuration id under which the stream (re)started
    uint64_t mTimestamp = 0;  // timestamp of the stream's first sample
    bool mStartFlag = false;  // word bit 10

    bool operator==(const KezDigitalPacketStart&) const = default;
};

struct KezDigitalPacketHeader
{
    uint16_t mRleByteCount = 0;
    bool mInitialBitState = false;  // level of the first run (true = high)
    uint8_t mChannel = 0;
    std::optional<KezDigitalPacketStart> mStart;
    uint32_t mDataOffset = 0;  // 4, or 16 with a start part

    bool operator==(const KezDigitalPacketHeader&) const = default;
};

KezDigitalPacketHeader ParseKezDigitalMessage(SharedSpanList payload);

}  // namespace Zelkor
