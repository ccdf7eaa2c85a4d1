#pragma once
// Small tools for plug-ins while decoding, simulating and exporting: bit arithmetic,
// number and time texts written into caller buffers, a channel-list check, simulation
// rate scaling, sign extension, file writing; ClockGenerator (frequencies and times into
// whole sample counts without drift), BitExtractor and DataBuilder (a value taken apart
// and built up bit by bit), NumberToEscapedAscii and the per-thread export flag.
// Everything is reentrant; the export flag is per thread.

#include "Analyzer/AnalyzerExport.h"
#include "Analyzer/Channel.h"

#include <cstdint>
#include <memory>
#include <string>

// How a number is shown.
enum class DisplayBase : std::uint32_t
{
    Binary = 0,       // "0b  0000  0101"
    Decimal = 1,      // "5"
    Hexadecimal = 2,  // "0x05"
    Ascii = 3,        // "A", escapes for the rest
    AsciiHex = 4,     // "A (0x41)"
};

namespace AnalyzerEnums {
// Only LsbFirst (1) means least significant bit first; every other value means most
// significant bit first.
enum class ShiftOrder : std::uint32_t
{
    MsbFirst = 0,
    LsbFirst = 1,
};
}  // namespace AnalyzerEnums

class ANALYZER_EXPORT AnalyzerHelpers
{
public:
    static bool IsEven(std::uint64_t value);
    static bool IsOdd(std::uint64_t value);
    static std::uint32_t GetOnesCount(std::uint64_t value);
    // |a - b|
    static std::uint32_t Diff32(std::uint32_t a, std::uint32_t b);

    // Writes value as text into out (at most outSize bytes, NUL included; cut to fit).
    // bitCount sets the binary digit count and the hexadecimal padding; 0: as needed.
    // An outSize of 0 writes nothing.
    static void GetNumberString(std::uint64_t value, DisplayBase displayBase, std::uint32_t bitCount, char* out,
                                std::uint32_t outSize);
    // Writes the seconds from the trigger to sample, 15 decimals ("-0.000500000000000"),
    // like GetNumberString.
    static void GetTimeString(std::uint64_t sample, std::uint64_t triggerSample, std::uint32_t sampleRate, char* out,
                              std::uint32_t outSize);

    // Ends the process abnormally at once (the message is not shown).
    [[noreturn]] static void Assert(const char* message);

    // targetSample / (sampleRate / simulationSampleRate): a target counted at sampleRate
    // recounted at simulationSampleRate. Meant for a sampleRate that is a whole multiple
    // of the simulation rate; a simulation rate of 0 or above sampleRate returns the
    // target unchanged.
    static std::uint64_t AdjustSimulationTargetSample(std::uint64_t targetSample, std::uint32_t sampleRate,
                                                      std::uint32_t simulationSampleRate);

    // Whether two entries name the same channel; the undefined channel
    // {UINT64_MAX, UINT32_MAX, digital} never overlaps.
    static bool DoChannelsOverlap(const Channel* channels, std::uint32_t count);

    // value sign-extended from its low bitCount bits (1 to 64).
    static std::int64_t ConvertToSignedNumber(std::uint64_t value, std::uint32_t bitCount);

    // Creates or truncates the file and writes the bytes; failures are skipped silently.
    static void SaveFile(const char* path, const std::uint8_t* data, std::uint32_t length, bool isBinary = false);
    // An open output file (created or truncated); a handle even when opening failed,
    // whose writes then do nothing. EndFile closes it and frees the handle.
    static void* StartFile(const char* path, bool isBinary = false);
    static void AppendToFile(const std::uint8_t* data, std::uint32_t length, void* handle);
    static void EndFile(void* handle);
};

// A number as printable text: 32..126 as the character, 0/9/10/13 as \0 \t \n \r, other
// bytes as \xHH; larger numbers byte by byte from the most significant non-zero byte.
ANALYZER_EXPORT std::string NumberToEscapedAscii(std::uint64_t value);

namespace Detail {
// Marks the calling thread as an export thread: there an ASCII comma is written "COMMA".
// Nothing clears it.
ANALYZER_EXPORT void SetExportFlag();
}  // namespace Detail

class ClockGeneratorData;

// Whole sample counts for a clock without drift: the fractional part of each step is
// carried into the next, so a run of steps adds up to the exact total.
class ANALYZER_EXPORT ClockGenerator
{
public:
    ClockGenerator();
    ~ClockGenerator();
    ClockGenerator(const ClockGenerator&) = delete;
    ClockGenerator& operator=(const ClockGenerator&) = delete;

    // Samples per unit := sampleRate / frequency; the carry restarts at 0.
    void Init(double frequency, std::uint32_t sampleRate);
    // Samples for multiple units of sampleRate / frequency (call with the half period's
    // multiple of a frequency given as twice the bit rate).
    std::uint32_t AdvanceByHalfPeriod(double multiple = 1.0);
    // Samples for a time in seconds.
    std::uint32_t AdvanceByTimeS(double seconds);

private:
    std::unique_ptr<ClockGeneratorData> mData;
};

class BitExtractorData;

// Takes a value apart bit by bit, in the given order, over bitCount bits; after them
// every bit is low.
class ANALYZER_EXPORT BitExtractor
{
public:
    BitExtractor(std::uint64_t value, AnalyzerEnums::ShiftOrder shiftOrder, std::uint32_t bitCount);
    ~BitExtractor();
    BitExtractor(const BitExtractor&) = delete;
    BitExtractor& operator=(const BitExtractor&) = delete;

    BitState GetNextBit();

private:
    std::unique_ptr<BitExtractorData> mData;
};

class DataBuilderData;

// Builds a value bit by bit into a caller's variable. Reset before the first AddBit; the
// target must outlive the builder's use.
class ANALYZER_EXPORT DataBuilder
{
public:
    DataBuilder();
    ~DataBuilder();
    DataBuilder(const DataBuilder&) = delete;
    DataBuilder& operator=(const DataBuilder&) = delete;

    // Sets *target to 0 and starts at its first bit in the given order.
    void Reset(std::uint64_t* target, AnalyzerEnums::ShiftOrder shiftOrder, std::uint32_t bitCount);
    // High ORs the current bit in; any other level leaves it 0.
    void AddBit(BitState bit);

private:
    std::unique_ptr<DataBuilderData> mData;
};
