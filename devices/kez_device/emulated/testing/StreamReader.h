/*
 * Decodes a byte buffer of length-prefixed packets into records and computes the reference signals
 * that decoded samples and runs can be checked against. ReadStream walks the buffer packet by
 * packet, appending each to the waveform or digital list of a StreamRecord or counting it as a
 * time-out, and throws on malformed input. DefaultAnalog and DefaultCable are pure functions of
 * channel and sample number, so a check can start at any timestamp.
 */
#pragma once
// The tests' own reader of the bulk stream: packet words, waveform chunks and digital
// packets with their runs, read straight from the bytes with nothing of the emulator's code.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <stdexcept>
#include <vector>

namespace Zelkor::Testing {

struct ChunkRecord
{
    uint32_t configId = 0;
    uint64_t waveformId = 0;
    uint16_t flags = 0;
    uint64_t timestamp = 0;
    std::vector<int16_t> trigger;  // 8 codes on first chunks
    std::vector<int16_t> samples;
    std::vector<int16_t> stats;  // min, max pairs
    int Channel() const { return flags & 0xFF; }
    bool First() const { return flags & (1 << 9); }
    bool Last() const { return flags & (1 << 8); }
};

// Only a start packet carries configId and timestamp; in others they stay 0, so a caller places
// later runs by adding up run lengths from the start.
struct DigitalRecord
{
    uint8_t instrument = 0;
    int channel = 0;
    bool start = false;
    bool firstLevel = false;
    uint32_t configId = 0;
    uint64_t timestamp = 0;
    std::vector<uint64_t> runs;
    bool endsInsideARun = false;  // the run bytes end with a run that announces more bytes
};

struct StreamRecord
{
    std::vector<ChunkRecord> chunks;
    std::vector<DigitalRecord> digital;
    uint64_t gpifTimeouts = 0;
};

// Copies because p may be unaligned. The value takes the host's byte order, so this reads
// little-endian data only on a little-endian host.
template <class T>
T Le(const uint8_t* p)
{
    T v;
    std::memcpy(&v, p, sizeof(T));
    return v;
}

// Whole packets of `bytes`; a trailing partial packet is left for the next call.
inline std::size_t ReadStream(const std::vector<uint8_t>& bytes, StreamRecord& out)
{
    // Records are appended to `out` without clearing it, so a caller that rereads the buffer from
    // its beginning must reset `out` first.
    std::size_t at = 0;
    while (at + 4 <= bytes.size())
    {
        const uint32_t word = Le<uint32_t>(&bytes[at]);
        const uint16_t length = static_cast<uint16_t>(word >> 16);
        const uint8_t type = static_cast<uint8_t>(word >> 8);
        const uint8_t id = static_cast<uint8_t>(word);
        // Checked before completeness, so a corrupt header throws at once instead of looking like
        // a partial packet. The minimum of 4 also guarantees that the loop advances.
        if (length < 4 || length % 4 != 0 || length > 16384)
            throw std::runtime_error("bad packet length");
        if (at + length > bytes.size())
            break;
        const uint8_t* p = &bytes[at + 4];
        const std::size_t n = length - 4;
        if (type == 0xFF)
        {
            if (length != 4 || id != 0xFF)
                throw std::runtime_error("bad GPIF time-out word");
            ++out.gpifTimeouts;
        }
        else if (type == 0)
        {
            ChunkRecord c;
            c.configId = Le<uint32_t>(p);
            // A 48-bit number: the low 32 bits come first, then the high 16.
            c.waveformId = Le<uint32_t>(p + 4) | (uint64_t{Le<uint16_t>(p + 8)} << 32);
            c.flags = Le<uint16_t>(p + 10);
            c.timestamp = Le<uint64_t>(p + 12);
            std::size_t pos = 20;
            if (c.First())
            {
                for (int i = 0; i < 8; ++i)
                    c.trigger.push_back(Le<int16_t>(p + pos + 2 * i));
                pos += 16;
            }
            std::size_t sampleBytes = n - pos;
            std::size_t statBytes = 0;
            if (c.flags & (1 << 12))
            {
                // Each 636-byte block stands for 512 bytes of samples and 124 of statistics, but
                // all samples precede all statistics. With 1272 bytes, statBytes is 248 and 1024
                // bytes remain, giving 512 samples.
                if (sampleBytes % 636 != 0)
                    throw std::runtime_error("bad statistics length");
                statBytes = sampleBytes / 636 * 124;
                sampleBytes -= statBytes;
            }
            for (std::size_t i = 0; i + 1 < sampleBytes; i += 2)
                c.samples.push_back(Le<int16_t>(p + pos + i));
            for (std::size_t i = 0; i < statBytes; i += 2)
                c.stats.push_back(Le<int16_t>(p + pos + sampleBytes + i));
            out.chunks.push_back(std::move(c));
        }
        else if (type == 1)
        {
            DigitalRecord d;
            d.instrument = id;
            const uint32_t w = Le<uint32_t>(p);
            const uint32_t runBytes = w >> 16;
            d.channel = static_cast<int>(w & 0xFF);
            d.firstLevel = w & (1 << 8);
            d.start = w & (1 << 9);
            std::size_t pos = 4;
            if (d.start)
            {
                d.configId = Le<uint32_t>(p + 4);
                d.timestamp = Le<uint64_t>(p + 8);
                pos = 16;
            }
            if (pos + runBytes > n)
                throw std::runtime_error("runs beyond the packet");
            // Bytes between here and the packet's end are skipped, not read as runs.
            const std::size_t runsEnd = pos + runBytes;
            for (std::size_t i = pos; i < runsEnd;)
            {
                uint8_t b = p[i++];
                // The first byte holds 6 value bits and its continuation flag in 0x40; later bytes
                // hold 7 bits and flag 0x80, most significant group first. The stored value is the
                // run length minus one: 0x47 0x67 gives 7 * 128 + 103 = 999, a run of 1000.
                uint64_t v = b & 0x3F;
                bool more = (b & 0x40) != 0;
                while (more && i < runsEnd)
                {
                    b = p[i++];
                    v = (v << 7) | (b & 0x7F);
                    more = (b & 0x80) != 0;
                }
                if (more)
                {
                    d.endsInsideARun = true;  // the runs before it are read
                    break;
                }
                d.runs.push_back(v + 1);
            }
            out.digital.push_back(std::move(d));
        }
        else
            throw std::runtime_error("bad packet type");
        at += length;
    }
    // The offset of the first unconsumed byte, equal to the buffer size when no partial packet
    // trails.
    return at;
}

// The default input signals, from their documented formulas.
inline int16_t DefaultAnalog(int channel, uint64_t n)
{
    switch (channel)
    {
    case 0:
        // Taking the remainder before converting to double keeps the phase exact for large n. The
        // period is 1000 samples, peaking at 1500 when n is 250.
        return static_cast<int16_t>(
            std::lround(1500 * std::sin(2 * std::numbers::pi * static_cast<double>(n % 1000) / 1000)));
    case 1: return n % 2000 < 1000 ? 1000 : -1000;
    // A ramp from -2000 to 1999; the signed cast lets the subtraction go below zero.
    case 2: return static_cast<int16_t>(static_cast<int64_t>(n % 4000) - 2000);
    default:
        return static_cast<int16_t>(
            std::lround(800 * std::sin(2 * std::numbers::pi * static_cast<double>(n % 10000) / 10000)));
    }
}

inline bool DefaultCable(int channel, uint64_t n)
{
    switch (channel)
    {
    case 0: return n % 100 >= 50;
    case 2: return (n / 1000) % 2 == 1;
    case 3: return (n / 1000) % 4 >= 2;
    default:
    {
        // "ZELKOR\n", 10 bits a character (start 0, data LSB first, stop 1), 20 idle bits.
        const char* text = "ZELKOR\n";
        // Each bit lasts 1000 samples, so the text and its idle time repeat every 90000.
        const uint64_t bit = (n / 1000) % (7 * 10 + 20);
        if (bit >= 70)
            return true;
        const uint64_t k = bit % 10;
        if (k == 0)
            return false;
        if (k == 9)
            return true;
        // k is 1 to 8 here, selecting data bits 0 to 7. For n = 2000, bit and k are 2, and bit 1
        // of 'Z' (0x5A) is set, so the level is high.
        return (text[bit / 10] >> (k - 1)) & 1;
    }
    }
}

}  // namespace Zelkor::Testing
