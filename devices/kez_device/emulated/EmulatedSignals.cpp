/*
 * Produces the periodic input signals, either from built-in formulas or from text files, and
 * answers level queries on the digital ones. Analog signals are tables of codes; digital ones are
 * run lengths whose levels alternate from an initial level. The built-in UART text and the digital
 * files both pass through FromBits, which merges equal neighbours and refuses a period that would
 * break the alternation on repeating. The file loaders check each line before storing it and throw
 * on the first one they cannot accept.
 */
#include "kez_device/emulated/EmulatedSignals.h"

#include "zelkor_base/MessageText.h"

#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <fstream>
#include <numbers>
#include <sstream>
#include <stdexcept>

namespace Zelkor {

uint64_t EmulatedDigitalSignal::Period() const
{
    uint64_t total = 0;
    for (uint64_t r : runs)
        total += r;
    return total;
}

// Walks the runs from the period's start, so the cost grows with the number of runs. The period
// must not be zero, because the sample is reduced modulo it.
bool EmulatedDigitalSignal::LevelAt(uint64_t sample) const
{
    uint64_t s = sample % Period();
    bool level = initialLevel;
    // With runs {50, 50} starting low, sample 170 reduces to 70; the first run takes 50 of that
    // and the remaining 20 falls in the second run, so the level is high.
    for (uint64_t r : runs)
    {
        if (s < r)
            return level;
        s -= r;
        level = !level;
    }
    return level;
}

namespace {

EmulatedAnalogSignal Sine(double amplitude, uint32_t period)
{
    EmulatedAnalogSignal s;
    for (uint32_t n = 0; n < period; ++n)
        s.codes.push_back(static_cast<int16_t>(std::lround(amplitude * std::sin(2 * std::numbers::pi * n / period))));
    return s;
}

// Levels piece by piece, merged into runs. The period must end at the other level than it
// starts with, so that repeating it keeps the levels alternating.
EmulatedDigitalSignal FromBits(const std::vector<std::pair<bool, uint64_t>>& pieces)
{
    EmulatedDigitalSignal s;
    // Needs at least one piece; LoadDigitalSignalFile checks this before it calls.
    s.initialLevel = pieces.front().first;
    bool level = s.initialLevel;
    for (const auto& [l, n] : pieces)
    {
        // The first piece opens a run although its level equals the initial one. Low 1000, high
        // 1000, high 1000 becomes the runs {1000, 2000}.
        if (!s.runs.empty() && l == level)
            s.runs.back() += n;
        else
        {
            s.runs.push_back(n);
            level = l;
        }
    }
    // Low 5, high 3, low 2 makes three runs: the next period would start low right after a low
    // run, yet a reader of the table would take it as a change of level.
    if (s.runs.size() % 2 != 0)
        throw std::runtime_error("A digital signal's period must end at the other level than it starts with");
    return s;
}

EmulatedDigitalSignal Uart(const std::string& text, uint64_t samplesPerBit)
{
    std::vector<std::pair<bool, uint64_t>> bits;
    for (unsigned char c : text)
    {
        // 'Z' (0x5A) gives the start bit 0, the data bits 0 1 0 1 1 0 1 0 and the stop bit 1,
        // which merge into runs of 2, 1, 1, 2, 1, 1, 1 and 1 bits.
        bits.push_back({false, samplesPerBit});
        for (int b = 0; b < 8; ++b)
            bits.push_back({((c >> b) & 1) != 0, samplesPerBit});
        bits.push_back({true, samplesPerBit});
    }
    // The idle time merges with the last stop bit into one high run of 21 bits. It also makes the
    // period end high, opposite to the first start bit, as FromBits requires.
    bits.push_back({true, 20 * samplesPerBit});
    return FromBits(bits);
}

std::ifstream Open(const std::string& path)
{
    std::ifstream in(path);
    if (!in)
        throw std::runtime_error(fmt::format("Cannot open signal file {}", path));
    return in;
}

// What a line holds past the fields read from it, without the spaces around it (a CR LF
// line end leaves a CR): empty when the line held only its fields.
std::string RestOfLine(std::istringstream& fields)
{
    std::string rest;
    // If skipping the spaces reaches the end of the line, getline fails and leaves the string
    // empty, which is the right answer for a line with nothing more on it.
    std::getline(fields >> std::ws, rest);
    while (!rest.empty() && std::isspace(static_cast<unsigned char>(rest.back())))
        rest.pop_back();
    return rest;
}

}  // namespace

EmulatedSignalSet DefaultEmulatedSignals()
{
    EmulatedSignalSet set;
    set.analog[0] = Sine(1500, 1000);
    for (int i = 0; i < 2000; ++i)
        set.analog[1].codes.push_back(static_cast<int16_t>(i < 1000 ? 1000 : -1000));
    for (int i = 0; i < 4000; ++i)
        set.analog[2].codes.push_back(static_cast<int16_t>(i - 2000));
    set.analog[3] = Sine(800, 10000);
    set.cable[0] = {false, {50, 50}};
    set.cable[1] = Uart("ZELKOR\n", 1000);
    // Together these count: at sample 2500 channel 2 is at 500 of its 2000-sample period and low,
    // while channel 3 is past its first 2000 samples and high, so the counter reads 2.
    set.cable[2] = {false, {1000, 1000}};
    set.cable[3] = {false, {2000, 2000}};
    return set;
}

EmulatedAnalogSignal LoadAnalogSignalFile(const std::string& path)
{
    std::ifstream in = Open(path);
    EmulatedAnalogSignal s;
    std::string line;
    // Skipped lines are counted too, so the number in an error matches the line in the file.
    for (int number = 1; std::getline(in, line); ++number)
    {
        if (line.empty() || line == "\r")
            continue;
        std::istringstream fields(line);
        int value = 0;
        // Reading into an int lets a code such as 40000 be seen and refused here, where a direct
        // cast to 16 bits would silently change it. Text and numbers too large for an int fail the
        // extraction itself.
        if (!(fields >> value) || value < -32768 || value > 32767)
            throw std::runtime_error(fmt::format("Invalid code in signal file {} line {}", path, number));
        // "1.5" would read as the code 1.
        if (const std::string rest = RestOfLine(fields); !rest.empty())
            throw std::runtime_error(
                fmt::format("Invalid code in signal file {} line {}: '{}' follows the code; a line holds one whole "
                            "number from -32768 to 32767",
                            path, number, ShortenForMessage(rest, 40)));
        s.codes.push_back(static_cast<int16_t>(value));
    }
    if (s.codes.empty())
        throw std::runtime_error(fmt::format("Signal file {} holds no samples", path));
    return s;
}

EmulatedDigitalSignal LoadDigitalSignalFile(const std::string& path)
{
    std::ifstream in = Open(path);
    std::vector<std::pair<bool, uint64_t>> pieces;
    uint64_t period = 0;
    std::string line;
    for (int number = 1; std::getline(in, line); ++number)
    {
        if (line.empty() || line == "\r")
            continue;
        std::istringstream fields(line);
        int level = 0;
        std::string countText;
        if (!(fields >> level >> countText) || (level != 0 && level != 1))
            throw std::runtime_error(fmt::format("Invalid run in signal file {} line {}", path, number));
        if (const std::string rest = RestOfLine(fields); !rest.empty())
            throw std::runtime_error(
                fmt::format("Invalid run in signal file {} line {}: '{}' follows the count; a line holds a level "
                            "and a count",
                            path, number, ShortenForMessage(rest, 40)));
        // Digits only: a stream would read "-1" as the largest count there is.
        uint64_t count = 0;
        // The parse must also use up the whole text: "12x" yields 12 but stops at the x, so it is
        // refused.
        const char* end = countText.data() + countText.size();
        const auto [stop, error] = std::from_chars(countText.data(), end, count);
        if (error != std::errc() || stop != end || count == 0 || count > kMaxSignalPeriodSamples)
            throw std::runtime_error(
                fmt::format("Invalid run in signal file {} line {}: the count '{}' is not a whole number from 1 to {}",
                            path, number, countText, kMaxSignalPeriodSamples));
        // Compared by subtraction so that nothing can overflow; the period never exceeds the
        // maximum, so the difference does not wrap. With 10 samples of room left, a count of 10
        // passes and 11 is refused.
        if (count > kMaxSignalPeriodSamples - period)
            throw std::runtime_error(
                fmt::format("Invalid run in signal file {} line {}: the runs up to here hold more than the {} "
                            "samples a period may hold",
                            path, number, kMaxSignalPeriodSamples));
        period += count;
        pieces.push_back({level == 1, count});
    }
    if (pieces.empty())
        throw std::runtime_error(fmt::format("Signal file {} holds no runs", path));
    // FromBits knows nothing of files, so its error is thrown again with the path in front.
    try
    {
        return FromBits(pieces);
    }
    catch (const std::runtime_error& e)
    {
        throw std::runtime_error(fmt::format("Signal file {}: {}", path, e.what()));
    }
}

}  // namespace Zelkor
