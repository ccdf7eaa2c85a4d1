/*
 * Packs key/value entries into one byte run and reads them back. The Add methods of FrameV2Data
 * append each entry to a growing vector; FrameV2Record copies that run behind the type text into a
 * single block, and GetEntries walks the block in the order it was written. Writer and reader
 * share no table of offsets, so a change to how one encodes a value needs the same change in the
 * other.
 */
#include "analyzer_node/FrameV2Data.h"

#include <cstring>
#include <limits>
#include <stdexcept>

namespace {

std::uint64_t ReadLength(const std::byte*& at)
{
    // Low seven bits come first: 0xAC 0x02 gives 44, then 2 << 7 = 256, together 300. A byte
    // without the top bit ends the number.
    std::uint64_t length = 0;
    for (int shift = 0;; shift += 7)
    {
        const auto byte = static_cast<std::uint8_t>(*at++);
        length |= std::uint64_t{byte & 0x7Fu} << shift;
        if ((byte & 0x80u) == 0)
            return length;
    }
}

std::string_view ReadText(const std::byte*& at)
{
    const std::uint64_t length = ReadLength(at);
    const std::string_view text(reinterpret_cast<const char*>(at), length);
    at += length;
    return text;
}

template <typename T>
T ReadWord(const std::byte*& at)
{
    T value{};
    // Keys of varying length leave the value at any alignment, so it is copied out rather than
    // read through a cast pointer.
    std::memcpy(&value, at, sizeof value);
    at += sizeof value;
    return value;
}

std::uint32_t CheckedSize(std::size_t bytes)
{
    if (bytes > std::numeric_limits<std::uint32_t>::max())
        throw std::length_error("Key/value frame too large");
    return static_cast<std::uint32_t>(bytes);
}

}  // namespace

// --- FrameV2Data ---------------------------------------------------------------------

void FrameV2Data::AddBytes(const void* data, std::size_t bytes)
{
    const auto* first = static_cast<const std::byte*>(data);
    mEntries.insert(mEntries.end(), first, first + bytes);
}

void FrameV2Data::AddLength(std::uint64_t length)
{
    // The body runs at least once, so a length of 0 still writes the one zero byte that ReadLength
    // expects.
    do
    {
        const auto low = static_cast<std::uint8_t>(length & 0x7Fu);
        length >>= 7;
        mEntries.push_back(static_cast<std::byte>(length != 0 ? low | 0x80u : low));
    } while (length != 0);
}

void FrameV2Data::AddHeader(Kind kind, std::string_view key)
{
    mEntries.push_back(static_cast<std::byte>(kind));
    AddLength(key.size());
    AddBytes(key.data(), key.size());
}

void FrameV2Data::AddText(Kind kind, std::string_view key, std::string_view text)
{
    AddHeader(kind, key);
    AddLength(text.size());
    AddBytes(text.data(), text.size());
}

void FrameV2Data::AddWord(Kind kind, std::string_view key, const void* word, std::size_t bytes)
{
    // No length is written, so bytes must match what GetEntries reads for this kind: 8 for an
    // integer or double, sizeof(bool) for a boolean.
    AddHeader(kind, key);
    AddBytes(word, bytes);
}

// --- FrameV2Record -------------------------------------------------------------------

FrameV2Record::FrameV2Record(std::int64_t startSample, std::int64_t endSample, std::string_view type,
                             std::span<const std::byte> entries)
    : mStartSample(startSample), mEndSample(endSample), mTypeBytes(CheckedSize(type.size())),
      mEntryBytes(CheckedSize(entries.size()))
{
    std::byte* bytes = mStorage.mInline;
    // A type of 10 bytes with 30 bytes of entries stays in place; one byte more goes to the heap.
    if (Size() > kInlineBytes)
    {
        mStorage.mHeap = std::make_unique<std::byte[]>(Size()).release();
        bytes = mStorage.mHeap;
    }
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!type.empty())
        std::memcpy(bytes, type.data(), type.size());
    if (!entries.empty())
        std::memcpy(bytes + type.size(), entries.data(), entries.size());
}

FrameV2Record::FrameV2Record(const FrameV2Record& other)
    : mStartSample(other.mStartSample), mEndSample(other.mEndSample), mTypeBytes(other.mTypeBytes),
      mEntryBytes(other.mEntryBytes)
{
    if (Size() > kInlineBytes)
    {
        // Each copy owns its own block, since both destructors will free one.
        mStorage.mHeap = std::make_unique<std::byte[]>(Size()).release();
        std::memcpy(mStorage.mHeap, other.mStorage.mHeap, Size());
    }
    else
    {
        std::memcpy(mStorage.mInline, other.mStorage.mInline, Size());
    }
}

FrameV2Record::FrameV2Record(FrameV2Record&& other) noexcept
    : mStartSample(other.mStartSample), mEndSample(other.mEndSample), mTypeBytes(other.mTypeBytes),
      mEntryBytes(other.mEntryBytes)
{
    std::memcpy(&mStorage, &other.mStorage, sizeof mStorage);  // the bytes in place or the heap pointer
    // With both sizes at zero the source counts as in place, so its destructor leaves the moved
    // heap block alone.
    other.mTypeBytes = 0;
    other.mEntryBytes = 0;
}

FrameV2Record::~FrameV2Record()
{
    if (Size() > kInlineBytes)
        std::unique_ptr<std::byte[]> owned(mStorage.mHeap);
}

std::string_view FrameV2Record::GetType() const { return {reinterpret_cast<const char*>(Bytes()), mTypeBytes}; }

std::vector<AnalyzerFrameV2Entry> FrameV2Record::GetEntries() const
{
    std::vector<AnalyzerFrameV2Entry> entries;
    const std::byte* at = Bytes() + mTypeBytes;
    const std::byte* const end = at + mEntryBytes;
    // No entry count is stored; the walk ends when the entry bytes are used up.
    while (at < end)
    {
        AnalyzerFrameV2Entry& entry = entries.emplace_back();
        entry.mKind = static_cast<AnalyzerFrameV2Entry::Kind>(*at++);
        entry.mKey = ReadText(at);
        switch (entry.mKind)
        {
        case AnalyzerFrameV2Entry::Kind::String: entry.mString = ReadText(at); break;
        case AnalyzerFrameV2Entry::Kind::Integer: entry.mInteger = ReadWord<std::int64_t>(at); break;
        case AnalyzerFrameV2Entry::Kind::ByteArray:
            entry.mByteCount = ReadLength(at);
            entry.mBytes = reinterpret_cast<const std::uint8_t*>(at);
            at += entry.mByteCount;
            break;
        case AnalyzerFrameV2Entry::Kind::Double: entry.mDouble = ReadWord<double>(at); break;
        case AnalyzerFrameV2Entry::Kind::Boolean: entry.mBoolean = ReadWord<bool>(at); break;
        }
    }
    return entries;
}
