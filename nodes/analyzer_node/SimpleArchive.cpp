/*
 * Writes numbers, strings and channels as one text of space-separated tokens and reads them back
 * in the order they were written. Output and input are independent: the constructor starts the
 * output with a signature and a version, the << operators append to it and GetString hands it out,
 * while SetString replaces the input, checks the same header and leaves the read position behind
 * it for the >> operators. The operators report failure as false; only SetString throws
 * SimpleArchiveException. All state sits in SimpleArchiveData, including one string buffer that
 * GetString and the string reader share.
 */
#include "Analyzer/SimpleArchive.h"

#include <cctype>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace {

// Written with its length in front, so every archive begins "22 serialization::archive 20".
constexpr std::string_view kSignature = "serialization::archive";
// Written into each archive and the highest version SetString accepts; lower ones pass.
constexpr std::uint32_t kLibraryVersion = 20;

// The cast matters: isspace is undefined for a negative char, which bytes above 127 are where char
// is signed.
bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

}  // namespace

// --- SimpleArchiveException ----------------------------------------------------------

SimpleArchiveException::SimpleArchiveException(Code code) : mCode(code) {}
SimpleArchiveException::SimpleArchiveException(const SimpleArchiveException& other) = default;
SimpleArchiveException& SimpleArchiveException::operator=(const SimpleArchiveException& other) = default;
SimpleArchiveException::~SimpleArchiveException() = default;
SimpleArchiveException::Code SimpleArchiveException::GetCode() const { return mCode; }

const char* SimpleArchiveException::what() const noexcept
{
    switch (mCode)
    {
    case Code::InvalidSignature: return "invalid signature";
    case Code::InputStreamError: return "input stream error";
    case Code::UnsupportedVersion: return "unsupported version";
    }
    // Reached only when mCode matches none of the cases above.
    return "archive error";
}

// --- private data --------------------------------------------------------------------

class SimpleArchiveData
{
public:
    // Input: the text of the last successful SetString and the read position.
    std::optional<std::string> mInput;
    // Never goes beyond mInput's size, so the subtraction in ReadCounted cannot wrap.
    std::size_t mPosition = 0;
    bool mChannelPreambleRead = false;
    // Output: everything written so far.
    std::string mOutput;
    // The channel preamble goes out once per archive, before its first channel; the flag for
    // reading is separate because input and output are unrelated texts.
    bool mChannelPreambleWritten = false;
    // Backs the pointers returned by GetString and by the string reader, so a later call of either
    // one invalidates the pointer from the earlier.
    std::string mShared;

    // Appends one token after its separating space.
    bool Write(std::string_view token)
    {
        try
        {
            mOutput.push_back(' ');
            mOutput.append(token);
            return true;
        }
        catch (...)
        {
            return false;
        }
    }

    template <typename T>
    bool WriteNumber(T value)
    {
        // The longest 64-bit decimal has 20 characters, sign included, so to_chars always has room
        // and its error needs no check.
        char buffer[24];
        const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
        return Write(std::string_view(buffer, static_cast<std::size_t>(result.ptr - buffer)));
    }

    // Also true when there is no input, which makes every read fail before SetString has
    // succeeded.
    bool AtEnd() const { return !mInput || mPosition >= mInput->size(); }

    // Formatted extraction: white space skipped, then the longest prefix that parses.
    template <typename T>
    bool ReadNumber(T& value)
    {
        // Covers a missing input too, so mInput holds a text from here on.
        if (AtEnd())
            return false;
        const std::string& input = *mInput;
        while (mPosition < input.size() && IsSpace(input[mPosition]))
            ++mPosition;
        const char* first = input.data() + mPosition;
        const char* last = input.data() + input.size();
        // from_chars takes no plus sign. "+7" therefore reads as 7 into an unsigned type and fails
        // for a signed or floating one.
        if constexpr (std::is_unsigned_v<T>)
            if (first != last && *first == '+')
                ++first;
        T parsed{};
        const auto result = std::from_chars(first, last, parsed);
        // No digits or a value out of range for T: value stays untouched and the position stays at
        // the token, with only the white space before it consumed.
        if (result.ec != std::errc())
            return false;
        mPosition = static_cast<std::size_t>(result.ptr - input.data());
        value = parsed;
        return true;
    }

    // A length token, one skipped character, then that many bytes. A length beyond the
    // rest of the input fails before anything is allocated for it.
    std::optional<std::string_view> ReadCounted()
    {
        std::uint64_t length = 0;
        if (!ReadNumber(length))
            return std::nullopt;
        // ReadNumber has succeeded, so mInput is set. With "22 serialization::archive 20" the
        // position is now 2; the skip makes it 3, and the 22 bytes end at 25, just before the
        // space in front of the version.
        const std::string& input = *mInput;
        // The separator may be missing at the very end, where a length of 0 still reads as an
        // empty string.
        if (mPosition < input.size())
            ++mPosition;
        if (length > input.size() - mPosition)
            return std::nullopt;
        const std::string_view bytes(input.data() + mPosition, static_cast<std::size_t>(length));
        mPosition += static_cast<std::size_t>(length);
        // The view points into mInput, so the next SetString invalidates it.
        return bytes;
    }
};

// --- SimpleArchive -------------------------------------------------------------------

SimpleArchive::SimpleArchive() : mData(std::make_unique<SimpleArchiveData>())
{
    // Assigned directly because Write would put a space before the very first token.
    mData->mOutput = std::to_string(kSignature.size());
    mData->Write(kSignature);
    mData->WriteNumber(kLibraryVersion);
}

SimpleArchive::~SimpleArchive() = default;

// The output is copied, so later writes do not change the returned text; the next GetString or
// string read does.
const char* SimpleArchive::GetString()
{
    mData->mShared = mData->mOutput;
    return mData->mShared.c_str();
}

// The old input is gone even when the new text is refused, and the preamble flag restarts because
// the new text carries its own preamble.
void SimpleArchive::SetString(const char* text)
{
    SimpleArchiveData& data = *mData;
    data.mInput = text;
    data.mPosition = 0;
    data.mChannelPreambleRead = false;
    try
    {
        const auto signature = data.ReadCounted();
        if (!signature)
            throw SimpleArchiveException(SimpleArchiveException::Code::InputStreamError);
        if (*signature != kSignature)
            throw SimpleArchiveException(SimpleArchiveException::Code::InvalidSignature);
        std::uint32_t version = 0;
        if (!data.ReadNumber(version))
            throw SimpleArchiveException(SimpleArchiveException::Code::InputStreamError);
        if (version > kLibraryVersion)
            throw SimpleArchiveException(SimpleArchiveException::Code::UnsupportedVersion);
    }
    catch (...)
    {
        // Without an input every later >> returns false instead of reading on in a refused text.
        data.mInput.reset();
        throw;
    }
}

bool SimpleArchive::operator<<(std::uint64_t value) { return mData->WriteNumber(value); }
bool SimpleArchive::operator<<(std::uint32_t value) { return mData->WriteNumber(value); }
bool SimpleArchive::operator<<(std::int64_t value) { return mData->WriteNumber(value); }
bool SimpleArchive::operator<<(std::int32_t value) { return mData->WriteNumber(value); }
bool SimpleArchive::operator<<(bool value) { return mData->Write(value ? "1" : "0"); }

bool SimpleArchive::operator<<(double value)
{
    // to_chars, not printf: the text must not follow the process's locale (a host that
    // selects a comma-decimal one would write numbers the reader cannot read back).
    char buffer[64];
    // 17 digits after the point give 18 significant ones, enough for any double to read back
    // exactly; 0.5 becomes "5.00000000000000000e-01".
    const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific, 17);
    return error == std::errc{} && mData->Write(std::string_view(buffer, static_cast<std::size_t>(end - buffer)));
}

bool SimpleArchive::operator<<(const char* text)
{
    // The length goes first, so the bytes need no escaping: "a b" is written as "3 a b", and the
    // reader takes three bytes whatever they are.
    const std::string_view bytes(text);
    if (!mData->WriteNumber(bytes.size()))
        return false;
    try
    {
        mData->mOutput.push_back(' ');
        mData->mOutput.append(bytes);
        return true;
    }
    catch (...)
    {
        return false;
    }
}

// Takes the channel by non-const reference and sets its data type to Digital. The type itself is
// not written.
bool SimpleArchive::operator<<(Channel& channel)
{
    channel.mDataType = ChannelDataType::Digital;
    if (!mData->mChannelPreambleWritten)
    {
        // Two tokens that the reader takes as tracking level and class version.
        if (!mData->Write("0") || !mData->Write("0"))
            return false;
        mData->mChannelPreambleWritten = true;
    }
    // The device id goes out as two 32-bit halves, high one first. Device id 4294967298 with index
    // 3 gives "1 2 3", preceded by "0 0" for the first channel only.
    return mData->WriteNumber(static_cast<std::uint32_t>(channel.mDeviceId >> 32)) &&
           mData->WriteNumber(static_cast<std::uint32_t>(channel.mDeviceId)) &&
           mData->WriteNumber(channel.mChannelIndex);
}

bool SimpleArchive::operator>>(std::uint64_t& value) { return mData->ReadNumber(value); }
bool SimpleArchive::operator>>(std::uint32_t& value) { return mData->ReadNumber(value); }
bool SimpleArchive::operator>>(std::int64_t& value) { return mData->ReadNumber(value); }
bool SimpleArchive::operator>>(std::int32_t& value) { return mData->ReadNumber(value); }
bool SimpleArchive::operator>>(double& value) { return mData->ReadNumber(value); }

bool SimpleArchive::operator>>(bool& value)
{
    std::uint32_t number = 0;
    // Read as a number so that a value such as 2 is refused; value then keeps its old content,
    // though the token has been consumed.
    if (!mData->ReadNumber(number) || number > 1)
        return false;
    value = number == 1;
    return true;
}

bool SimpleArchive::operator>>(const char** text)
{
    try
    {
        const auto bytes = mData->ReadCounted();
        if (!bytes)
            return false;
        // Copied because the caller needs a terminated string, while the view ends in the middle
        // of the input. A string with a zero byte inside will look shorter to the caller.
        mData->mShared.assign(bytes->data(), bytes->size());
        *text = mData->mShared.c_str();
        return true;
    }
    catch (...)
    {
        return false;
    }
}

// Mirrors the writer: preamble before the first channel only, then both id halves and the index. A
// failure leaves the channel unchanged but does not rewind the position.
bool SimpleArchive::operator>>(Channel& channel)
{
    SimpleArchiveData& data = *mData;
    if (!data.mChannelPreambleRead)
    {
        std::uint32_t trackingLevel = 0;
        std::uint32_t classVersion = 0;
        if (!data.ReadNumber(trackingLevel) || !data.ReadNumber(classVersion) || classVersion > 0)
            return false;
        // Set only after both preamble tokens were accepted.
        data.mChannelPreambleRead = true;
    }
    std::uint32_t high = 0;
    std::uint32_t low = 0;
    std::uint32_t index = 0;
    if (!data.ReadNumber(high) || !data.ReadNumber(low) || !data.ReadNumber(index))
        return false;
    channel.mDeviceId = (static_cast<std::uint64_t>(high) << 32) | low;
    channel.mChannelIndex = index;
    channel.mDataType = ChannelDataType::Digital;
    return true;
}
