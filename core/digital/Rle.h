#pragma once
// The run-length form of a digital channel: its initial level plus the lengths of runs of
// equal samples, levels alternating from run to run. A run of L samples (L >= 1) is stored
// as n = L - 1, big-endian: n < 64 is one byte n; otherwise the first byte is 0x40 plus
// the top 6 bits, each middle byte 0x80 plus the next 7 bits, the last byte the lowest
// 7 bits with bit 7 clear. The writer always uses the fewest bytes (at most 10).
//
// A first byte with bit 7 set is a literal of seven samples (bits 6..0, earliest first);
// only SampleReference reads literals. The run-level readers here do not accept them.

#include "digital/BitState.h"

#include "zelkor_base/Assert.h"

#include <gsl/span>

#include <cstdint>
#include <optional>
#include <string>

namespace Zelkor::Digital {

using RleBytes = gsl::span<const std::uint8_t>;

// The most bytes one run takes: a signed 64-bit count needs 63 bits, 6 in the first byte and
// 7 in each further one.
inline constexpr std::uint64_t kMaxRunBytes = 10;

// Bytes AppendRle writes for a run of `count` samples; count <= 0 is fatal.
std::uint64_t RleByteCount(std::int64_t count);

// Writes a run of `count` samples at out + position and advances position. No bounds
// check: the caller provides room for up to 10 bytes. count <= 0 is fatal.
void AppendRle(std::uint8_t* out, std::int64_t& position, std::int64_t count);

// Decodes the run whose first byte is at `offset`; returns its length and moves `offset`
// past it. A run cut off by the end of the bytes is fatal. Bytes from outside pass
// FindRleProblem first: a run longer than a signed 64-bit count comes out wrong here.
inline std::int64_t DecodeRun(RleBytes bytes, std::uint64_t& offset)
{
    const std::uint64_t size = bytes.size();
    ZELKOR_ASSERT(offset < size, "run data ends inside a run");
    std::uint8_t b = bytes.data()[offset++];
    std::uint64_t value = b & 0x3F;
    if (b & 0x40)
    {
        do
        {
            ZELKOR_ASSERT(offset < size, "run data ends inside a run");
            b = bytes.data()[offset++];
            value = (value << 7) | (b & 0x7F);
        } while (b & 0x80);
    }
    return static_cast<std::int64_t>(value + 1);
}

// Offset just past the run whose first byte is at `offset`, without decoding its length.
inline std::uint64_t SkipRun(RleBytes bytes, std::uint64_t offset)
{
    const std::uint64_t size = bytes.size();
    ZELKOR_ASSERT(offset < size, "run data ends inside a run");
    if (bytes.data()[offset++] & 0x40)
    {
        do
            ZELKOR_ASSERT(offset < size, "run data ends inside a run");
        while (bytes.data()[offset++] & 0x80);
    }
    return offset;
}

// Whether a run string may hold literal bytes: a message's sequence may, a collection's
// blocks may not.
enum class LiteralBytes
{
    Refused,
    Allowed,
};

// The one check of run bytes that come from outside, before anything decodes them: every
// run complete, no literal byte unless allowed (a literal counts seven samples), and the
// samples of each run and of all of them together within a signed 64-bit count, so that
// no reader's sum overflows. The problem in words, or none.
std::optional<std::string> FindRleProblem(RleBytes bytes, LiteralBytes literals = LiteralBytes::Refused);

// Run-level cursor over a run string.
struct RleIterator
{
    const std::uint8_t* mData = nullptr;
    std::uint64_t mSize = 0;
    std::uint64_t mOffset = 0;      // byte offset of the next run to decode
    std::int64_t mFirstSample = 0;  // first sample of the current run
    std::int64_t mLength = 0;       // length of the current run
    BitState mBitState = BitState::Low;

    // Decodes the run at the current offset into mLength and moves past its bytes; true
    // while the offset is still below the size. The caller advances mFirstSample and the
    // level before the next call.
    bool Next()
    {
        mLength = DecodeRun(RleBytes(mData, mSize), mOffset);
        return mOffset < mSize;
    }
    // The same, and then also flips `level` and adds the run's length to `total`: starting
    // from the initial level and 0, after each call `total` counts the samples read so far
    // and `level` is the level of the run that follows.
    bool Next(BitState& level, std::int64_t& total)
    {
        const bool more = Next();
        level = Invert(level);
        total += mLength;
        return more;
    }
};

}  // namespace Zelkor::Digital
