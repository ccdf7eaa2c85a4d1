#pragma once
// The recorder's exported files read back in tests: text lines, and the binary waveform file
// in volts ("analog_{}.bin": a 16-byte header, the waveform count, then per waveform the time
// of its first sample, the trigger's time, the sample rate, the downsample ratio, the sample
// count and the samples).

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
    double mDownsample = 0.0;
    std::vector<float> mSamples;
};

// Throws std::runtime_error when the file ends early or holds more than its waveforms.
inline std::vector<ExportedWaveform> ReadWaveformFile(const std::filesystem::path& path)
{
    std::ifstream file(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    size_t at = 16;
    const auto next = [&]<class T>(T& value) {
        if (at + sizeof(value) > bytes.size())
            throw std::runtime_error(path.string() + " ends early");
        std::memcpy(&value, bytes.data() + at, sizeof(value));
        at += sizeof(value);
    };
    int64_t count = 0;
    next(count);
    std::vector<ExportedWaveform> waveforms(static_cast<size_t>(count));
    for (ExportedWaveform& waveform : waveforms)
    {
        next(waveform.mBeginSec);
        next(waveform.mTriggerSec);
        next(waveform.mSampleRateHz);
        next(waveform.mDownsample);
        int64_t samples = 0;
        next(samples);
        waveform.mSamples.resize(static_cast<size_t>(samples));
        for (float& sample : waveform.mSamples)
            next(sample);
    }
    if (at != bytes.size())
        throw std::runtime_error(path.string() + " holds more than its waveforms");
    return waveforms;
}

}  // namespace Zelkor::Testing
