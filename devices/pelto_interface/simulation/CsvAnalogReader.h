#pragma once
// Recorded analog samples from CSV files, for simulated analog channels. Each line gives one
// sample: the text after the first comma (and after the first blank that follows it), or
// the whole line without a comma, read as a decimal number, scaled by 1.33 x 2048, limited to
// -2048..2047 and truncated toward zero. LoadFiles(n) loads "ch1.csv" .. "chN.csv" of a
// folder as channels 0 .. n-1 of the process-wide LoadedAnalogChannels.
//
// A file that cannot be opened raises std::runtime_error "Error opening analog file" with
// its path; unreadable numbers count as 0.

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace Zelkor {

class CsvAnalogReader
{
public:
    static void LoadFile(const std::string& path, std::vector<int16_t>& out);
    // Loads count files from `folder` (default: the working directory); true when all loaded.
    static bool LoadFiles(int32_t count, const std::filesystem::path& folder = ".");
    // One sample of a line's text.
    static int16_t ParseLine(const std::string& line);
};

// The loaded channels of the process: filled by CsvAnalogReader::LoadFiles, read by the
// simulated devices. Guarded by its own lock.
class LoadedAnalogChannels
{
public:
    static void Store(int32_t channel, std::vector<int16_t> samples);
    // A copy of the channel's samples; an absent channel gets an empty entry and yields none.
    static std::vector<int16_t> Get(int32_t channel);
    // Sample n of the channel, repeating the list; an empty list is a caller error (assertion).
    static int16_t SampleCyclic(int32_t channel, uint64_t n);
    static void Clear();

private:
    static std::mutex& Mutex();
    static std::map<int32_t, std::vector<int16_t>>& Channels();
};

}  // namespace Zelkor
