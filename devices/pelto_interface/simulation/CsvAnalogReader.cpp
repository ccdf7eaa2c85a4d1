/*
 * Turns CSV recordings into 16-bit samples and keeps them in a process-wide store. LoadFiles reads
 * one file per channel, ParseLine converts each line, and Store puts the finished list under its
 * channel number. Readers fetch a whole list with Get or step through it with SampleCyclic.
 * Everything that touches the store takes the same mutex.
 */
#include "pelto_interface/simulation/CsvAnalogReader.h"

#include "zelkor_base/Assert.h"
#include "zelkor_base/Logging.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace Zelkor {

int16_t CsvAnalogReader::ParseLine(const std::string& line)
{
    std::string text = line;
    if (const auto comma = line.find(','); comma != std::string::npos)
    {
        const auto blank = line.find(' ', comma);
        text = blank != std::string::npos ? line.substr(blank + 1) : line.substr(comma + 1);
    }
    char* end = nullptr;
    errno = 0;
    // For "0.001, 0.5" the text is "0.5", and 0.5 * 1.33 * 2048 = 1361.92 becomes 1361. Parsing
    // stops at the first character that is not part of the number, so a trailing carriage return
    // does no harm.
    double value = std::strtod(text.c_str(), &end);
    if (end == text.c_str() || !std::isfinite(value))
        value = 0;
    double x = value * 1.33 * 2048;
    // Limiting comes before the cast, because converting a double outside the int16_t range is
    // undefined. A value of 1.0 scales to 2723.84 and ends at 2047.
    x = std::clamp(x, -2048.0, 2047.0);
    return static_cast<int16_t>(std::trunc(x));
}

void CsvAnalogReader::LoadFile(const std::string& path, std::vector<int16_t>& out)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
    {
        ZLOG_ERROR(Loggers::main, "Error opening analog file {}", path);
        throw std::runtime_error(fmt::format("Error opening analog file {}", path));
    }
    std::string line;
    // Samples are appended to what `out` already holds, and blank or heading lines count as
    // samples of 0, so positions match line numbers.
    while (std::getline(file, line))
        out.push_back(ParseLine(line));
}

bool CsvAnalogReader::LoadFiles(int32_t count, const std::filesystem::path& folder)
{
    for (int32_t i = 0; i < count; ++i)
    {
        std::vector<int16_t> samples;
        // File numbers start at 1 and channels at 0. If a file cannot be opened the exception
        // passes through, and channels stored before it stay loaded.
        LoadFile((folder / fmt::format("ch{}.csv", i + 1)).string(), samples);
        LoadedAnalogChannels::Store(i, std::move(samples));
        ZLOG_INFO(Loggers::main, "AnalogFile {} loaded!", i);
    }
    return true;
}

std::mutex& LoadedAnalogChannels::Mutex()
{
    static std::mutex mutex;
    return mutex;
}

// Hands out a bare reference, so callers must hold Mutex() for as long as they use it.
std::map<int32_t, std::vector<int16_t>>& LoadedAnalogChannels::Channels()
{
    static std::map<int32_t, std::vector<int16_t>> channels;
    return channels;
}

void LoadedAnalogChannels::Store(int32_t channel, std::vector<int16_t> samples)
{
    std::lock_guard lock(Mutex());
    Channels()[channel] = std::move(samples);
}

std::vector<int16_t> LoadedAnalogChannels::Get(int32_t channel)
{
    std::lock_guard lock(Mutex());
    return Channels()[channel];
}

int16_t LoadedAnalogChannels::SampleCyclic(int32_t channel, uint64_t n)
{
    std::lock_guard lock(Mutex());
    const auto& samples = Channels()[channel];
    ZELKOR_ASSERT(!samples.empty(), "no samples loaded for the channel");
    // The index wraps: with 3 samples, n = 7 reads index 1.
    return samples[n % samples.size()];
}

void LoadedAnalogChannels::Clear()
{
    std::lock_guard lock(Mutex());
    Channels().clear();
}

}  // namespace Zelkor
