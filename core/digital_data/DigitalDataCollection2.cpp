/*
 * Keeps the chunks of one digital channel as blocks: run bytes and seek tables lie in two arenas,
 * and a map holds a header per block, keyed by its first sample. The newest recorded block stays
 * pending with its last run held back, so that later chunks can lengthen or join it; storing it
 * writes that run and publishes the header. Releases at either end move a trim and drop whole
 * blocks, and the map's hooks then release arena memory. The pending block changes only under the
 * readers' lock.
 */
#include "digital_data/DigitalDataCollection2.h"
#include "digital_data/RunScan.h"

#include "zelkor_base/Assert.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace Zelkor::Graph {

using Digital::BitState;
using Digital::PackedMetadataEntry;
using Digital::RleBytes;

namespace {

// Room reserved behind a chunk's run bytes, so that its last run, held back as the pending
// run, can grow through later chunks to any length and still be written in place: its own
// bytes plus this hold the longest run.
constexpr std::uint64_t kLastRunReserve = Digital::kMaxRunBytes;

// Shared by the overflow checks in PushBack and JoinPending, so a chunk is refused in the same
// words wherever the sum overflows.
constexpr const char* kPastLargestSample =
    "Digital chunk refused: its samples would run past the largest sample number";

}  // namespace

DigitalDataCollection2::DigitalDataCollection2(Configuration configuration, std::uint64_t mapCapacity)
    : mMemoryCallbacks(std::make_shared<MemoryCallbacks>()), mAllocator(CheckedAllocator(configuration)),
      mHeaderMap(mapCapacity, mAllocator), mRleArena(mAllocator), mRleMetadataArena(mAllocator)
{
    // The hooks keep a pointer to this object, so the collection must stay at its address for as
    // long as the map can call them.
    mHeaderMap.SetReleaseHooks([this](PackedDigitalData* header) { OnReleaseBefore(header); },
                               [this](PackedDigitalData* header) { OnReleaseAfter(header); });
}

DigitalDataCollection2::~DigitalDataCollection2() = default;

// Works once only, and not after a raw chunk has brought a configuration with it: a second one is
// fatal.
void DigitalDataCollection2::SetSamplingConfiguration(const SamplingConfiguration& configuration)
{
    ZELKOR_ASSERT(!mSamplingConfiguration.has_value());
    mSamplingConfiguration = configuration;
    // Readers on other threads read the configuration only after seeing this.
    mIsReady.store(true, std::memory_order_release);
}

// The acquire load pairs with the release stores in SetSamplingConfiguration and in the raw
// PushBack: a thread that gets true also sees the configuration written before the flag.
bool DigitalDataCollection2::IsReady() const
{
    const bool ready = mIsReady.load(std::memory_order_acquire);
    if (ready)
        ZELKOR_ASSERT(mSamplingConfiguration.has_value());
    return ready;
}

// The value behind the reference does not change later, as both places that set the configuration
// do so only while there is none.
const SamplingConfiguration& DigitalDataCollection2::GetSamplingConfiguration() const
{
    ZELKOR_ASSERT(IsReady());
    return *mSamplingConfiguration;
}

DigitalDataCollection2::Writer DigitalDataCollection2::GetWriter() { return Writer(this); }

RegistrationHandle DigitalDataCollection2::RegisterMemoryCallback(std::function<MemoryCallback> callback)
{
    return mMemoryCallbacks->RegisterCallback(std::move(callback));
}

std::uint64_t DigitalDataCollection2::GetMemoryUse() const
{
    return CollectionMemoryUse(mHeaderMap, std::array<const DequeArena*, 2>{&mRleArena, &mRleMetadataArena});
}

// The order, run bytes first and seek table second, must match the order of the arenas that
// GetMemory passes along with this function.
DigitalDataCollection2::Memory::Starts DigitalDataCollection2::DataStarts(const PackedDigitalData& block)
{
    return {block.mRleData.data(), block.mRleMetadata.data()};
}

DigitalDataCollection2::Memory DigitalDataCollection2::GetMemory()
{
    return Memory(mHeaderMap, {&mRleArena, &mRleMetadataArena}, &DataStarts, *mMemoryCallbacks);
}

// ---- release hooks (both of the map's locks held) -----------------------------------

void DigitalDataCollection2::OnReleaseBefore(PackedDigitalData* data)
{
    // Null means that no stored block stays. A block that does stay must have a seek table,
    // because DataStarts hands its start on as the point up to which the table arena is released.
    if (data != nullptr)
        ZELKOR_ASSERT(data->mRleMetadata.data() != nullptr);
    // The pending block is never released at the front: with no stored block left, its
    // data is the first that stays.
    const PackedDigitalData* firstKept = data;
    if (firstKept == nullptr && mPendingData.has_value())
        firstKept = &mPendingData->mHeader;
    GetMemory().ReleaseBefore(firstKept);
}

void DigitalDataCollection2::OnReleaseAfter(PackedDigitalData* data)
{
    // The pending block lies behind the stored ones and is not in the map, so a release from the
    // back could not reach it. ReleaseAfterThisSampleNumber therefore flushes it first.
    ZELKOR_ASSERT(!mPendingData.has_value(), "Pending data should be flushed before trimming right");
    if (data != nullptr)
        ZELKOR_ASSERT(data->mRleMetadata.data() != nullptr);
    GetMemory().ReleaseAfter(data);
}

// ---- bounds and releases ------------------------------------------------------------

DigitalDataCollection2::Bounds DigitalDataCollection2::ComputeBounds(const HeaderMap::Reader& reader,
                                                                     bool withPending) const
{
    // Takes the range of the data first and then narrows it by the trims. Blocks over [100, 500)
    // with a left trim of 150 and a right trim of 399 give first 100, end 500, begin 150 and
    // endExclusive 400. With no block at all, first and end keep their defaults.
    Bounds bounds;
    if (!reader.Empty())
    {
        bounds.first = reader.Begin()->mSampleInterval.mBegin;
        bounds.end = (reader.End() - 1)->mSampleInterval.mEnd;
    }
    // The front release counts the pending block in; the back release has flushed it and passes
    // false. EndSample includes the held-back run, which the header's interval leaves out.
    if (withPending && mPendingData.has_value())
    {
        bounds.end = mPendingData->EndSample();
        if (reader.Empty())
            bounds.first = mPendingData->mHeader.mSampleInterval.mBegin;
    }
    bounds.begin = mLeftTrim ? std::max(bounds.first, *mLeftTrim) : bounds.first;
    // The right trim is the last visible sample: the exclusive end lies one past it.
    bounds.endExclusive = mRightTrim ? std::min(bounds.end, *mRightTrim + 1) : bounds.end;
    return bounds;
}

// Once this is true, both PushBack forms throw on a chunk that is not empty.
bool DigitalDataCollection2::IsClosedAtTheBack() const
{
    // A back release that only moved the right trim freed nothing, yet samples written
    // after it would lie beyond the trim and a later front release could pass it.
    return mHeaderMap.DeletedFromEnd() || mRightTrim.has_value();
}

void DigitalDataCollection2::ReleaseAfterThisSampleNumber(std::int64_t sample)
{
    {
        // Flushing puts the pending block into the map, where it can be dropped like the others.
        // The scope ends this writer, and the map writer inside it, before another one is taken
        // below.
        Writer writer = GetWriter();
        writer.FlushPendingData();
    }
    std::optional<HeaderMap::Writer> headerWriter(mHeaderMap.GetWriter());
    // The work is done inside the reader's callback on the snapshot it gets, with the release call
    // that takes no lock of its own.
    std::optional<HeaderMap::Reader> reader(mHeaderMap.GetReader([&](const HeaderMap::Reader& snapshot) {
        ZELKOR_ASSERT(!mPendingData.has_value());
        const Bounds bounds = ComputeBounds(snapshot, false);
        // A sample before the visible data is raised to its first one, so one sample stays
        // visible: with [150, 400) visible and 20 asked for, the trim becomes 150.
        std::int64_t s = std::max(sample, bounds.begin);
        // Nothing lies behind the sample, so no trim is set and this call does not close the back
        // for writing.
        if (s >= bounds.endExclusive)
            return;
        mRightTrim = s;
        // The last visible sample was named: no block is dropped, but the trim just set closes the
        // back.
        if (s + 1 == bounds.endExclusive)
            return;
        // Blocks go as a whole. One that holds s and runs on past it stays, and only the trim
        // hides its tail.
        const auto firstAfter = snapshot.FindIntersectingUpperBound(s + 1);
        if (firstAfter != snapshot.End())
            headerWriter->ReleaseAtAndAfterWithoutLock(firstAfter);
    }));
    headerWriter.reset();
    reader.reset();
}

void DigitalDataCollection2::ReleaseBeforeThisSampleNumber(std::int64_t before_this_sample_number)
{
    std::optional<HeaderMap::Writer> headerWriter(mHeaderMap.GetWriter());
    std::optional<HeaderMap::Reader> reader(mHeaderMap.GetReader([&](const HeaderMap::Reader& snapshot) {
        // The pending block is counted in but not flushed, so later chunks can still lengthen it
        // after a front release.
        const Bounds bounds = ComputeBounds(snapshot, true);
        const std::int64_t s = before_this_sample_number;
        if (s >= bounds.endExclusive)
        {
            // Nothing stays visible: an empty interval where the visible data ended. With
            // nothing stored the bounds say nothing, and trims only ever move inwards.
            const std::int64_t emptyAt = mRightTrim ? std::min(bounds.end, *mRightTrim) : bounds.end;
            mLeftTrim = mLeftTrim ? std::max(*mLeftTrim, emptyAt) : emptyAt;
            // Drops every stored block. The pending one is not in the map, and OnReleaseBefore
            // keeps its data.
            headerWriter->ReleaseBeforeWithoutLock(snapshot.End());
            return;
        }
        // The left trim only moves forward, so a sample before the visible data, or the same trim
        // again, changes nothing.
        if (s < bounds.begin || (mLeftTrim && s <= *mLeftTrim))
            return;
        // With blocks [0, 100) and [100, 200) and s = 150, the first goes, the second stays whole
        // and the trim hides samples 100 to 149.
        const auto holding = snapshot.FindIntersectingLowerBound(s);
        // No stored block reaches s although s lies below the end, so it must be in the pending
        // block or its held-back run. The stored blocks then all go.
        if (holding == snapshot.End())
        {
            ZELKOR_ASSERT(mPendingData.has_value());
            ZELKOR_ASSERT(before_this_sample_number >= mPendingData->mHeader.mSampleInterval.mBegin);
            ZELKOR_ASSERT(before_this_sample_number <
                          mPendingData->mHeader.mSampleInterval.mEnd + mPendingData->mLastRleSampleCount);
        }
        headerWriter->ReleaseBeforeWithoutLock(holding);
        mLeftTrim = s;
    }));
    headerWriter.reset();
    reader.reset();
}

// ---- writer ---------------------------------------------------------------------------

DigitalDataCollection2::Writer::Writer(DigitalDataCollection2* collection)
    : mCollection(collection), mHeaderWriter(collection->mHeaderMap.GetWriter())
{
}

// The null left in the source tells its destructor that it has nothing to report.
DigitalDataCollection2::Writer::Writer(Writer&& other) noexcept
    : mCollection(std::exchange(other.mCollection, nullptr)), mHeaderWriter(std::move(other.mHeaderWriter))
{
}

// The map writer is a member and ends only after this body, so the memory report is made while it
// is still held. An exception leaving a destructor would end the process, hence ReportNoThrow.
DigitalDataCollection2::Writer::~Writer()
{
    if (mCollection == nullptr)
        return;
    mCollection->GetMemory().ReportNoThrow();
}

// PushBack starts a chunk at this number only while no block is pending. With stored blocks the
// number must equal the end of the last one, which a change here would break.
void DigitalDataCollection2::Writer::SetNextSampleNumber(std::int64_t sample)
{
    ZELKOR_ASSERT(mHeaderWriter.Begin() == mHeaderWriter.End(),
                  "Can only set start sample number when collection is empty");
    mCollection->mNextSampleNumber = sample;
}

// Closes a block and puts it into the map. The count is the full length of the held-back run,
// which can exceed the one in pending by samples the caller has merged. Gap blocks come through
// here too, without having been the pending block.
void DigitalDataCollection2::Writer::StorePending(const PendingDigitalData& pending, std::int64_t count)
{
    DigitalDataCollection2& collection = *mCollection;
    PendingDigitalData pending_data = pending;
    PackedDigitalData& header = pending_data.mHeader;
    // The last run goes into the bytes reserved behind the block; no reader's copy covers
    // them. The reservation is checked before anything is written.
    auto* bytes = const_cast<std::uint8_t*>(header.mRleData.data());
    std::int64_t size = static_cast<std::int64_t>(header.mRleData.size());
    ZELKOR_ASSERT(count > 0);
    // The span is lengthened first so that the new size can be checked against the capacity;
    // AppendRle then writes at the old size.
    header.mRleData =
        gsl::span<const std::uint8_t>(bytes, static_cast<std::size_t>(size) + Digital::RleByteCount(count));
    ZELKOR_ASSERT_AS(static_cast<std::int64_t>(pending_data.mHeader.mRleData.size()) <= pending_data.mRleDataCapacity,
                     "pending_data.mHeader.mRleData.size() <= pending_data.mRleDataCapacity", "RLE data overflow");
    Digital::AppendRle(bytes, size, count);
    // Until now the interval stopped before the held-back run: [100, 160) with a count of 40
    // becomes [100, 200).
    header.mSampleInterval.mEnd += count;
    // Key and end are read before the header is moved from.
    const std::int64_t key = header.mSampleInterval.mBegin;
    const std::int64_t end = header.mSampleInterval.mEnd;
    mHeaderWriter.PushBack(key, std::move(header));

    // Dropping the pending block and publishing the stored one happen under one lock, so a reader
    // holding it does not meet the block twice or miss it.
    std::lock_guard lock(collection.mHeaderMap.ReadersLock());
    collection.mNextSampleNumber = end;
    collection.mPendingData.reset();
    mHeaderWriter.Publish();
}

void DigitalDataCollection2::Writer::FlushPendingData()
{
    DigitalDataCollection2& collection = *mCollection;
    if (!collection.mPendingData.has_value())
        return;
    // A copy, since StorePending resets mPendingData.
    const PendingDigitalData pending = *collection.mPendingData;
    StorePending(pending, pending.mLastRleSampleCount);
}

// Adds a chunk behind the data so far. A first run at the pending run's level is merged into that
// run; the remaining runs are joined to the pending block if JoinPending takes them, and otherwise
// start a new block, after the old one has been stored. Only chunks of kind 0 are merged or
// joined. The refusals come before the pending block is changed.
void DigitalDataCollection2::Writer::PushBack(const DigitalData& data)
{
    DigitalDataCollection2& collection = *mCollection;
    ZELKOR_ASSERT(mCollection->mSamplingConfiguration.has_value());
    const Digital::DigitalSequence& sequence = data.GetSequence();
    // Stands before the check for a closed back, so an empty chunk is accepted even then.
    if (sequence.Empty() || sequence.GetData().Size() == 0)
        return;
    if (collection.IsClosedAtTheBack())
        throw std::runtime_error(kWriteAfterBackReleaseError);

    RleBytes bytes = sequence.GetRuns();
    BitState level = sequence.GetInitialBitState();
    const std::uint8_t kind = sequence.GetKind();
    // One pass checks the runs and counts their samples; the words of a problem come from
    // the check that every refusal of run bytes uses.
    const RunScan scan = ScanRuns(bytes);
    // The fixed words are the fallback in case the second check names no problem.
    if (!scan.mSound)
        throw std::invalid_argument("Digital chunk refused: " +
                                    Digital::FindRleProblem(bytes).value_or("unsound runs"));

    // A first run of the pending run's level joins it.
    std::int64_t merged = 0;
    // If the pending block ends in 30 high samples and the chunk starts with 12 high ones, merged
    // becomes 12 and the chunk goes on with its second run, which is low.
    if (collection.mPendingData.has_value() && kind == 0 && level == collection.mPendingData->mLastRleBitState)
    {
        std::uint64_t offset = 0;
        merged = Digital::DecodeRun(bytes, offset);
        std::int64_t joinedEnd = 0;
        // Checked before anything changes, so a refused chunk leaves the pending run as it was.
        if (__builtin_add_overflow(collection.mPendingData->EndSample(), merged, &joinedEnd))
            throw std::invalid_argument(kPastLargestSample);
        bytes = bytes.subspan(offset);
        // The whole chunk was one run: only the count grows, and its bytes are written when the
        // block is stored or joined.
        if (bytes.empty())
        {
            std::lock_guard lock(collection.mHeaderMap.ReadersLock());
            collection.mPendingData->mLastRleSampleCount += merged;
            return;
        }
        // Levels alternate from run to run, so the remaining bytes start at the level opposite to
        // the pending run, which JoinPending asserts.
        level = Digital::Invert(level);
    }
    // The merged samples are not in the pending count yet; JoinPending or StorePending adds them.
    // The last argument is what the remaining bytes hold.
    if (collection.mPendingData.has_value() && kind == 0 && JoinPending(bytes, level, merged, scan.mSamples - merged))
        return;

    const std::uint64_t slabSize = collection.mAllocator->SlabSize();
    const std::uint64_t entries = Digital::CalculateRequiredMetadataEntriesForRleDataSize(bytes.size());
    // Run bytes with their reserve are one allocation and the table is another, and each must fit
    // a slab. 1000 run bytes need 1000 / 64 + 1 = 16 entries, that is 256 bytes.
    if (bytes.size() + kLastRunReserve > slabSize || entries * sizeof(PackedMetadataEntry) > slabSize)
        throw std::invalid_argument(
            fmt::format("Digital chunk refused: {} run bytes do not fit a slab of {} bytes", bytes.size(), slabSize));

    std::int64_t start = collection.mNextSampleNumber;
    // Behind a pending block the new one starts after the merged samples, a sum already checked
    // for overflow above. Otherwise mNextSampleNumber applies, and it must meet the end of the
    // last stored block.
    if (collection.mPendingData.has_value())
        start = collection.mPendingData->EndSample() + merged;
    else if (mHeaderWriter.Begin() != mHeaderWriter.End())
    {
        const auto end = mHeaderWriter.End() - 1;
        const std::int64_t start_sample = start;
        ZELKOR_ASSERT(start_sample == end->mSampleInterval.mEnd);
    }

    // Reserve and fill the new block first: a refusal here leaves everything as it was.
    const std::int64_t capacity = static_cast<std::int64_t>(bytes.size() + kLastRunReserve);
    std::uint8_t* copy =
        reinterpret_cast<std::uint8_t*>(collection.mRleArena.Allocate(static_cast<std::uint64_t>(capacity)));
    std::memcpy(copy, bytes.data(), bytes.size());
    auto* table = reinterpret_cast<PackedMetadataEntry*>(
        collection.mRleMetadataArena.Allocate(entries * sizeof(PackedMetadataEntry)));
    const auto last =
        Digital::WriteRleMetadata(RleBytes(copy, bytes.size()), level, gsl::span<PackedMetadataEntry>(table, entries));
    // Adds the samples before the last run and then the last run itself, checking both steps. This
    // comes before the old pending block is stored, so a refusal does not touch it.
    std::int64_t chunkEnd = 0;
    if (__builtin_add_overflow(start, last.mSamplesBeforeLast, &chunkEnd) ||
        __builtin_add_overflow(chunkEnd, last.mLastLength, &chunkEnd))
        throw std::invalid_argument(kPastLargestSample);

    if (collection.mPendingData.has_value())
    {
        // The old block is closed with the merged samples in its last run, which is why the new
        // start lies behind them.
        const PendingDigitalData previous = *collection.mPendingData;
        StorePending(previous, previous.mLastRleSampleCount + merged);
    }
    ZELKOR_ASSERT(!mCollection->mPendingData.has_value());

    PendingDigitalData pending;
    pending.mHeader.mSamplingConfiguration = *collection.mSamplingConfiguration;
    pending.mHeader.mKind2BlocksBefore = collection.mKind2BlockCount;
    pending.mHeader.mKind1BlocksBefore = collection.mKind1BlockCount;
    pending.mHeader.mKind = kind;
    pending.mHeader.mInitialBitState = level;
    // Interval and run bytes leave out the last run although it has been copied: a chunk of 10, 5,
    // 7 starting at 100 gives [100, 115), two run bytes and a held-back run of 7.
    pending.mHeader.mSampleInterval = SampleInterval{start, start + last.mSamplesBeforeLast};
    pending.mHeader.mRleData = gsl::span<const std::uint8_t>(copy, last.mLastByteOffset);
    pending.mHeader.mRleMetadata = gsl::span<const PackedMetadataEntry>(table, entries);
    pending.mRleDataCapacity = capacity;
    pending.mLastRleBitState = last.mLastBitState;
    pending.mLastRleSampleCount = last.mLastLength;
    pending.mLastRleByteOffset = static_cast<std::int64_t>(last.mLastByteOffset);
    pending.mRleMetadataCapacity = entries;

    if (kind == 1 || kind == 2)
    {
        // Gap blocks are stored at once, as blocks of their own.
        StorePending(pending, pending.mLastRleSampleCount);
        // Counted after storing, so that the gap's own header counts only the gaps before it.
        // StorePending takes the same lock and has let it go by now.
        std::lock_guard lock(collection.mHeaderMap.ReadersLock());
        (kind == 2 ? collection.mKind2BlockCount : collection.mKind1BlockCount) += 1;
        return;
    }
    // A chunk of another kind becomes the pending block, with its last run open.
    std::lock_guard lock(collection.mHeaderMap.ReadersLock());
    collection.mPendingData = pending;
}

// Appends the chunk's remaining runs to the pending block in place. Returns false with nothing
// changed if joining is off, the block would pass the limit or an arena cannot grow there;
// PushBack then starts a new block. On success the last run of the chunk is the new held-back run.
bool DigitalDataCollection2::Writer::JoinPending(RleBytes bytes, BitState level, std::int64_t merged,
                                                 std::int64_t samples)
{
    DigitalDataCollection2& collection = *mCollection;
    const PendingDigitalData& pending = *collection.mPendingData;
    if (collection.mJoinLimit == 0 || pending.mHeader.mKind != 0)
        return false;
    // A first run of the pending run's level has been merged into it by the caller.
    ZELKOR_ASSERT(level != pending.mLastRleBitState);
    // The pending run, lengthened by the merged one, is written where it stands (behind the
    // bytes that readers' copies cover), the chunk's runs behind it.
    const std::int64_t lastCount = pending.mLastRleSampleCount + merged;
    const std::uint64_t at = pending.mHeader.mRleData.size();
    // With 10 bytes in place, a held-back run of 100 samples (two bytes) and 50 chunk bytes, the
    // size is 62.
    const std::uint64_t size = at + Digital::RleByteCount(lastCount) + bytes.size();
    if (size > collection.mJoinLimit)
        return false;

    // The block's samples must stay below the largest sample number. The runs are all
    // positive, so their sum passes it exactly when some partial sum would.
    std::int64_t end = pending.EndSample() + merged;  // checked by the caller
    if (__builtin_add_overflow(end, samples, &end))
        throw std::invalid_argument(kPastLargestSample);

    // Room right behind the block's bytes and its seek table, in both arenas, or no join.
    auto* base = const_cast<std::uint8_t*>(pending.mHeader.mRleData.data());
    auto* table = const_cast<PackedMetadataEntry*>(pending.mHeader.mRleMetadata.data());
    const std::uint64_t capacity = static_cast<std::uint64_t>(pending.mRleDataCapacity);
    // Zero if the block has room for its new size and a full reserve behind it, otherwise the
    // missing bytes. Keeping the reserve lets the new last run grow in turn.
    const std::uint64_t byteGrowth = std::max(capacity, size + kLastRunReserve) - capacity;
    const std::uint64_t entries = pending.mHeader.mRleMetadata.size();
    const std::uint64_t entryCapacity = pending.mRleMetadataCapacity;
    // A table of two entries and a size of 200 need 200 / 64 + 1 = 4 entries, a growth of 2.
    const std::uint64_t entryGrowth =
        std::max(entryCapacity, Digital::CalculateRequiredMetadataEntriesForRleDataSize(size)) - entryCapacity;
    const auto* bytesEnd = reinterpret_cast<const std::byte*>(base + capacity);
    const auto* tableEnd = reinterpret_cast<const std::byte*>(table + entryCapacity);
    // Both arenas are asked before either is extended, so returning false leaves the two as they
    // were.
    if (!collection.mRleArena.CanExtend(bytesEnd, byteGrowth) ||
        !collection.mRleMetadataArena.CanExtend(tableEnd, entryGrowth * sizeof(PackedMetadataEntry)))
        return false;
    collection.mRleArena.Extend(bytesEnd, byteGrowth);
    collection.mRleMetadataArena.Extend(tableEnd, entryGrowth * sizeof(PackedMetadataEntry));

    // AppendRle moves position behind the rewritten run, and the chunk's runs are copied there.
    std::int64_t position = static_cast<std::int64_t>(at);
    Digital::AppendRle(base, position, lastCount);
    std::memcpy(base + position, bytes.data(), bytes.size());

    // Seek-table entries for the 64-byte boundaries the block now reaches; those it has stay
    // valid, as the runs they point at start where they did.
    const RleBytes block(base, size);
    std::uint64_t offset = at;
    std::uint64_t count = entries;
    // Entry k describes the run that holds byte 64k - 1, so with two entries the next is due when
    // a run reaches up to byte 128.
    std::uint64_t boundary = 64 * entries;
    BitState runLevel = pending.mLastRleBitState;
    // The interval leaves out the held-back run, so its length is the number of samples before the
    // run where the pass starts.
    std::int64_t before = pending.mHeader.mSampleInterval.Length();
    std::int64_t length = 0;
    const std::uint8_t* const data = block.data();
    for (;;)
    {
        // One-byte runs that end before the next seek entry's boundary and before the last
        // run are only summed: a stretch of them at a time.
        const std::uint64_t stop = std::min(boundary, size);
        std::uint64_t k = offset;
        std::int64_t sum = 0;
        // A byte below 0x40 is a whole run of its value plus one samples. The bound k + 1 < stop
        // leaves a run that touches the boundary, and the last run, to DecodeRun below.
        while (k + 1 < stop && data[k] < 0x40)
            sum += data[k++] + 1;
        if (k != offset)
        {
            before += sum;
            // Each run flips the level, so only an odd number of them changes it.
            if ((k - offset) % 2 != 0)
                runLevel = Digital::Invert(runLevel);
            offset = k;
        }
        std::uint64_t next = offset;
        length = Digital::DecodeRun(block, next);
        // With the boundary at 128, a two-byte run at 127 ends at 129 and gets the entry. A run is
        // far shorter than 64 bytes, so it reaches one new boundary at most and a single test is
        // enough.
        if (next >= boundary)
        {
            table[count++] = PackedMetadataEntry::Make(offset, runLevel, static_cast<std::uint64_t>(before));
            boundary += 64;
        }
        // Leaves before the counters move on, so offset, level, length and before describe the
        // last run, which is held back again.
        if (next >= size)
            break;
        before += length;
        runLevel = Digital::Invert(runLevel);
        offset = next;
    }

    // Built aside and put in place as a whole under the lock, so a reader finds the block as it
    // was before or after the join. Its run bytes stop at the last run again, though that run has
    // been written.
    PendingDigitalData joined = pending;
    joined.mHeader.mSampleInterval.mEnd = joined.mHeader.mSampleInterval.mBegin + before;
    joined.mHeader.mRleData = gsl::span<const std::uint8_t>(base, offset);
    joined.mHeader.mRleMetadata = gsl::span<const PackedMetadataEntry>(table, count);
    joined.mRleDataCapacity = static_cast<std::int64_t>(capacity + byteGrowth);
    joined.mRleMetadataCapacity = entryCapacity + entryGrowth;
    joined.mLastRleBitState = runLevel;
    joined.mLastRleSampleCount = length;
    joined.mLastRleByteOffset = static_cast<std::int64_t>(offset);
    std::lock_guard lock(collection.mHeaderMap.ReadersLock());
    collection.mPendingData = joined;
    return true;
}

// A raw chunk becomes a block of its own at once, with its last run included in the header. Its
// place comes from the interval it carries, not from mNextSampleNumber.
void DigitalDataCollection2::Writer::PushBack(const RawDigitalData& data)
{
    DigitalDataCollection2& collection = *mCollection;
    if (data.mRleByteCount == 0)
        return;
    if (collection.IsClosedAtTheBack())
        throw std::runtime_error(kWriteAfterBackReleaseError);
    // The offset is widened first, so the sum cannot wrap in a narrower type and slip past the
    // comparison.
    if (std::uint64_t{data.mRleByteOffset} + data.mRleByteCount > data.mRleBytes.Size())
        throw std::invalid_argument(fmt::format("Raw digital chunk refused: bytes {}..{} lie outside its {} bytes",
                                                data.mRleByteOffset, data.mRleByteOffset + data.mRleByteCount,
                                                data.mRleBytes.Size()));
    if (collection.mSamplingConfiguration.has_value())
        ZELKOR_ASSERT(mCollection->mSamplingConfiguration == data.mSamplingConfiguration);

    const std::uint64_t count = data.mRleByteCount;
    const std::uint64_t entries = Digital::CalculateRequiredMetadataEntriesForRleDataSize(count);
    // A run string of at most 65,535 bytes fits any slab the collections use.
    auto* copy = reinterpret_cast<std::uint8_t*>(collection.mRleArena.Allocate(count));
    // The checks below read the copy, so the bytes that are checked are the bytes that are stored.
    // No reserve was allocated, as no run of this block is held back.
    data.mRleBytes.Copy(copy, data.mRleByteOffset, count);
    const RleBytes bytes(copy, count);
    if (auto problem = Digital::FindRleProblem(bytes))
        throw std::invalid_argument("Raw digital chunk refused: " + *problem);
    auto* table = reinterpret_cast<PackedMetadataEntry*>(
        collection.mRleMetadataArena.Allocate(entries * sizeof(PackedMetadataEntry)));
    const auto last =
        Digital::WriteRleMetadata(bytes, data.mInitialBitState, gsl::span<PackedMetadataEntry>(table, entries));
    // The sum cannot overflow, because FindRleProblem has refused totals beyond a signed count.
    if (last.mSamplesBeforeLast + last.mLastLength != data.mSampleInterval.Length())
        throw std::invalid_argument(fmt::format("Raw digital chunk refused: its runs hold {} samples, its interval {} "
                                                "holds {}",
                                                last.mSamplesBeforeLast + last.mLastLength, data.mSampleInterval,
                                                data.mSampleInterval.Length()));

    // The first raw chunk can supply the configuration. It is written before the flag, in the
    // order that IsReady relies on.
    if (!collection.mSamplingConfiguration.has_value())
    {
        collection.mSamplingConfiguration = data.mSamplingConfiguration;
        collection.mIsReady.store(true, std::memory_order_release);
    }
    PackedDigitalData header;
    header.mSamplingConfiguration = data.mSamplingConfiguration;
    header.mKind2BlocksBefore = collection.mKind2BlockCount;
    header.mKind1BlocksBefore = collection.mKind1BlockCount;
    header.mKind = 0;
    header.mInitialBitState = data.mInitialBitState;
    header.mSampleInterval = data.mSampleInterval;
    header.mRleData = gsl::span<const std::uint8_t>(copy, count);
    header.mRleMetadata = gsl::span<const PackedMetadataEntry>(table, entries);
    mHeaderWriter.PushBack(data.mSampleInterval.mBegin, std::move(header));
}

}  // namespace Zelkor::Graph
