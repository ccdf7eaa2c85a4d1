/*
 * Decodes the packet word and the two payload kinds of the bulk stream. The packet word gives the
 * length, the instrument and the type; each payload parser then walks its bytes with a
 * KezDataReader, whose position advances with each read and skip. Header fields are copied out,
 * while samples, statistics and run-length bytes are reported as offsets taken from that position,
 * so the order of reads must match the wire layout.
 */
#include "kez_device/models/KezStreamPayloads.h"

#include <fmt/format.h>

namespace Zelkor {

// For example, 0x02000103 decodes to length 512, type Digital and instrument 3.
KezDataHeader ParseKezDataHeader(uint32_t word) noexcept
{
    KezDataHeader header;
    header.mLength = static_cast<uint16_t>(word >> 16);
    header.mInstrumentId = static_cast<uint8_t>(word & 0xFF);
    switch ((word >> 8) & 0xFF)
    {
    case 0x00: header.mType = KezDataType::Waveform; break;
    case 0x01: header.mType = KezDataType::Digital; break;
    case 0xFF: header.mType = KezDataType::GpifTimeout; break;
    default: header.mType = KezDataType::Invalid; break;
    }
    return header;
}

namespace {

constexpr bool Bit(uint16_t flags, int bit) { return ((flags >> bit) & 1U) != 0; }

}  // namespace

KezWaveformData ParseKezWaveformData(SharedSpanList payload)
{
    KezDataReader reader(std::move(payload));
    KezWaveformData result;
    result.mConfigurationId = reader.Read<uint32_t>(4);
    result.mWaveformId = reader.Read<uint64_t>(6);
    const auto flags = reader.Read<uint16_t>(2);
    const auto timestamp = reader.Read<uint64_t>(8);

    result.mCurrentOverflow = Bit(flags, 15);
    result.mPreviousOverflow = Bit(flags, 14);
    result.mAutoTriggered = Bit(flags, 13);
    result.mHasAnalogStats = Bit(flags, 12);
    result.mStatusBit11 = Bit(flags, 11);
    result.mSoftwareTrigger = Bit(flags, 10);
    result.mFirstChunk = Bit(flags, 9);
    result.mLastChunk = Bit(flags, 8);
    result.mChannel = static_cast<uint8_t>(flags & 0xFF);
    // A raw timestamp of 19 is split into 16 and 3, the two parts TimestampToAdcSample takes.
    result.mTimestamp = timestamp & ~uint64_t{7};
    result.mTimestampRemainder = timestamp & 7;

    if (result.mFirstChunk)
    {
        // The 20 header bytes are consumed by now, so the trigger samples start at 20 and the skip
        // moves the chunk's own samples to 36.
        result.mTriggerSamplesOffset = static_cast<uint32_t>(reader.Position());
        result.mTriggerSampleCount = 8;
        reader.Skip(kWaveformTriggerSamplesBytes);
    }

    // A payload is at most 64 KiB (its length is a 16-bit field), but a span list is not
    // bounded: refuse what the 32-bit offsets and counts cannot describe.
    const uint64_t remaining = reader.BytesRemaining();
    if (reader.Size() > UINT32_MAX)
        throw KezSerializationError(fmt::format("Invalid KEZ waveform received, invalid data length: {}", remaining));
    if (result.mHasAnalogStats)
    {
        // Only whole blocks are accepted, because the block count alone decides where samples end
        // and statistics begin. In a later chunk, 1272 remaining bytes make 2 blocks: 512 samples
        // at offset 20, then 248 bytes of statistics at 20 + 1024 = 1044. Zero remaining bytes
        // pass as zero blocks.
        if (remaining % kWaveformStatsBlockBytes != 0)
            throw KezSerializationError(
                fmt::format("Invalid KEZ waveform received, invalid data length: {}", remaining));
        const uint64_t blocks = remaining / kWaveformStatsBlockBytes;
        result.mSampleCount = static_cast<uint32_t>(blocks * KezConstants::SampleCountMultipleForStats);
        result.mSamplesOffset = static_cast<uint32_t>(reader.Position());
        reader.Skip(blocks * kWaveformStatsBlockSampleBytes);
        result.mAnalogStatsSize = static_cast<uint32_t>(blocks * kWaveformStatsRecordBytes);
        result.mAnalogStatsOffset = static_cast<uint32_t>(reader.Position());
        reader.Skip(result.mAnalogStatsSize);
    }
    else
    {
        // Integer division leaves out an odd last byte: 7 bytes give 3 samples.
        result.mSampleCount = static_cast<uint32_t>(remaining / 2);
        result.mSamplesOffset = static_cast<uint32_t>(reader.Position());
    }
    return result;
}

KezDigitalPacketHeader ParseKezDigitalMessage(SharedSpanList payload)
{
    KezDataReader reader(std::move(payload));
    KezDigitalPacketHeader result;
    const auto word = reader.Read<uint32_t>(4);
    result.mRleByteCount = static_cast<uint16_t>(word >> 16);
    result.mInitialBitState = ((word >> 8) & 1U) != 0;
    result.mChannel = static_cast<uint8_t>(word & 0xFF);
    // Bit 10 is looked at only when bit 9 announces a start part. The part's 12 bytes must be read
    // before the data offset is taken, which moves it from 4 to 16.
    if (((word >> 9) & 1U) != 0)
    {
        KezDigitalPacketStart start;
        start.mId = reader.Read<uint32_t>(4);
        start.mTimestamp = reader.Read<uint64_t>(8);
        start.mStartFlag = ((word >> 10) & 1U) != 0;
        result.mStart = start;
    }
    result.mDataOffset = static_cast<uint32_t>(reader.Position());
    // The consumers copy mRleByteCount bytes from mDataOffset: a count that runs past the
    // payload is malformed device data, refused here rather than met by their range check.
    reader.Skip(result.mRleByteCount);
    return result;
}

}  // namespace Zelkor
