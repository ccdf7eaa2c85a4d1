/*
 * Helpers for plug-ins: number and time formatting, small arithmetic, file output, clock timing
 * and bit-by-bit packing. Formatting builds a std::string and copies it, cut to size, into the
 * caller's buffer; a per-thread export flag changes how a comma is written. The file functions
 * pass an opaque handle from StartFile through AppendToFile to EndFile. ClockGenerator,
 * BitExtractor and DataBuilder keep state between calls, so the order of their calls decides the
 * result.
 */
#include "Analyzer/AnalyzerHelpers.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string_view>
#include <system_error>

namespace {

// One flag per thread: SetExportFlag affects just the thread that calls it, and the flag stays set
// for the rest of that thread's life.
thread_local bool gIsExportThread = false;

const std::map<std::uint64_t, std::string_view> EscapeSequences = {
    {0, "\\0"},
    {9, "\\t"},
    {10, "\\n"},
    {13, "\\r"},
};

// Cuts the text to fit and terminates it: "12345" with outSize 4 becomes "123". The zero check
// must come first, as outSize - 1 would wrap to a huge count.
void CopyOut(std::string_view text, char* out, std::uint32_t outSize)
{
    if (outSize == 0)
        return;
    const std::size_t count = std::min<std::size_t>(text.size(), outSize - 1);
    std::memcpy(out, text.data(), count);
    out[count] = '\0';
}

std::string EscapedByte(std::uint64_t value)
{
    if (value >= 32 && value <= 126)
        return std::string(1, static_cast<char>(value));
    if (const auto found = EscapeSequences.find(value); found != EscapeSequences.end())
        return std::string(found->second);
    // Callers pass at most 255, so the longest text is four characters and a terminator: 5 gives
    // \x05 and 200 gives \xC8.
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, value < 16 ? "\\x0%" PRIX64 : "\\x%" PRIX64, value);
    return buffer;
}

std::string AsciiToStringStream(std::uint64_t value)
{
    // On an export thread a value that is exactly one comma is spelled out, so that it cannot
    // split a column.
    if (gIsExportThread && value == ',')
        return "COMMA";
    return NumberToEscapedAscii(value);
}

std::string HexText(std::uint64_t value, std::uint32_t bitCount)
{
    char buffer[32];
    // Rounds up to whole hex digits: 10 bits give 13 / 4 = 3, so 5 prints as 0x005. The sum is
    // 64-bit so that a huge bitCount cannot wrap. The width is a minimum; a larger value still
    // prints its further digits.
    const int width = static_cast<int>((static_cast<std::uint64_t>(bitCount) + 3) / 4);
    std::snprintf(buffer, sizeof buffer, "0x%0*" PRIX64, bitCount == 0 ? 1 : width, value);
    return buffer;
}

// Writes digits from the highest down, in groups of four counted from the right. With bitCount 0
// the width comes from the value, rounded up to a multiple of four and at least four: 37 uses 6
// bits, so 8 digits are written, 0010 and 0101.
std::string BinaryText(std::uint64_t value, std::uint32_t bitCount)
{
    std::uint32_t digits = bitCount;
    if (digits == 0)
    {
        const std::uint32_t used = static_cast<std::uint32_t>(std::bit_width(value));
        digits = std::max<std::uint32_t>(4, (used + 3) / 4 * 4);
    }
    std::string text = "0b  ";
    for (std::uint32_t i = digits; i-- > 0;)
    {
        // The remainder keeps the shift below 64, as a wider shift of a 64-bit value is undefined.
        text.push_back(((value >> (i % 64)) & 1) != 0 ? '1' : '0');
        if (i != 0 && i % 4 == 0)
            text.append("  ");
    }
    return text;
}

}  // namespace

// Values above 255 are written byte by byte, highest first. Leading zero bytes are dropped but
// later ones are kept: 0x4100 gives A followed by the escape for 0. Zero itself takes the first
// branch, as the loop would give an empty text for it.
std::string NumberToEscapedAscii(std::uint64_t value)
{
    if (value <= 255)
        return EscapedByte(value);
    std::string text;
    bool started = false;
    for (int byte = 7; byte >= 0; --byte)
    {
        const std::uint64_t part = (value >> (byte * 8)) & 0xFF;
        started = started || part != 0;
        if (started)
            text += EscapedByte(part);
    }
    return text;
}

void Detail::SetExportFlag() { gIsExportThread = true; }

bool AnalyzerHelpers::IsEven(std::uint64_t value) { return (value & 1) == 0; }
bool AnalyzerHelpers::IsOdd(std::uint64_t value) { return (value & 1) != 0; }
std::uint32_t AnalyzerHelpers::GetOnesCount(std::uint64_t value)
{
    return static_cast<std::uint32_t>(std::popcount(value));
}
std::uint32_t AnalyzerHelpers::Diff32(std::uint32_t a, std::uint32_t b) { return a > b ? a - b : b - a; }

void AnalyzerHelpers::GetNumberString(std::uint64_t value, DisplayBase displayBase, std::uint32_t bitCount, char* out,
                                      std::uint32_t outSize)
{
    // Stays empty for a display base outside the cases, so the caller then gets an empty string.
    std::string text;
    switch (displayBase)
    {
    case DisplayBase::Binary: text = BinaryText(value, bitCount); break;
    case DisplayBase::Decimal: text = std::to_string(value); break;
    case DisplayBase::Hexadecimal: text = HexText(value, bitCount); break;
    case DisplayBase::Ascii: text = AsciiToStringStream(value); break;
    case DisplayBase::AsciiHex: text = AsciiToStringStream(value) + " (" + HexText(value, bitCount) + ")"; break;
    }
    CopyOut(text, out, outSize);
}

void AnalyzerHelpers::GetTimeString(std::uint64_t sample, std::uint64_t triggerSample, std::uint32_t sampleRate,
                                    char* out, std::uint32_t outSize)
{
    // The unsigned difference wraps and is then read as signed, which makes times before the
    // trigger negative: sample 90, trigger 100 and rate 10 give -1 second.
    const double seconds =
        static_cast<double>(static_cast<std::int64_t>(sample - triggerSample)) / static_cast<double>(sampleRate);
    // to_chars: a decimal point whatever the process's locale (a comma would split a
    // column of an exported CSV file). 400 bytes hold the longest fixed-point double.
    char buffer[400];
    const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, seconds, std::chars_format::fixed, 15);
    CopyOut(std::string_view(buffer, error == std::errc{} ? static_cast<std::size_t>(end - buffer) : 0), out, outSize);
}

void AnalyzerHelpers::Assert(const char*) { std::abort(); }

// Scales a target down by the whole-number ratio of the two rates: 1000 at rates 100 and 25
// becomes 1000 / 4 = 250. If sampleRate is the lower one the ratio would be 0, so the target is
// returned unchanged.
std::uint64_t AnalyzerHelpers::AdjustSimulationTargetSample(std::uint64_t targetSample, std::uint32_t sampleRate,
                                                            std::uint32_t simulationSampleRate)
{
    // A zero multiple would divide by zero.
    if (simulationSampleRate == 0 || sampleRate < simulationSampleRate)
        return targetSample;
    return targetSample / (sampleRate / simulationSampleRate);
}

bool AnalyzerHelpers::DoChannelsOverlap(const Channel* channels, std::uint32_t count)
{
    // Stands for a channel that is not set; several of these may occur without counting as an
    // overlap.
    const Channel undefined(UINT64_MAX, UINT32_MAX, ChannelDataType::Digital);
    for (std::uint32_t i = 0; i < count; ++i)
    {
        if (channels[i] == undefined)
            continue;
        for (std::uint32_t j = i + 1; j < count; ++j)
            if (channels[i] == channels[j])
                return true;
    }
    return false;
}

// Reads the low bitCount bits as two's complement: with 4 bits, 13 is at least the sign bit 8, so
// it becomes 13 - 16 = -3. Bits above bitCount must already be clear. Widths of 0 and of 64 or
// more are just reinterpreted, which also avoids an undefined shift by 64.
std::int64_t AnalyzerHelpers::ConvertToSignedNumber(std::uint64_t value, std::uint32_t bitCount)
{
    if (bitCount == 0 || bitCount >= 64)
        return static_cast<std::int64_t>(value);
    const std::uint64_t signBit = std::uint64_t{1} << (bitCount - 1);
    if (value >= signBit)
        value -= std::uint64_t{1} << bitCount;
    return static_cast<std::int64_t>(value);
}

// --- files ---------------------------------------------------------------------------

namespace {

// What the opaque handle points to. When the open fails mFile stays null but the handle does not,
// so appending does nothing and EndFile still has the handle to free.
struct FileHandle
{
    std::FILE* mFile = nullptr;
};

}  // namespace

void AnalyzerHelpers::SaveFile(const char* path, const std::uint8_t* data, std::uint32_t length, bool isBinary)
{
    void* handle = StartFile(path, isBinary);
    AppendToFile(data, length, handle);
    EndFile(handle);
}

void* AnalyzerHelpers::StartFile(const char* path, bool isBinary)
{
    auto handle = std::make_unique<FileHandle>();
    handle->mFile = std::fopen(path, isBinary ? "wb" : "w");
    return handle.release();  // owned by the caller until EndFile
}

void AnalyzerHelpers::AppendToFile(const std::uint8_t* data, std::uint32_t length, void* handle)
{
    auto* file = static_cast<FileHandle*>(handle);
    if (file && file->mFile && length > 0)
        std::fwrite(data, 1, length, file->mFile);
}

void AnalyzerHelpers::EndFile(void* handle)
{
    // Takes ownership back, so the handle is deleted even if no file was opened. It must not be
    // used again afterwards.
    std::unique_ptr<FileHandle> file(static_cast<FileHandle*>(handle));
    if (file && file->mFile)
        std::fclose(file->mFile);
}

// --- ClockGenerator ------------------------------------------------------------------

class ClockGeneratorData
{
public:
    double mSamplesPerUnit = 0.0;
    double mCarry = 0.0;
    double mSampleRate = 0.0;

    // Returns whole samples and carries the fraction into the next call, so rounding does not add
    // up: repeated steps of 2.5 give 2, 3, 2, 3.
    std::uint32_t Take(double samples)
    {
        const double x = samples + mCarry;
        // A count that cannot be a sample count (from a zero frequency, say) gives 0
        // rather than an undefined conversion.
        if (!(x >= 0.0) || x >= 4294967296.0)
        {
            // Dropped because an infinite or NaN carry would spoil the calls that follow.
            mCarry = 0.0;
            return x >= 4294967296.0 ? UINT32_MAX : 0;
        }
        const auto whole = static_cast<std::uint32_t>(x);
        mCarry = x - whole;
        return whole;
    }
};

ClockGenerator::ClockGenerator() : mData(std::make_unique<ClockGeneratorData>()) {}
ClockGenerator::~ClockGenerator() = default;

// Must come before the advance calls: until then both factors are 0 and those calls return 0.
// Calling it again also drops the carried fraction.
void ClockGenerator::Init(double frequency, std::uint32_t sampleRate)
{
    mData->mSamplesPerUnit = sampleRate / frequency;
    mData->mCarry = 0.0;
    mData->mSampleRate = sampleRate;
}

std::uint32_t ClockGenerator::AdvanceByHalfPeriod(double multiple)
{
    return mData->Take(multiple * mData->mSamplesPerUnit);
}
std::uint32_t ClockGenerator::AdvanceByTimeS(double seconds) { return mData->Take(seconds * mData->mSampleRate); }

// --- BitExtractor and DataBuilder ----------------------------------------------------

namespace {

// For 8 bits, MsbFirst starts at 1 << 7 = 128. The remainder keeps the shift in range, also for
// bitCount 0, where the subtraction wraps and gives bit 63.
std::uint64_t FirstMask(AnalyzerEnums::ShiftOrder order, std::uint32_t bitCount)
{
    return order == AnalyzerEnums::ShiftOrder::LsbFirst ? 1 : std::uint64_t{1} << ((bitCount - 1) % 64);
}

std::uint64_t NextMask(AnalyzerEnums::ShiftOrder order, std::uint64_t mask)
{
    return order == AnalyzerEnums::ShiftOrder::LsbFirst ? mask << 1 : mask >> 1;
}

}  // namespace

class BitExtractorData
{
public:
    std::uint64_t mValue = 0;
    AnalyzerEnums::ShiftOrder mShiftOrder = AnalyzerEnums::ShiftOrder::MsbFirst;
    std::uint64_t mMask = 0;
};

BitExtractor::BitExtractor(std::uint64_t value, AnalyzerEnums::ShiftOrder shiftOrder, std::uint32_t bitCount)
    : mData(std::make_unique<BitExtractorData>())
{
    mData->mValue = value;
    mData->mShiftOrder = shiftOrder;
    mData->mMask = FirstMask(shiftOrder, bitCount);
}

BitExtractor::~BitExtractor() = default;

// Value 5, MsbFirst, 3 bits: the masks 4, 2, 1 give High, Low, High. Then the mask is 0 and
// further calls return Low. LsbFirst does not stop at bitCount but goes on into the higher bits.
BitState BitExtractor::GetNextBit()
{
    const BitState bit = (mData->mValue & mData->mMask) != 0 ? BitState::High : BitState::Low;
    mData->mMask = NextMask(mData->mShiftOrder, mData->mMask);
    return bit;
}

class DataBuilderData
{
public:
    // Belongs to the caller and is written by each High bit, so it must stay valid until the last
    // AddBit.
    std::uint64_t* mTarget = nullptr;
    AnalyzerEnums::ShiftOrder mShiftOrder = AnalyzerEnums::ShiftOrder::MsbFirst;
    std::uint64_t mMask = 0;
};

DataBuilder::DataBuilder() : mData(std::make_unique<DataBuilderData>()) {}
DataBuilder::~DataBuilder() = default;

// Has to run before the first AddBit, which writes through the target. The target is zeroed here
// because AddBit can set bits but not clear them.
void DataBuilder::Reset(std::uint64_t* target, AnalyzerEnums::ShiftOrder shiftOrder, std::uint32_t bitCount)
{
    mData->mTarget = target;
    *target = 0;
    mData->mShiftOrder = shiftOrder;
    mData->mMask = FirstMask(shiftOrder, bitCount);
}

// A Low bit just moves the mask on. LsbFirst with High, Low, High sets 1 and 4, giving 5.
void DataBuilder::AddBit(BitState bit)
{
    if (bit == BitState::High)
        *mData->mTarget |= mData->mMask;
    mData->mMask = NextMask(mData->mShiftOrder, mData->mMask);
}
