/*
 * Turns the bytes of an export back into structs and string tables that a test can compare, and
 * throws std::runtime_error when the layout breaks. Both binary parsers run one ByteCursor over
 * the whole text: header, 64-bit record count, that many records, then a check that nothing
 * follows. The count decides how far they read, so a wrong count shows up as an early end or as
 * leftover bytes. ParseCsv works without the cursor and keeps cells as text, which lets exact
 * number formatting be compared.
 */
#pragma once
// An independent reader of the export files, for the round-trip tests: it parses the
// binary layouts and the CSV tables back into plain values.

#include <cstdint>
#include <cstring>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace Zelkor::Testing {

class ByteCursor
{
public:
    explicit ByteCursor(const std::string& bytes) : mBytes(bytes) {}
    template <class T>
    T Get()
    {
        // A value that ends exactly at the last byte still passes; one byte more throws before
        // anything is copied.
        if (mOffset + sizeof(T) > mBytes.size())
            throw std::runtime_error("file ends early at " + std::to_string(mOffset));
        T value;
        // Copying avoids a misaligned read: after the 16-byte header, the 8-byte count and a
        // 4-byte level, the rate starts at offset 28.
        std::memcpy(&value, mBytes.data() + mOffset, sizeof(T));
        mOffset += sizeof(T);
        return value;
    }
    bool AtEnd() const { return mOffset == mBytes.size(); }
    void ExpectHeader(int32_t version, int32_t type)
    {
        if (mBytes.compare(0, 8, "<ZELKOR>") != 0)
            throw std::runtime_error("no magic");
        mOffset = 8;
        // The left operand is evaluated first, so the version is read before the type, in file
        // order.
        if (Get<int32_t>() != version || Get<int32_t>() != type)
            throw std::runtime_error("wrong version or type");
    }

private:
    // Held by reference, so the string must outlive the cursor.
    const std::string& mBytes;
    size_t mOffset = 0;
};

struct ParsedDigitalChunk
{
    int32_t level;
    double rate;
    double begin;
    double end;
    std::vector<double> transitions;
};

inline std::vector<ParsedDigitalChunk> ParseDigitalBinary(const std::string& bytes)
{
    ByteCursor in(bytes);
    in.ExpectHeader(1, 0);
    std::vector<ParsedDigitalChunk> chunks(static_cast<size_t>(in.Get<int64_t>()));
    for (auto& chunk : chunks)
    {
        chunk.level = in.Get<int32_t>();
        chunk.rate = in.Get<double>();
        chunk.begin = in.Get<double>();
        chunk.end = in.Get<double>();
        chunk.transitions.resize(static_cast<size_t>(in.Get<int64_t>()));
        for (auto& t : chunk.transitions)
            t = in.Get<double>();
    }
    if (!in.AtEnd())
        throw std::runtime_error("bytes after the last chunk");
    return chunks;
}

struct ParsedWaveform
{
    double begin;
    double trigger;
    double rate;
    int64_t downsample;
    double scale = 0;
    double translation = 0;
    int16_t lowest = 0;
    int16_t highest = 0;
    std::vector<int16_t> codes;  // WaveformAdc
    std::vector<float> volts;    // Analog
};

inline std::vector<ParsedWaveform> ParseWaveformBinary(const std::string& bytes, bool codes)
{
    ByteCursor in(bytes);
    in.ExpectHeader(1, codes ? 0x100000 : 1);
    std::vector<ParsedWaveform> waveforms(static_cast<size_t>(in.Get<int64_t>()));
    for (auto& w : waveforms)
    {
        w.begin = in.Get<double>();
        w.trigger = in.Get<double>();
        w.rate = in.Get<double>();
        w.downsample = in.Get<int64_t>();
        // These four fields exist in the code layout alone; for volts they keep their zero
        // defaults.
        if (codes)
        {
            w.scale = in.Get<double>();
            w.translation = in.Get<double>();
            w.lowest = in.Get<int16_t>();
            w.highest = in.Get<int16_t>();
        }
        const auto m = static_cast<size_t>(in.Get<int64_t>());
        for (size_t i = 0; i < m; ++i)
        {
            if (codes)
                w.codes.push_back(in.Get<int16_t>());
            else
                w.volts.push_back(in.Get<float>());
        }
    }
    if (!in.AtEnd())
        throw std::runtime_error("bytes after the last waveform");
    return waveforms;
}

// Lines split at "\r\n" (a bare "\n" is an error), cells at ",".
inline std::vector<std::vector<std::string>> ParseCsv(const std::string& text)
{
    std::vector<std::vector<std::string>> rows;
    size_t at = 0;
    while (at < text.size())
    {
        const size_t end = text.find("\r\n", at);
        if (end == std::string::npos)
            throw std::runtime_error("line without CR LF");
        const std::string line = text.substr(at, end - at);
        // The search stopped at the first CR LF pair, so any CR or LF still in the line stands
        // alone.
        if (line.find('\n') != std::string::npos || line.find('\r') != std::string::npos)
            throw std::runtime_error("stray line break");
        std::vector<std::string> cells;
        size_t cell = 0;
        while (true)
        {
            const size_t comma = line.find(',', cell);
            // A trailing comma gives an empty last cell: "a,b," becomes "a", "b" and "". An empty
            // line gives one empty cell.
            cells.push_back(line.substr(cell, comma == std::string::npos ? std::string::npos : comma - cell));
            if (comma == std::string::npos)
                break;
            cell = comma + 1;
        }
        rows.push_back(std::move(cells));
        at = end + 2;
    }
    return rows;
}

}  // namespace Zelkor::Testing
