/*
 * Builds readers over the digital collection and walks the runs they see. GetReader takes a
 * snapshot of the stored blocks, the pending newest block and the trims, and reduces them to one
 * half-open sample interval. FindEdge turns a sample number into an iterator on the run that holds
 * it, and Advance steps on through the stored blocks and then into the pending one, which is
 * represented by the map reader's End(). Iterators keep a plain pointer to their reader, so the
 * reader must stay in place while they are used.
 */
#include "digital_data/DigitalDataCollection2.h"

#include "zelkor_base/Assert.h"

#include <algorithm>
#include <fmt/format.h>

namespace Zelkor::Graph {

using Digital::BitState;
using Digital::RleBytes;

// ---- creating a reader ----------------------------------------------------------------

DigitalDataCollection2::Reader DigitalDataCollection2::GetReader()
{
    Reader reader;
    std::optional<std::int64_t> left_trim;
    std::optional<std::int64_t> right_trim;
    // The pending block and both trims are copied in this callback so that they belong to the same
    // step as the header snapshot. Copied apart from it, a block moving from pending into the map
    // in between could show up twice or not at all.
    reader.mHeaderReader = mHeaderMap.GetReader([&](const HeaderMap::Reader&) {
        reader.mPendingData = mPendingData;
        left_trim = mLeftTrim;
        right_trim = mRightTrim;
    });
    reader.mCollection = this;

    SampleInterval sample_interval;
    const HeaderMap::Reader& blocks = reader.mHeaderReader;
    if (!blocks.Empty())
        sample_interval = {blocks.Begin()->mSampleInterval.mBegin, (blocks.End() - 1)->mSampleInterval.mEnd};
    if (reader.mPendingData.has_value())
    {
        // The pending block is newer than the stored ones, so it sets the end, its last run
        // included: a header ending at 140 with a last run of 10 samples gives 150. The begin
        // comes from it only when no block is stored.
        sample_interval.mEnd = reader.mPendingData->EndSample();
        if (blocks.Empty())
            sample_interval.mBegin = reader.mPendingData->mHeader.mSampleInterval.mBegin;
    }

    // A pending block holds at least one sample, so an empty interval here means there is no data
    // to show. A trim, if set, then gives the position at which the empty interval lies.
    if (sample_interval.mBegin == sample_interval.mEnd)
    {
        if (left_trim && right_trim)
        {
            ZELKOR_ASSERT(left_trim == right_trim);
            sample_interval = {*left_trim, *left_trim};
        }
        else if (left_trim)
            sample_interval = {*left_trim, *left_trim};
        else if (right_trim)
            sample_interval = {*right_trim, *right_trim};
    }
    else
    {
        if (left_trim)
        {
            ZELKOR_ASSERT(left_trim.value() >= sample_interval.mBegin,
                          fmt::format("Left trim should never be before the available data, left_trim={}, begin={}",
                                      *left_trim, sample_interval.mBegin));
            sample_interval.mBegin = *left_trim;
        }
        if (right_trim)
        {
            ZELKOR_ASSERT(right_trim.value() <= sample_interval.mEnd,
                          fmt::format("Right trim should never be after the available data, right_trim={}, end={}",
                                      *right_trim, sample_interval.mEnd));
            sample_interval.mEnd = *right_trim + 1;
        }
    }
    reader.mSampleInterval = sample_interval;
    return reader;
}

// Moving from an optional leaves the source engaged, so mPendingData is exchanged for nullopt
// explicitly. The null mCollection left behind is what the methods below assert on. Iterators made
// from the source still point at it, not at the new reader.
DigitalDataCollection2::Reader::Reader(Reader&& other) noexcept
    : mCollection(std::exchange(other.mCollection, nullptr)), mHeaderReader(std::move(other.mHeaderReader)),
      mSampleInterval(std::exchange(other.mSampleInterval, SampleInterval{})),
      mPendingData(std::exchange(other.mPendingData, std::nullopt))
{
}

DigitalDataCollection2::Reader& DigitalDataCollection2::Reader::operator=(Reader&& other) noexcept
{
    if (this != &other)
    {
        mCollection = std::exchange(other.mCollection, nullptr);
        mHeaderReader = std::move(other.mHeaderReader);
        mSampleInterval = std::exchange(other.mSampleInterval, SampleInterval{});
        mPendingData = std::exchange(other.mPendingData, std::nullopt);
    }
    return *this;
}

SampleInterval DigitalDataCollection2::Reader::GetSampleInterval() const
{
    ZELKOR_ASSERT(mCollection != nullptr);
    return mSampleInterval;
}

GraphInterval DigitalDataCollection2::Reader::GetGraphInterval() const
{
    ZELKOR_ASSERT(mCollection != nullptr);
    // The samples are those of the snapshot, but the sampling configuration is read from the
    // collection at the time of the call, so the collection must outlive the reader.
    return ToGraphInterval(mSampleInterval, mCollection->GetSamplingConfiguration());
}

DigitalDataCollection2::EdgeIterator DigitalDataCollection2::Reader::EdgeBegin() const
{
    ZELKOR_ASSERT(mCollection != nullptr);
    return FindEdge(mSampleInterval.mBegin);
}

DigitalDataCollection2::EdgeIterator DigitalDataCollection2::Reader::EdgeEnd() const
{
    ZELKOR_ASSERT(mCollection != nullptr);
    EdgeIterator end;
    end.mRunStart = mSampleInterval.mEnd;
    end.mIntervalEnd = mSampleInterval.mEnd;
    // A length of zero marks the end position; IsInGap tests it before it looks at mBlock, which
    // is not set here.
    end.mRunLength = 0;
    end.mReader = this;
    return end;
}

// Places an iterator on the run of one block that holds the sample. A left trim inside that run
// moves its start and shortens it by as much: with blockFirst 100, a run of 10 samples after 20
// others starts at 120, and an interval beginning at 125 gives start 125 and length 5. The right
// end is not cut, even past mIntervalEnd.
DigitalDataCollection2::EdgeIterator DigitalDataCollection2::Reader::MakeIterator(const PackedDigitalData& header,
                                                                                  std::int64_t blockFirst,
                                                                                  std::int64_t sample,
                                                                                  HeaderMap::Iterator block) const
{
    const auto run = Digital::FindRleEntryUsingMetadata(header.mInitialBitState, header.mRleData, header.mRleMetadata,
                                                        static_cast<std::uint64_t>(sample - blockFirst));
    EdgeIterator it;
    const std::int64_t runStart = blockFirst + run.mSamplesBefore;
    it.mRunStart = std::max(runStart, mSampleInterval.mBegin);
    it.mRunLength = run.mLength - (it.mRunStart - runStart);
    it.mIntervalEnd = mSampleInterval.mEnd;
    it.mBitState = run.mBitState;
    it.mRleOffset = Digital::SkipRun(header.mRleData, run.mByteOffset);
    it.mReader = this;
    it.mBlock = block;
    return it;
}

DigitalDataCollection2::EdgeIterator DigitalDataCollection2::Reader::FindEdge(std::int64_t sn) const
{
    ZELKOR_ASSERT(mCollection != nullptr);
    if (sn < mSampleInterval.mBegin || sn >= mSampleInterval.mEnd)
        return EdgeEnd();

    if (mPendingData.has_value() && sn >= mPendingData->mHeader.mSampleInterval.mBegin)
    {
        const PackedDigitalData& header = mPendingData->mHeader;
        // The last run is kept outside mRleData, so samples from the header's end on cannot be
        // found by decoding. The offset size + 1 tells Advance that this run is taken and nothing
        // follows; size alone means it is still to come.
        if (sn >= header.mSampleInterval.mEnd)
        {
            EdgeIterator it;
            const std::int64_t runStart = header.mSampleInterval.mEnd;
            it.mRunStart = std::max(runStart, mSampleInterval.mBegin);
            it.mRunLength = mPendingData->mLastRleSampleCount - (it.mRunStart - runStart);
            it.mIntervalEnd = mSampleInterval.mEnd;
            it.mBitState = mPendingData->mLastRleBitState;
            it.mRleOffset = header.mRleData.size() + 1;
            it.mReader = this;
            it.mBlock = mHeaderReader.End();
            return it;
        }
        return MakeIterator(header, header.mSampleInterval.mBegin, sn, mHeaderReader.End());
    }

    const auto begin = mHeaderReader.Begin();
    const auto end = mHeaderReader.End();
    ZELKOR_ASSERT(begin != end);
    ZELKOR_ASSERT_AS(sn >= begin->mSampleInterval.mBegin || sn < (end - 1)->mSampleInterval.mEnd,
                     "sn >= begin->mSampleInterval.mBegin || sn < ( end - 1 )->mSampleInterval.mEnd");
    const auto it = mHeaderReader.FindContaining(sn);
    ZELKOR_ASSERT(it != end);
    ZELKOR_ASSERT(sn >= it->mSampleInterval.mBegin && sn < it->mSampleInterval.mEnd);
    return MakeIterator(**it, it->mSampleInterval.mBegin, sn, it);
}

// ---- counting runs ---------------------------------------------------------------------

namespace {

// Runs that start in bytes [from, to) of a run string, read from a run's first byte: a
// first byte with bit 6 set opens a run of several bytes, which ends at the next byte with
// bit 7 clear.
std::uint64_t CountRunStarts(RleBytes bytes, std::uint64_t from, std::uint64_t to)
{
    const std::uint8_t* data = bytes.data();
    std::uint64_t starts = 0;
    // The scan starts outside a run, so `from` has to be the first byte of one. The bytes 05 41 82
    // 03 10 count as three runs: 05 alone, 41 82 03 together, and 10.
    bool inside = false;
    for (std::uint64_t i = from; i < to; ++i)
    {
        const std::uint8_t b = data[i];
        starts += inside ? 0 : 1;
        inside = inside ? (b & 0x80) != 0 : (b & 0x40) != 0;
    }
    return starts;
}

}  // namespace

// Counts the runs after the first one up to the last, without comparing levels, so a run that
// opens a later block counts too. If four one-byte runs of one stored block fill the interval,
// first has offset 1 and last has offset 4, and the bytes between give 3.
std::uint64_t DigitalDataCollection2::Reader::CountTransitions() const
{
    ZELKOR_ASSERT(mCollection != nullptr);
    if (mSampleInterval.Length() <= 0)
        return 0;
    const EdgeIterator first = FindEdge(mSampleInterval.mBegin);
    const EdgeIterator last = FindEdge(mSampleInterval.mEnd - 1);
    // An iterator's mRleOffset lies just past its run's bytes; the pending block's last run
    // is not among its bytes and shows as offset size + 1. Runs of a block from byte
    // `from` on, up to `to` (exclusive; size + 1 takes the pending last run too):
    const auto runsIn = [&](HeaderMap::Iterator block, std::uint64_t from, std::uint64_t to) {
        const bool pending = block == mHeaderReader.End();
        const RleBytes bytes = pending ? mPendingData->mHeader.mRleData : (*block)->mRleData;
        const std::uint64_t size = bytes.size();
        std::uint64_t runs = CountRunStarts(bytes, std::min(from, size), std::min(to, size));
        if (pending && to > size && from <= size)
            ++runs;
        return runs;
    };
    const auto wholeEnd = [&](HeaderMap::Iterator block) {
        return block == mHeaderReader.End() ? mPendingData->mHeader.mRleData.size() + 1 : (*block)->mRleData.size();
    };
    if (first.mBlock == last.mBlock)
        return runsIn(first.mBlock, first.mRleOffset, last.mRleOffset);
    std::uint64_t transitions = runsIn(first.mBlock, first.mRleOffset, wholeEnd(first.mBlock));
    auto block = first.mBlock;
    for (++block; !(block == last.mBlock); ++block)
        transitions += runsIn(block, 0, wholeEnd(block));
    return transitions + runsIn(last.mBlock, 0, last.mRleOffset);
}

// ---- walking edges --------------------------------------------------------------------

bool DigitalDataCollection2::EdgeIterator::InPending() const { return mBlock == mReader->mHeaderReader.End(); }

const PackedDigitalData& DigitalDataCollection2::EdgeIterator::Header() const
{
    return InPending() ? mReader->mPendingData->mHeader : **mBlock;
}

bool DigitalDataCollection2::EdgeIterator::IsInGap() const
{
    if (mReader == nullptr || mRunLength == 0 || InPending())
        return false;
    return (*mBlock)->mKind != 0;
}

std::int64_t DigitalDataCollection2::EdgeIterator::GetKind2BlocksBefore() const { return Header().mKind2BlocksBefore; }

std::int64_t DigitalDataCollection2::EdgeIterator::GetKind1BlocksBefore() const { return Header().mKind1BlocksBefore; }

bool DigitalDataCollection2::EdgeIterator::EnterPendingBlock()
{
    const auto& pending = mReader->mPendingData;
    if (!pending.has_value())
        return false;
    const PackedDigitalData& header = pending->mHeader;
    mBitState = header.mInitialBitState;
    mRleOffset = 0;
    // A pending block of a single run has no bytes in its header, so there is nothing to decode:
    // the run comes from the mLastRle fields, and offset 1 is size + 1 for an empty string.
    if (header.mRleData.empty())
    {
        mRunLength = pending->mLastRleSampleCount;
        mBitState = pending->mLastRleBitState;
        mRleOffset = 1;
        return true;
    }
    mRunLength = Digital::DecodeRun(header.mRleData, mRleOffset);
    return true;
}

// Moves to the next run. The new start is the old start plus the run length; the next block's
// mSampleInterval is not consulted, so the walk relies on blocks that follow each other without
// holes.
bool DigitalDataCollection2::EdgeIterator::Advance(const EdgeIterator* limit)
{
    mRunStart += mRunLength;
    // A run may reach past the interval: 10 samples from 95 in an interval ending at 100 lead to
    // 105, which is set back to 100. mRunLength is kept, so a further call ends here again.
    if (mRunStart >= mIntervalEnd)
    {
        mRunStart = mIntervalEnd;
        return false;
    }
    // Once past the limit's start, the iterator becomes a copy of the limit. Landing exactly on
    // that start goes on as an ordinary step.
    if (limit != nullptr && limit->mRunStart < mRunStart)
    {
        *this = *limit;
        return false;
    }

    if (InPending())
    {
        const auto& pending = mReader->mPendingData;
        if (!pending.has_value())
            return false;
        const std::uint64_t S = pending->mHeader.mRleData.size();
        if (mRleOffset > S)
            return false;
        if (mRleOffset == S)
        {
            mBitState = pending->mLastRleBitState;
            mRunLength = pending->mLastRleSampleCount;
            mRleOffset = S + 1;
            return true;
        }
        mRunLength = Digital::DecodeRun(pending->mHeader.mRleData, mRleOffset);
        mBitState = Digital::Invert(mBitState);
        return true;
    }

    const PackedDigitalData& block = **mBlock;
    if (mRleOffset < block.mRleData.size())
    {
        mBitState = Digital::Invert(mBitState);
        mRunLength = Digital::DecodeRun(block.mRleData, mRleOffset);
        return true;
    }
    ++mBlock;
    if (mBlock == mReader->mHeaderReader.End())
        return EnterPendingBlock();
    const PackedDigitalData& next = **mBlock;
    // The level comes from the block itself, since inverting the previous one would fail where two
    // neighbouring blocks meet on the same level.
    mBitState = next.mInitialBitState;
    mRleOffset = 0;
    mRunLength = Digital::DecodeRun(next.mRleData, mRleOffset);
    return true;
}

}  // namespace Zelkor::Graph
