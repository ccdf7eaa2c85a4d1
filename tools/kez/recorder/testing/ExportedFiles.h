#pragma once
// The recorder's exported files read back in tests: text lines, the binary waveform file in
// volts ("analog_{}.bin": a 16-byte header, the waveform count, then per waveform the time of
// its first sample, the trigger's time, the sample rate, the downsample ratio, the sample count
// and the samples) and the binary digital file ("digital_{}.bin", below).

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace Zelkor::Testing {

inline std::vector<std::string> ReadLines(const std::filesystem::path& path)
{
    std::ifstream file(path, std::ios::binary);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(file, line))
        lines.push_back(line);
    return lines;
}

struct ExportedWaveform
{
    double mBeginSec = 0.0;
    double mTriggerSec = 0.0;
    double mSampleRateHz = 0.0;
    int64_t mDownsample = 0;  // written as an int64, like the sample count
    std::vector<float> mSamples;
};

// The bytes of an exported binary file after its 16-byte header, read value by value.
class ExportedBytes
{
public:
    explicit ExportedBytes(const std::filesystem::path& path) : mPath(path)
    {
        std::ifstream file(path, std::ios::binary);
        mBytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }

    // Throws std::runtime_error when the file ends before the value.
    template <class T>
    void Next(T& value)
    {
        if (mAt + sizeof(value) > mBytes.size())
            throw std::runtime_error(mPath.string() + " ends early");
        std::memcpy(&value, mBytes.data() + mAt, sizeof(value));
        mAt += sizeof(value);
    }
    void Skip(size_t bytes) { mAt += bytes; }
    // Throws std::runtime_error when bytes follow what was read.
    void ExpectEnd(const char* what) const
    {
        if (mAt != mBytes.size())
            throw std::runtime_error(mPath.string() + " holds more than its " + what);
    }

private:
    std::filesystem::path mPath;
    std::string mBytes;
    size_t mAt = 16;
};

// Throws std::runtime_error when the file ends early or holds more than its waveforms.
inline std::vector<ExportedWaveform> ReadWaveformFile(const std::filesystem::path& path)
{
    ExportedBytes bytes(path);
    int64_t count = 0;
    bytes.Next(count);
    std::vector<ExportedWaveform> waveforms(static_cast<size_t>(count));
    for (ExportedWaveform& waveform : waveforms)
    {
        bytes.Next(waveform.mBeginSec);
        bytes.Next(waveform.mTriggerSec);
        bytes.Next(waveform.mSampleRateHz);
        bytes.Next(waveform.mDownsample);
        int64_t samples = 0;
        bytes.Next(samples);
        waveform.mSamples.resize(static_cast<size_t>(samples));
        for (float& sample : waveform.mSamples)
            bytes.Next(sample);
    }
    bytes.ExpectEnd("waveforms");
    return waveforms;
}

// The stretches of a digital binary file ("digital_{}.bin"): the chunk count, then per chunk
// its level, sample rate, begin, end, transition count and transition times.
struct DigitalStretch
{
    double mBeginSec = 0.0;
    double mEndSec = 0.0;
};

// Throws std::runtime_error when the file ends early or holds more than its stretches.
inline std::vector<DigitalStretch> ReadDigitalFile(const std::filesystem::path& path)
{
    ExportedBytes bytes(path);
    int64_t count = 0;
    bytes.Next(count);
    std::vector<DigitalStretch> stretches(static_cast<size_t>(count));
    for (DigitalStretch& stretch : stretches)
    {
        int32_t level = 0;
        double rate = 0.0;
        int64_t transitions = 0;
        bytes.Next(level);
        bytes.Next(rate);
        bytes.Next(stretch.mBeginSec);
        bytes.Next(stretch.mEndSec);
        bytes.Next(transitions);
        bytes.Skip(static_cast<size_t>(transitions) * sizeof(double));
    }
    bytes.ExpectEnd("stretches");
    return stretches;
}

}  // namespace Zelkor::Testing
