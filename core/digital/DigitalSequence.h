#pragma once
// DigitalSequence: one digital channel's samples for a stretch of time, as a run string
// (see Rle.h) with its initial level, a Ratio and a lookup table for finding samples. It
// is an immutable, cheaply copied handle: copies share one DigitalInternals record, and
// the run bytes sit in a ByteArray, so bytes from the instrument are never copied.
//
// A sequence is made from run bytes that already exist, or from packed one-bit samples
// (8 per byte, most significant bit first), which are encoded. The lookup table of a
// sequence made from run bytes is built on first use, once, also when several threads ask
// at the same time; run bytes that end inside a run, or whose runs hold more samples than
// a signed 64-bit count, make that first use (and every later one) throw SerializationError.
//
// SampleReference is a cursor on one sample; it also reads literal bytes.

#include "digital/BitState.h"
#include "digital/ByteArray.h"
#include "digital/Ratio.h"
#include "digital/Rle.h"

#include <gsl/span>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Zelkor::Digital {

class SampleReference;

namespace Detail {

struct LookupEntry
{
    std::int64_t mFirstSample = 0;
    std::uint64_t mByteOffset = 0;
    BitState mBitState = BitState::Low;
};

class DigitalInternals : public std::enable_shared_from_this<DigitalInternals>
{
public:
    DigitalInternals(ByteArray data, BitState initial, Ratio ratio);
    // Encodes packed samples; the initial level is that of sample 0. An empty span leaves no runs.
    DigitalInternals(gsl::span<const std::uint8_t> packed, Ratio ratio);

    std::uint8_t mKind = 0;  // 0 recorded samples; non-zero marks a gap
    BitState mInitialBitState = BitState::Low;
    ByteArray mData;
    Ratio mRatio;

    // Builds the table if needed (once; thread safe).
    const std::vector<LookupEntry>& LookupTable() const;
    std::uint64_t SampleCount() const;
    std::uint64_t MemorySize() const;
    RleBytes Runs() const { return RleBytes(mData.Data(), mData.Size()); }

    // The run that holds `sample`, and a cursor on it; see DigitalSequence.
    RleIterator RunAt(std::int64_t sample) const;
    SampleReference SampleReferenceAt(std::int64_t sample) const;

private:
    void BuildDataAndLookupTable(gsl::span<const std::uint8_t> packed);
    void BuildLookupTableFromRuns() const;
    const LookupEntry& FindEntry(std::int64_t sample) const;

    mutable std::once_flag mTableOnce;
    mutable std::vector<LookupEntry> mLookupTable;
    mutable std::uint64_t mSampleCount = 0;
    mutable std::string mTableError;  // set once when the run bytes end inside a run
};

}  // namespace Detail

class DigitalSequence
{
public:
    DigitalSequence() = default;
    DigitalSequence(ByteArray runs, BitState initial, Ratio ratio = Ratio());
    // An empty span gives an empty handle.
    DigitalSequence(gsl::span<const std::uint8_t> packed, Ratio ratio = Ratio());

    bool Empty() const { return mInternals == nullptr; }
    // 0 for an empty handle.
    std::uint64_t GetSampleCount() const;
    // 0 for an empty handle; else run bytes + 24 per lookup entry + the record itself.
    std::uint64_t GetMemorySize() const;

    // The queries below need a non-empty handle. A sample at or beyond the count throws
    // ZelkorException "Sample index out of range".
    BitState GetBitState(std::int64_t sample) const;
    RleIterator GetRleIterator(std::int64_t sample) const;
    SampleReference GetSampleReference(std::int64_t sample) const;

    std::uint8_t GetKind() const;
    // Changes the shared record: only the producer calls it, before publishing.
    void SetKind(std::uint8_t kind);

    BitState GetInitialBitState() const { return mInternals->mInitialBitState; }
    const ByteArray& GetData() const { return mInternals->mData; }
    RleBytes GetRuns() const { return mInternals->Runs(); }
    const Ratio& GetRatio() const { return mInternals->mRatio; }
    const std::shared_ptr<const Detail::DigitalInternals>& Internals() const { return mInternals; }

private:
    std::shared_ptr<const Detail::DigitalInternals> mInternals;
};

// Cursor on one sample of a sequence.
class SampleReference
{
public:
    enum EdgeKind : int
    {
        kRising = 0,
        kFalling = 1,
        kAny = 2,
    };

    // Stands on the first sample of the run (or literal) at that byte offset; fatal when
    // nothing can be read there.
    SampleReference(std::shared_ptr<const Detail::DigitalInternals> internals, std::uint64_t byteOffset,
                    std::int64_t firstSample, BitState level);

    std::int64_t SampleNumber() const { return mFirstSample + mOffsetInRun; }
    BitState Level() const;
    bool AtEnd() const { return mRunLength == 0; }
    std::int64_t RunFirstSample() const { return mFirstSample; }
    std::int64_t RunLength() const { return mRunLength; }
    bool IsRun() const { return mIsRun; }

    // Each returns false when it reaches the end of the data.
    bool NextSample();
    bool NextRun();
    bool SeekForward(std::int64_t sample);
    // kRising: first sample of the next high stretch; kFalling: of the next low one; kAny: either.
    bool NextEdge(int kind);
    // False at sample 0.
    bool PreviousSample();
    // Moves back to the first sample of the latest earlier stretch of the wanted level (the
    // stretch holding the latest earlier sample for kAny); false, standing on sample 0, when
    // that stretch begins at sample 0 or there is none.
    bool PreviousEdge(int kind);

private:
    // Reads the run or literal at mByteOffset; false when nothing can be read there.
    bool Decode();
    bool StepBackToStretchStart();

    std::shared_ptr<const Detail::DigitalInternals> mInternals;
    const std::uint8_t* mData = nullptr;
    std::uint64_t mSize = 0;
    std::int64_t mFirstSample = 0;
    std::uint64_t mByteOffset = 0;
    bool mIsRun = true;
    BitState mLevel = BitState::Low;  // of the run, or of a literal's last sample
    std::int64_t mRunLength = 0;
    std::uint64_t mByteLength = 0;
    std::int64_t mOffsetInRun = 0;
};

}  // namespace Zelkor::Digital
