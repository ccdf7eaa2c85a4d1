/*
 * Turns packed bits or ready-made run bytes into a shared record of runs with a sparse lookup
 * table, and finds samples through it. A query takes the last table entry at or before the sample
 * by binary search and decodes runs forward from that entry's byte offset. A record made from
 * packed bits uses up its once-flag while encoding; one made from run bytes leaves it to the first
 * query that needs the table. SampleReference keeps the record alive and goes back to the table
 * when it steps back beyond its current run.
 */
#include "digital/DigitalSequence.h"

#include "zelkor_base/Exceptions.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>
#include <string>

namespace Zelkor::Digital {
namespace Detail {
namespace {

// Puts the earliest sample in bit 63, so that counting leading zeros counts samples in time order.
// memcpy is used because p need not be aligned.
std::uint64_t ReadBigEndian64(const std::uint8_t* p)
{
    std::uint64_t value = 0;
    std::memcpy(&value, p, sizeof value);
    if constexpr (std::endian::native == std::endian::little)
        value = __builtin_bswap64(value);
    return value;
}

BitState LevelOf(bool high) { return high ? BitState::High : BitState::Low; }

}  // namespace

DigitalInternals::DigitalInternals(ByteArray data, BitState initial, Ratio ratio)
    : mInitialBitState(initial), mData(std::move(data)), mRatio(ratio)
{
}

DigitalInternals::DigitalInternals(gsl::span<const std::uint8_t> packed, Ratio ratio) : mRatio(ratio)
{
    // Uses up the flag, so that LookupTable() later returns this table instead of building another
    // one from the runs.
    std::call_once(mTableOnce, [&] { BuildDataAndLookupTable(packed); });
}

// Extends one pending run over the input and writes it out when the level changes. The bytes F0 0F
// hold four high, eight low and four high samples: the initial level is High and the run bytes are
// 03 07 03.
void DigitalInternals::BuildDataAndLookupTable(gsl::span<const std::uint8_t> rawdata)
{
    mLookupTable.clear();
    mSampleCount = 0;
    if (rawdata.empty())
        return;

    // Worst case one byte per sample; the buffer is kept per thread and only grows.
    thread_local std::vector<std::uint8_t> scratch;
    if (scratch.size() < rawdata.size() * 8)
        scratch.resize(rawdata.size() * 8, 0);
    std::uint8_t* out = scratch.data();

    struct
    {
        bool level = false;
        std::int64_t pending = 0;
        std::uint64_t num_samples = 0;
        std::int64_t position = 0;
    } encoding_state;
    auto& s = encoding_state;
    s.level = (rawdata[0] & 0x80) != 0;
    mInitialBitState = LevelOf(s.level);
    std::int64_t threshold = 128;
    mLookupTable.push_back({0, 0, mInitialBitState});

    const std::size_t groups = rawdata.size() / 8;
    for (std::size_t g = 0; g < groups; ++g)
    {
        std::uint64_t bits = ReadBigEndian64(rawdata.data() + g * 8);
        int left = 64;
        // Takes one run, or the rest of the group, per pass. For 0xF000000000000000 at a high
        // level, the probe has four leading zeros: a run of 4 is written, bits becomes 0 and left
        // 60, and the 60 low samples stay pending for the next group to extend.
        while (left > 0)
        {
            // Leading bits equal to the level are leading zeros of this value; the zeros
            // shifted in at the bottom are cut off by `left`.
            const std::uint64_t probe = s.level ? ~bits : bits;
            const int same = probe == 0 ? 64 : std::countl_zero(probe);
            if (same >= left)
            {
                s.pending += left;
                break;
            }
            // At the start of a group same can be 0, when the run from the group before ends
            // exactly there. pending is then already above 0, as AppendRle requires.
            s.pending += same;
            AppendRle(out, s.position, s.pending);
            s.num_samples += static_cast<std::uint64_t>(s.pending);
            s.level = !s.level;
            s.pending = 0;
            bits <<= same;
            left -= same;
        }
        // num_samples and position leave out the pending run, so the entry describes that open
        // run: its first sample, the offset where its bytes will go, and its level. The loop above
        // ends only by adding samples to pending, so such a run exists.
        if (s.position >= threshold)
        {
            mLookupTable.push_back(
                {static_cast<std::int64_t>(s.num_samples), static_cast<std::uint64_t>(s.position), LevelOf(s.level)});
            threshold = s.position + 128;
        }
    }
    // The up to 7 bytes that do not fill a group go bit by bit and carry on the same pending run.
    // They add no table entries.
    for (std::size_t i = groups * 8; i < rawdata.size(); ++i)
    {
        for (int bit = 7; bit >= 0; --bit)
        {
            const bool value = (rawdata[i] >> bit) & 1;
            if (value == s.level)
                ++s.pending;
            else
            {
                AppendRle(out, s.position, s.pending);
                s.num_samples += static_cast<std::uint64_t>(s.pending);
                s.level = !s.level;
                s.pending = 1;
            }
        }
    }
    if (s.pending > 0)
    {
        AppendRle(out, s.position, s.pending);
        s.num_samples += static_cast<std::uint64_t>(s.pending);
    }
    ZELKOR_ASSERT(rawdata.size() * 8 == encoding_state.num_samples);
    // Copies only the bytes written, which leaves scratch free for the next sequence encoded on
    // this thread.
    mData = CopyToByteArray(out, static_cast<std::uint64_t>(s.position));
    mSampleCount = s.num_samples;
}

void DigitalInternals::BuildLookupTableFromRuns() const
{
    // Run bytes come from the device: the collection's check, so that no run or sum
    // overflows a sample count and every cursor below may decode without checking.
    if (auto problem = FindRleProblem(Runs(), LiteralBytes::Allowed))
        throw SerializationError("Invalid data sequence: " + *problem);
    std::vector<LookupEntry> table;
    // Present even without run bytes; the sample count of 0 then makes FindEntry refuse every
    // sample.
    table.push_back({0, 0, mInitialBitState});
    const std::uint8_t* data = mData.Data();
    const std::uint64_t size = mData.Size();
    std::uint64_t offset = 0;
    std::int64_t sample = 0;
    BitState level = mInitialBitState;
    while (offset < size)
    {
        const std::uint8_t first = data[offset];
        const bool literal = (first & 0x80) != 0;
        const BitState firstLevel = literal ? LevelOf((first >> 6) & 1) : level;
        // Entries start at run or literal boundaries, at least 100 bytes apart: with one-byte runs
        // they fall at offsets 0, 100, 200 and so on.
        if (offset > table.back().mByteOffset + 99)
            table.push_back({sample, offset, firstLevel});
        if (literal)
        {
            sample += 7;
            ++offset;
            // A run after a literal has the opposite level of the literal's last sample. After
            // 0x81, whose last sample is high, a run is low. SampleReference follows the same
            // rule, so both must change together.
            level = Invert(LevelOf(first & 1));
            continue;
        }
        sample += DecodeRun(Runs(), offset);
        level = Invert(level);
    }
    mLookupTable = std::move(table);
    mSampleCount = static_cast<std::uint64_t>(sample);
}

const std::vector<LookupEntry>& DigitalInternals::LookupTable() const
{
    // No exception may leave call_once (a failed call can leave the flag stuck on some
    // platforms); bad run bytes are remembered and reported to every caller.
    std::call_once(mTableOnce, [this] {
        try
        {
            BuildLookupTableFromRuns();
        }
        catch (const SerializationError& error)
        {
            mTableError = error.message();
        }
    });
    if (!mTableError.empty())
        throw SerializationError(mTableError);
    // Other threads wait in call_once until the first has finished, and nothing writes the table
    // afterwards, so it is read without a lock.
    return mLookupTable;
}

std::uint64_t DigitalInternals::SampleCount() const
{
    // Called for its effect: building the table is what sets mSampleCount, and bad run bytes throw
    // here.
    LookupTable();
    return mSampleCount;
}

std::uint64_t DigitalInternals::MemorySize() const
{
    return mData.Size() + 24 * LookupTable().size() + sizeof(DigitalInternals);
}

const LookupEntry& DigitalInternals::FindEntry(std::int64_t sample) const
{
    // Must come before the range check, which reads the mSampleCount that this call may still have
    // to fill in.
    const auto& table = LookupTable();
    if (sample < 0 || static_cast<std::uint64_t>(sample) >= mSampleCount)
        throw ZelkorException("Sample index out of range");
    // Finds the first entry that starts after the sample; the one before it is the answer. With
    // entries at samples 0, 700 and 1500, sample 700 finds 1500 and so returns the entry at 700.
    const auto found = std::upper_bound(table.begin(), table.end(), sample,
                                        [](std::int64_t s, const LookupEntry& e) { return s < e.mFirstSample; });
    if (found == table.begin())
        throw std::runtime_error("Cannot find sample " + std::to_string(sample));
    return *(found - 1);
}

// Returns the cursor with first sample, length and level of the run found, but with mOffset
// already past its bytes. In runs of 4, 8 and 4 from High, sample 5 gives first sample 4, length
// 8, Low and offset 2.
RleIterator DigitalInternals::RunAt(std::int64_t sample) const
{
    const LookupEntry& entry = FindEntry(sample);
    RleIterator it{mData.Data(), mData.Size(), entry.mByteOffset, entry.mFirstSample, 0, entry.mBitState};
    for (;;)
    {
        const bool more = it.Next();
        if (it.mFirstSample + it.mLength > sample || !more)
            return it;
        it.mFirstSample += it.mLength;
        it.mBitState = Invert(it.mBitState);
    }
}

// shared_from_this needs a record owned by a shared_ptr, which is how DigitalSequence creates it.
SampleReference DigitalInternals::SampleReferenceAt(std::int64_t sample) const
{
    const LookupEntry& entry = FindEntry(sample);
    SampleReference reference(shared_from_this(), entry.mByteOffset, entry.mFirstSample, entry.mBitState);
    reference.SeekForward(sample);
    return reference;
}

}  // namespace Detail

// ---- DigitalSequence ------------------------------------------------------------------

DigitalSequence::DigitalSequence(ByteArray runs, BitState initial, Ratio ratio)
    : mInternals(std::make_shared<Detail::DigitalInternals>(std::move(runs), initial, ratio))
{
}

DigitalSequence::DigitalSequence(gsl::span<const std::uint8_t> packed, Ratio ratio)
{
    if (!packed.empty())
        mInternals = std::make_shared<Detail::DigitalInternals>(packed, ratio);
}

std::uint64_t DigitalSequence::GetSampleCount() const { return mInternals ? mInternals->SampleCount() : 0; }

std::uint64_t DigitalSequence::GetMemorySize() const { return mInternals ? mInternals->MemorySize() : 0; }

BitState DigitalSequence::GetBitState(std::int64_t sample) const
{
    return mInternals->SampleReferenceAt(sample).Level();
}

RleIterator DigitalSequence::GetRleIterator(std::int64_t sample) const { return mInternals->RunAt(sample); }

SampleReference DigitalSequence::GetSampleReference(std::int64_t sample) const
{
    return mInternals->SampleReferenceAt(sample);
}

std::uint8_t DigitalSequence::GetKind() const { return mInternals->mKind; }

void DigitalSequence::SetKind(std::uint8_t kind)
{
    // The record is shared and otherwise immutable; the producer sets the kind before publishing.
    const_cast<Detail::DigitalInternals&>(*mInternals).mKind = kind;
}

// ---- SampleReference ------------------------------------------------------------------

SampleReference::SampleReference(std::shared_ptr<const Detail::DigitalInternals> internals, std::uint64_t byteOffset,
                                 std::int64_t firstSample, BitState level)
    : mInternals(std::move(internals)), mFirstSample(firstSample), mByteOffset(byteOffset), mLevel(level)
{
    // The raw pointer stays valid because this cursor holds mInternals, which holds the bytes.
    mData = mInternals->mData.Data();
    mSize = mInternals->mData.Size();
    const bool did_read = Decode();
    ZELKOR_ASSERT(did_read, "Invalid data sequence or position");
}

// Expects mByteOffset, mFirstSample and, for a run, mLevel to be set already. A run length of 0 is
// what AtEnd() recognises as the end.
bool SampleReference::Decode()
{
    mOffsetInRun = 0;
    if (mByteOffset >= mSize)
    {
        mRunLength = 0;
        mByteLength = 0;
        return false;
    }
    const std::uint8_t first = mData[mByteOffset];
    if (first & 0x80)
    {
        mIsRun = false;
        mRunLength = 7;
        mByteLength = 1;
        // Takes the last sample's level, so that the inversion in NextRun gives the right level
        // for a run that follows.
        mLevel = (first & 1) ? BitState::High : BitState::Low;
        return true;
    }
    mIsRun = true;
    std::uint64_t end = mByteOffset + 1;
    if (first & 0x40)
    {
        // Looks for the run's last byte first, because DecodeRun is fatal on a run that is cut
        // off, while here that is reported as false.
        while (end < mSize && (mData[end] & 0x80))
            ++end;
        if (end >= mSize)
        {
            mRunLength = 0;
            mByteLength = 0;
            return false;
        }
        ++end;
    }
    std::uint64_t offset = mByteOffset;
    mRunLength = DecodeRun(RleBytes(mData, mSize), offset);
    mByteLength = end - mByteOffset;
    return true;
}

BitState SampleReference::Level() const
{
    if (mIsRun)
        return mLevel;
    // Bit 6 is the earliest sample: in 0xA0, offset 0 reads bit 6 (low) and offset 1 reads bit 5
    // (high).
    return ((mData[mByteOffset] >> (6 - mOffsetInRun)) & 1) ? BitState::High : BitState::Low;
}

bool SampleReference::NextRun()
{
    if (AtEnd())
        return false;
    // When this passes the last run, mFirstSample becomes the sample count, from which
    // PreviousSample can return to the last sample.
    mFirstSample += mRunLength;
    mByteOffset += mByteLength;
    mLevel = Invert(mLevel);
    return Decode();
}

bool SampleReference::NextSample()
{
    if (AtEnd())
        return false;
    if (++mOffsetInRun < mRunLength)
        return true;
    return NextRun();
}

// Moves only forward: a sample before the current one leaves the cursor where it is.
bool SampleReference::SeekForward(std::int64_t sample)
{
    while (!AtEnd() && sample >= mFirstSample + mRunLength)
        NextRun();
    if (AtEnd())
        return false;
    if (sample > SampleNumber())
        mOffsetInRun = sample - mFirstSample;
    return true;
}

bool SampleReference::NextEdge(int kind)
{
    for (;;)
    {
        const BitState before = Level();
        // A run has one level and is skipped whole, while a literal can change level inside and is
        // walked by sample. The levels are compared because a literal may begin at the level of
        // the run before it: a high run followed by 0xC0 has its falling edge at the literal's
        // second sample.
        const bool moved = mIsRun ? NextRun() : NextSample();
        if (!moved)
            return false;
        const BitState now = Level();
        if (now != before &&
            (kind == kAny || (kind == kRising && now == BitState::High) || (kind == kFalling && now == BitState::Low)))
            return true;
    }
}

bool SampleReference::PreviousSample()
{
    const std::int64_t sample = SampleNumber();
    if (sample <= 0)
        return false;
    // Inside a run or literal one step back is enough. From its first sample, or from the end, the
    // position is looked up again through the table, since runs are decoded only forwards.
    if (mOffsetInRun > 0 && !AtEnd())
    {
        --mOffsetInRun;
        return true;
    }
    *this = mInternals->SampleReferenceAt(sample - 1);
    return true;
}

bool SampleReference::StepBackToStretchStart()
{
    const BitState level = Level();
    for (;;)
    {
        // The whole run has one level, so its first sample is reached in one jump; literals are
        // stepped through by sample.
        if (mIsRun)
            mOffsetInRun = 0;
        if (SampleNumber() == 0)
            return false;
        // Tries the step on a copy, so that the cursor itself stays on the first sample of the
        // stretch when the level differs.
        SampleReference probe = *this;
        probe.PreviousSample();
        if (probe.Level() != level)
            return true;
        *this = std::move(probe);
    }
}

// Steps back one sample, then back to the wanted level, then to the start of that stretch. In runs
// of 4, 8 and 4 from High, kFalling from sample 14 passes 13 and 12, reaches 11 and ends on sample
// 4; kAny ends on 12.
bool SampleReference::PreviousEdge(int kind)
{
    if (!PreviousSample())
        return false;
    if (kind != kAny)
    {
        const BitState wanted = kind == kRising ? BitState::High : BitState::Low;
        while (Level() != wanted)
        {
            if (mIsRun)
                mOffsetInRun = 0;
            if (!PreviousSample())
                return false;
        }
    }
    return StepBackToStretchStart();
}

}  // namespace Zelkor::Digital
