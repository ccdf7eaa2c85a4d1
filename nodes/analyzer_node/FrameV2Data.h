#pragma once
// Key/value frames in the compact form the store keeps them in.
//
// FrameV2Data is what a FrameV2 builds: its entries encoded one after the other, each as
//     kind (1 byte), key length (LEB128), key bytes, value
// with the value as: text or byte array: length (LEB128) then the bytes; integer and
// double: 8 bytes as in memory; boolean: 1 byte.
//
// FrameV2Record is one stored key/value frame, 64 bytes: start and end sample, then the
// type text followed by the encoded entries, in place when they fit in 40 bytes (two
// entries with short keys do) and on the heap otherwise. Times are not stored: they follow
// from the samples and the store's sampling configuration.

#include "Analyzer/AnalyzerResultsHost.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

class FrameV2Data
{
public:
    using Kind = AnalyzerFrameV2Entry::Kind;

    // Room for what a stored record keeps in place, so small frames allocate once.
    FrameV2Data() { mEntries.reserve(40); }

    void AddText(Kind kind, std::string_view key, std::string_view text);
    void AddWord(Kind kind, std::string_view key, const void* word, std::size_t bytes);

    std::span<const std::byte> GetEntries() const { return mEntries; }

private:
    void AddHeader(Kind kind, std::string_view key);
    void AddLength(std::uint64_t length);
    void AddBytes(const void* data, std::size_t bytes);

    std::vector<std::byte> mEntries;
};

class FrameV2Record
{
public:
    static constexpr std::size_t kInlineBytes = 40;

    FrameV2Record(std::int64_t startSample, std::int64_t endSample, std::string_view type,
                  std::span<const std::byte> entries);
    FrameV2Record(const FrameV2Record& other);
    FrameV2Record(FrameV2Record&& other) noexcept;
    FrameV2Record& operator=(const FrameV2Record&) = delete;
    FrameV2Record& operator=(FrameV2Record&&) = delete;
    ~FrameV2Record();

    std::int64_t GetStartSample() const { return mStartSample; }
    std::int64_t GetEndSample() const { return mEndSample; }
    std::string_view GetType() const;
    // The entries decoded; texts and bytes point into this record.
    std::vector<AnalyzerFrameV2Entry> GetEntries() const;

private:
    std::size_t Size() const { return std::size_t{mTypeBytes} + mEntryBytes; }
    const std::byte* Bytes() const { return Size() <= kInlineBytes ? mStorage.mInline : mStorage.mHeap; }

    std::int64_t mStartSample;
    std::int64_t mEndSample;
    std::uint32_t mTypeBytes;
    std::uint32_t mEntryBytes;
    union Storage
    {
        std::byte mInline[kInlineBytes];
        std::byte* mHeap;  // owned (a released unique_ptr<std::byte[]>) when not in place
    } mStorage;
};
static_assert(sizeof(FrameV2Record) == 64);
