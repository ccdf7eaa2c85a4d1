#pragma once
// A small writer of stream payloads for the tests, written from the wire layout and
// independent of the parsers: waveform chunks and digital packets, little-endian, and a
// splitter that spreads a payload over several buffers.

#include "zelkor_base/SpanList.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace Zelkor::Testing {

namespace WaveformFlags {
inline constexpr uint16_t CurrentOverflow = 1 << 15;
inline constexpr uint16_t PreviousOverflow = 1 << 14;
inline constexpr uint16_t AutoTriggered = 1 << 13;
inline constexpr uint16_t AnalogStats = 1 << 12;
inline constexpr uint16_t StatusBit11 = 1 << 11;
inline constexpr uint16_t SoftwareTrigger = 1 << 10;
inline constexpr uint16_t FirstChunk = 1 << 9;
inline constexpr uint16_t LastChunk = 1 << 8;
}  // namespace WaveformFlags

class ByteWriter
{
public:
    template <class T>
    ByteWriter& Put(T value, size_t bytes = sizeof(T))
    {
        for (size_t i = 0; i < bytes; ++i)
            mBytes.push_back(static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i)));
        return *this;
    }
    ByteWriter& Fill(size_t count, uint8_t value)
    {
        mBytes.insert(mBytes.end(), count, value);
        return *this;
    }
    std::vector<uint8_t> Take() { return std::move(mBytes); }
    size_t Size() const { return mBytes.size(); }

private:
    std::vector<uint8_t> mBytes;
};

struct WaveformPacket
{
    uint32_t mConfigurationId = 1;
    uint64_t mWaveformId = 0;  // 48 bits
    uint16_t mFlags = 0;       // WaveformFlags | channel
    uint64_t mTimestamp = 0;
    std::array<int16_t, 8> mTriggerSamples{};  // written when mFlags has FirstChunk
    std::vector<int16_t> mSamples;
    // With AnalogStats: one 124-byte record per 256 samples follows the samples; the
    // records are filled with the block index so their place can be checked.
    std::vector<uint8_t> mTrailing;  // appended as given (odd bytes, broken layouts)

    std::vector<uint8_t> Write() const
    {
        ByteWriter writer;
        writer.Put(mConfigurationId).Put(mWaveformId, 6).Put(mFlags).Put(mTimestamp);
        if (mFlags & WaveformFlags::FirstChunk)
            for (int16_t sample : mTriggerSamples)
                writer.Put(static_cast<uint16_t>(sample));
        for (int16_t sample : mSamples)
            writer.Put(static_cast<uint16_t>(sample));
        if (mFlags & WaveformFlags::AnalogStats)
            for (size_t block = 0; block < mSamples.size() / 256; ++block)
                writer.Fill(124, static_cast<uint8_t>(0xA0 + block));
        std::vector<uint8_t> bytes = writer.Take();
        bytes.insert(bytes.end(), mTrailing.begin(), mTrailing.end());
        return bytes;
    }
};

struct DigitalPacket
{
    uint16_t mRleByteCount = 0;
    bool mStartFlag = false;
    bool mStart = false;
    bool mInitialBitState = false;
    uint8_t mChannel = 0;
    uint32_t mId = 0;
    uint64_t mTimestamp = 0;
    std::vector<uint8_t> mRle;  // the run-length bytes (need not match the count)
    size_t mPadding = 0;

    std::vector<uint8_t> Write() const
    {
        ByteWriter writer;
        const uint32_t word = uint32_t{mRleByteCount} << 16 | uint32_t{mStartFlag} << 10 | uint32_t{mStart} << 9 |
                              uint32_t{mInitialBitState} << 8 | mChannel;
        writer.Put(word);
        if (mStart)
            writer.Put(mId).Put(mTimestamp);
        std::vector<uint8_t> bytes = writer.Take();
        bytes.insert(bytes.end(), mRle.begin(), mRle.end());
        bytes.insert(bytes.end(), mPadding, 0xEE);
        return bytes;
    }
};

// The bytes as pieces cut at the given offsets (ascending, each piece its own buffer);
// a repeated offset makes an empty piece.
inline SharedSpanList SplitPayload(const std::vector<uint8_t>& bytes, const std::vector<size_t>& cuts = {})
{
    SharedSpanList list;
    size_t begin = 0;
    auto add = [&](size_t end) {
        auto piece = std::make_shared<std::vector<uint8_t>>(bytes.begin() + begin, bytes.begin() + end);
        list.PushBack(ByteSpan(piece->data(), piece->size()), piece);
        begin = end;
    };
    for (size_t cut : cuts)
        add(cut);
    add(bytes.size());
    return list;
}

}  // namespace Zelkor::Testing
