/*
 * Tracks a live span and a committed span of a byte ring by absolute offsets, and maps an offset
 * to an address modulo the capacity, so a span that crosses the end of the range is handled as two
 * pieces. EnsureCommitted extends the committed end ahead of the writer. EraseBegin and EraseEnd
 * shrink both spans from their own side, decommitting through DecommitOutside, which spares
 * granules that still hold needed bytes.
 */
#include "packed_data_collection/FixedByteDeque.h"

#include "zelkor_base/Assert.h"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <utility>

namespace Zelkor::Graph {
namespace {

// Clears the low bits, which works because the granule is a power of two: 0x350000 becomes
// 0x200000, and AlignUp makes it 0x400000. The address itself is rounded, not its distance from
// the start of the ring, so a result can fall outside the allocation and has to be clamped or
// compared.
std::byte* AlignDown(std::byte* p)
{
    return reinterpret_cast<std::byte*>(reinterpret_cast<std::uintptr_t>(p) & ~(FixedByteDeque::kGranule - 1));
}

std::byte* AlignUp(std::byte* p) { return AlignDown(p + (FixedByteDeque::kGranule - 1)); }

}  // namespace

FixedByteDeque::FixedByteDeque(std::uint64_t capacity, std::shared_ptr<VirtualMemory> memory)
    : mMemory(std::move(memory)), mCapacity(capacity)
{
    ZELKOR_ASSERT(capacity > 0);
    std::byte* address = nullptr;
    if (const int error = mMemory->Reserve(capacity, address))
        throw std::runtime_error(VirtualAllocFailedText(error));
    // Reached only with a reserved range. A throw above also skips the destructor, so nothing that
    // was never reserved gets released.
    mAllocation = address;
    mAllocationEnd = address + capacity;
}

FixedByteDeque::~FixedByteDeque()
{
    if (const int error = mMemory->Release(mAllocation, mCapacity))
        ::Zelkor::AssertionFailed("VirtualFree( mAllocation, 0, MEM_RELEASE )", __PRETTY_FUNCTION__, __FILE__, __LINE__,
                                  "VirtualFree failed: " + SystemErrorText(error));
}

// `from` must be the address of the committed end. The offset moves only after success, so if the
// second piece of a wrapping commit is refused, the first stays counted and a later call continues
// from there.
void FixedByteDeque::Commit(std::byte* from, std::byte* to)
{
    if (const int error = mMemory->Commit(from, static_cast<std::size_t>(to - from)))
        throw std::runtime_error(VirtualAllocFailedText(error));
    mCommittedEndOffset += static_cast<std::uint64_t>(to - from);
}

void FixedByteDeque::EnsureCommitted(std::uint64_t size)
{
    if (mEndOffset - mBeginOffset + size > mCapacity)
        throw std::runtime_error("Deque ran out of virtual address space");
    if (mCommittedEndOffset - mEndOffset >= size)
        return;

    // Counted from the committed end, so up to `size` bytes more than needed may be committed.
    std::byte* start = AddressOf(mCommittedEndOffset);
    std::byte* target = start + size;
    // The request crosses the end of the range. With a capacity of 5 MiB on a granule boundary,
    // both end offsets at 4 MiB and a size of 2 MiB, this commits [4, 5), then target becomes 1
    // MiB and is rounded up, so [0, 2) follows and the committed end is 7 MiB.
    if (target > mAllocationEnd)
    {
        Commit(start, mAllocationEnd);
        target -= mCapacity;
        start = mAllocation;
        std::byte* committed_pivot = target;
        ZELKOR_ASSERT(committed_pivot >= mAllocation && committed_pivot < mAllocationEnd);
    }
    // Rounding can pass the end of the range when that end is not on a granule boundary.
    target = std::min(AlignUp(target), mAllocationEnd);
    Commit(start, target);
}

void FixedByteDeque::EraseBegin(std::uint64_t n)
{
    if (n == 0)
        return;
    const std::uint64_t new_start_offset = mBeginOffset + n;
    ZELKOR_ASSERT(new_start_offset <= mEndOffset, "Cannot erase more bytes from collection than exist");

    // Live and committed-ahead bytes from the new front to the committed end stay.
    const std::uint64_t keepBegin = new_start_offset;
    const std::uint64_t keepEnd = std::max(mCommittedEndOffset, mEndOffset);
    std::byte* p = AddressOf(new_start_offset);
    std::byte* c = AddressOf(mCommittedBeginOffset);
    // The committed begin lies at a higher address than the new front, so the span to release
    // wraps. With an aligned 8 MiB ring, committed begin 6 MiB and new front 11 MiB, this releases
    // [6, 8); the step below then releases [0, 2) and the committed begin becomes 10 MiB.
    if (c > p)
    {
        DecommitOutside(c, mAllocationEnd, keepBegin, keepEnd);
        mCommittedBeginOffset += static_cast<std::uint64_t>(mAllocationEnd - c);
        c = mAllocation;
    }
    // Rounded down because the granule the new front falls in may still hold live bytes; the
    // committed begin can therefore trail the front.
    std::byte* boundary = AlignDown(p);
    if (boundary > c)
    {
        DecommitOutside(c, boundary, keepBegin, keepEnd);
        mCommittedBeginOffset += static_cast<std::uint64_t>(boundary - c);
    }
    mBeginOffset = new_start_offset;
}

void FixedByteDeque::EraseEnd(std::uint64_t count)
{
    if (count == 0)
        return;
    ZELKOR_ASSERT(Size() >= count, "Cannot erase more bytes from collection than exist");

    const std::uint64_t newEnd = mEndOffset - count;
    std::byte* q = AddressOf(newEnd);
    const std::uint64_t w = mCommittedEndOffset % mCapacity;
    std::byte* p = mAllocation + w;
    // The committed end has wrapped past the new end. In an aligned 8 MiB ring with committed end
    // 10 MiB and new end 5 MiB, [0, 2) goes first and the committed end drops to 8 MiB; the step
    // below then releases [6, 8) and leaves it at 6 MiB.
    if (p < q)
    {
        // Zero means the committed span stops exactly at the end of the range: there is no wrapped
        // piece, but `p` must still move to that end.
        if (w > 0)
            DecommitOutside(mAllocation, p, mBeginOffset, newEnd);
        mCommittedEndOffset -= w;
        p = mAllocationEnd;
    }
    std::byte* r = AlignUp(q);
    if (r < p)
    {
        DecommitOutside(r, p, mBeginOffset, newEnd);
        mCommittedEndOffset -= static_cast<std::uint64_t>(p - r);
    }
    mEndOffset = newEnd;
}

void FixedByteDeque::DecommitOutside(std::byte* from, std::byte* to, std::uint64_t keepBegin, std::uint64_t keepEnd)
{
    // With a capacity that is not a multiple of the granule, the committed span can come
    // round the ring onto itself; the granules that hold bytes still in use are kept.
    struct Range
    {
        std::byte* begin;
        std::byte* end;
    };
    std::array<Range, 2> keep{};
    std::size_t keepCount = 0;
    if (keepEnd > keepBegin)
    {
        // A kept span as long as the ring touches every address, so nothing can go.
        if (keepEnd - keepBegin >= mCapacity)
            return;
        std::byte* a = AddressOf(keepBegin);
        std::byte* b = a + (keepEnd - keepBegin);
        if (b <= mAllocationEnd)
            keep[keepCount++] = {a, b};
        else
        {
            keep[keepCount++] = {a, mAllocationEnd};
            keep[keepCount++] = {mAllocation, b - mCapacity};
        }
    }
    // Widened to whole granules, so one needed byte keeps its entire granule, and clamped to the
    // allocation.
    for (std::size_t i = 0; i < keepCount; ++i)
        keep[i] = {std::max(AlignDown(keep[i].begin), mAllocation), std::min(AlignUp(keep[i].end), mAllocationEnd)};
    // The walk below only moves upwards, so the kept ranges must be in address order; a wrapped
    // span was stored with its higher piece first.
    if (keepCount == 2 && keep[1].begin < keep[0].begin)
        std::swap(keep[0], keep[1]);

    std::byte* cursor = from;
    // Decommits the gap before each kept range and jumps over the range; the extra last pass takes
    // what follows the final one. For [0, 8) MiB with [2, 4) kept, that is [0, 2) and then [4, 8).
    for (std::size_t i = 0; i <= keepCount && cursor < to; ++i)
    {
        std::byte* pieceEnd = i < keepCount ? std::min(keep[i].begin, to) : to;
        if (pieceEnd > cursor)
            (void)mMemory->Decommit(cursor, static_cast<std::size_t>(pieceEnd - cursor));  // results are ignored
        if (i < keepCount)
            cursor = std::max(cursor, keep[i].end);
    }
}

}  // namespace Zelkor::Graph
