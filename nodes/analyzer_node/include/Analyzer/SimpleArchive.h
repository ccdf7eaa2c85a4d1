#pragma once
// Turns a plug-in's settings into one line of text and back: values are written in order
// and read back in the same order.
//
//     SimpleArchive out;  out << baudRate << invert << channel;
//     std::string text = out.GetString();
//     SimpleArchive in;   in.SetString(text.c_str());
//     bool ok = (in >> baudRate) && (in >> invert) && (in >> channel);
//
// The text is a serialization text archive of library version 20: tokens separated by one
// space, starting with the header "22 serialization::archive 20".
//
//   u64, u32, i64, i32   decimal ("-" for negatives)
//   bool                 "1" or "0"
//   double               scientific, 17 digits after the point ("1.50000000000000000e+00")
//   string               byte length, one space, the bytes unchanged ("3 abc", empty "0 ")
//   Channel              "0 0" (tracking level, class version) before the first one only,
//                        then the device id's high and low 32 bits and the channel index.
//                        The data type is not stored: a Channel written or read is digital.
//
// Writes and reads answer with a bool and never throw. SetString throws
// SimpleArchiveException when the text does not start with a valid header. One thread at
// a time.

#include "Analyzer/AnalyzerExport.h"
#include "Analyzer/Channel.h"

#include <cstdint>
#include <exception>
#include <memory>

// A text that SimpleArchive::SetString cannot read.
class ANALYZER_EXPORT SimpleArchiveException : public std::exception
{
public:
    enum class Code : std::uint32_t
    {
        InvalidSignature = 0,    // not "serialization::archive"
        InputStreamError = 1,    // a header token is missing or unreadable
        UnsupportedVersion = 2,  // library version above 20
    };

    explicit SimpleArchiveException(Code code);
    SimpleArchiveException(const SimpleArchiveException& other);
    SimpleArchiveException& operator=(const SimpleArchiveException& other);
    ~SimpleArchiveException() override;

    Code GetCode() const;
    const char* what() const noexcept override;

private:
    Code mCode;
};

class SimpleArchiveData;

class ANALYZER_EXPORT SimpleArchive
{
public:
    // Writes the header at once.
    SimpleArchive();
    ~SimpleArchive();
    SimpleArchive(const SimpleArchive&) = delete;
    SimpleArchive& operator=(const SimpleArchive&) = delete;

    // The whole text written so far, header included. Valid until the next GetString or
    // string read, or the archive's end.
    const char* GetString();
    // Replaces the input with a copy of text and reads its header; throws
    // SimpleArchiveException (the input is then unusable: every read fails).
    void SetString(const char* text);

    bool operator<<(std::uint64_t value);
    bool operator<<(std::uint32_t value);
    bool operator<<(std::int64_t value);
    bool operator<<(std::int32_t value);
    bool operator<<(double value);
    bool operator<<(bool value);
    bool operator<<(const char* text);
    // Afterwards the caller's channel has data type digital.
    bool operator<<(Channel& channel);

    // Each reads the next token; false at the end of the input or on a token that does
    // not parse as the type (the position is then unspecified).
    bool operator>>(std::uint64_t& value);
    bool operator>>(std::uint32_t& value);
    bool operator>>(std::int64_t& value);
    bool operator>>(std::int32_t& value);
    bool operator>>(double& value);
    bool operator>>(bool& value);
    // Points text at the string read (valid as GetString's result is). False when the
    // stated length runs past the end of the input.
    bool operator>>(const char** text);
    // A stored class version above 0 fails the read.
    bool operator>>(Channel& channel);

private:
    std::unique_ptr<SimpleArchiveData> mData;
};
