#include "Analyzer/AnalyzerResults.h"

#include "analyzer_node/FrameV2Data.h"

FrameV2::FrameV2() : mData(std::make_unique<FrameV2Data>()) {}
FrameV2::~FrameV2() = default;

void FrameV2::AddString(const char* key, const char* text) { mData->mEntries.push_back({key, std::string(text)}); }
void FrameV2::AddInteger(const char* key, std::int64_t value) { mData->mEntries.push_back({key, value}); }

void FrameV2::AddByteArray(const char* key, const std::uint8_t* data, std::uint64_t length)
{
    mData->mEntries.push_back({key, FrameV2Data::ByteArray(data, data + length)});
}

void FrameV2::AddByte(const char* key, std::uint8_t value) { AddByteArray(key, &value, 1); }
void FrameV2::AddDouble(const char* key, double value) { mData->mEntries.push_back({key, value}); }
void FrameV2::AddBoolean(const char* key, bool value) { mData->mEntries.push_back({key, value}); }
FrameV2Data* FrameV2::GetData() { return mData.get(); }
