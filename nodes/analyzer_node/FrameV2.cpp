/*
 * Builds a key/value frame by turning typed Add calls into entries of one data object. Strings and
 * byte arrays go in as text, numbers and booleans as raw bytes with their size.
 */
#include "Analyzer/AnalyzerResults.h"

#include "analyzer_node/FrameV2Data.h"

using Kind = AnalyzerFrameV2Entry::Kind;

FrameV2::FrameV2() : mData(std::make_unique<FrameV2Data>()) {}
FrameV2::~FrameV2() = default;

void FrameV2::AddString(const char* key, const char* text) { mData->AddText(Kind::String, key, text); }
void FrameV2::AddInteger(const char* key, std::int64_t value)
{
    mData->AddWord(Kind::Integer, key, &value, sizeof value);
}

void FrameV2::AddByteArray(const char* key, const std::uint8_t* data, std::uint64_t length)
{
    // The explicit length lets zero bytes inside the data be kept.
    mData->AddText(Kind::ByteArray, key, {reinterpret_cast<const char*>(data), length});
}

// Stored as a one-byte array, so its kind is ByteArray.
void FrameV2::AddByte(const char* key, std::uint8_t value) { AddByteArray(key, &value, 1); }
void FrameV2::AddDouble(const char* key, double value) { mData->AddWord(Kind::Double, key, &value, sizeof value); }
void FrameV2::AddBoolean(const char* key, bool value) { mData->AddWord(Kind::Boolean, key, &value, sizeof value); }
// The frame keeps ownership, so the pointer must not outlive it.
FrameV2Data* FrameV2::GetData() { return mData.get(); }
const FrameV2Data* FrameV2::GetData() const { return mData.get(); }
