#pragma once
// The signals at the emulated instrument's inputs. Every signal is periodic, so that the
// stream generator copies from precomputed tables and tests predict every sample exactly.
//
// Analog channels carry ADC codes directly (what the FPGA receives after the front end;
// the front-end settings do not change them), one code per ADC sample:
//   0: sine, amplitude 1500 codes, period 1000 samples    round(1500 sin(2 pi n / 1000))
//   1: square, +1000 for 1000 samples then -1000 for 1000
//   2: sawtooth, (n mod 4000) - 2000
//   3: sine, amplitude 800 codes, period 10000 samples
// Smart-cable channels (the same on every port), one level per cable sample, low first:
//   0: clock, 50 samples low, 50 high
//   1: UART at 1000 samples per bit: the text "ZELKOR\n" (per character a low start bit,
//      8 data bits LSB first, a high stop bit) followed by 20 high idle bits, repeated
//   2, 3: bits 0 and 1 of a counter that steps every 1000 samples
//
// A file can replace a channel: analog, one decimal code per line; digital, one
// "level count" pair per line (0 or 1, then the run length in samples, a whole number of at
// least 1). Spaces may stand around the fields and blank lines are skipped; anything else on
// a line ("1.5", "0 5 7") is refused. The period must end at the other level than it starts
// with, and all its runs together may hold at most kMaxSignalPeriodSamples.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace Zelkor {

struct EmulatedAnalogSignal
{
    std::vector<int16_t> codes;  // one period

    int16_t At(uint64_t sample) const { return codes[sample % codes.size()]; }
};

// The longest period of a digital signal: its sample positions stay exact in a double, and
// whole periods of it side by side stay far from the end of a 64-bit count.
inline constexpr uint64_t kMaxSignalPeriodSamples = uint64_t{1} << 53;

struct EmulatedDigitalSignal
{
    bool initialLevel = false;
    std::vector<uint64_t> runs;  // one period; an even number of runs, so each period starts alike

    uint64_t Period() const;
    bool LevelAt(uint64_t sample) const;
};

struct EmulatedSignalSet
{
    std::array<EmulatedAnalogSignal, 4> analog;
    std::array<EmulatedDigitalSignal, 4> cable;  // channel of every port
};

EmulatedSignalSet DefaultEmulatedSignals();

// Throw std::runtime_error naming the file and line for anything it cannot read.
EmulatedAnalogSignal LoadAnalogSignalFile(const std::string& path);
EmulatedDigitalSignal LoadDigitalSignalFile(const std::string& path);

}  // namespace Zelkor
