#pragma once
// A bump allocator over slabs of one Slab::Manager that grows at the back and gives
// memory back when data at its front or back is released, like a deque: whole slabs to the
// pool and, at the front, the pages of the slab the release cuts through that lie wholly
// before the first kept byte to the system (at once: they read back as zeros, the slab stays
// whole). Blocks are packed back to back with no header and no alignment gaps; the
// arena keeps no record of them, so only its owner knows what was handed out.
//
// Not thread safe: the owner serialises every call (the packed collections hold their
// allocations lock). Giving slabs back never throws: a slab that cannot be pooled is
// released to the system and the failure is logged.

#include "packed_data_collection/Slab.h"

#include <cstdint>
#include <list>
#include <memory>

namespace Zelkor::Graph {

class DequeArena
{
public:
    // A front release gives pages back once this much lies released before the first kept
    // byte; less stays resident until more follows or the slab goes back whole. Each give-back
    // flushes the address translations of every core the process runs on: a recording that
    // releases as fast as it stores (one that cannot complete) spent half its storing time
    // there on a busy host at 64 KiB, and its stream backed up by hundreds of megabytes.
    static constexpr std::uint64_t kMinGiveBackBytes = 1024 * 1024;

    explicit DequeArena(std::shared_ptr<Slab::Manager> allocator);
    // Returns every slab, oldest first.
    ~DequeArena();
    DequeArena(const DequeArena&) = delete;
    DequeArena& operator=(const DequeArena&) = delete;

    // `size` contiguous bytes: from the open slab when they fit, else from a new slab.
    std::byte* Allocate(std::uint64_t size)
    {
        if (static_cast<std::uint64_t>(mFreeEndPointer - mFreeStartPointer) >= size)
        {
            std::byte* block = mFreeStartPointer;
            mFreeStartPointer += size;
            return block;
        }
        return AllocateContiguousExtend(size);
    }
    // Opens a new slab and carves the block from its start; what was left in the previous
    // slab is never used. A request above the slab size throws std::invalid_argument.
    std::byte* AllocateContiguousExtend(std::uint64_t size);

    // Whether the block that ends at `blockEnd` can grow by `size` bytes where it is: only the
    // newest block of the open slab can, and only into the room left behind it.
    bool CanExtend(const std::byte* blockEnd, std::uint64_t size) const
    {
        return size == 0 || (blockEnd == mFreeStartPointer && mFreeStartPointer != nullptr &&
                             static_cast<std::uint64_t>(mFreeEndPointer - mFreeStartPointer) >= size);
    }
    // Grows that block; CanExtend must hold (fatal otherwise).
    void Extend(const std::byte* blockEnd, std::uint64_t size);

    // Returns every slab older than the one that holds `pointer` (its end counts as inside)
    // and gives back that slab's pages wholly before `pointer`: everything there is released,
    // and the arena never hands out memory below its newest block.
    void FreeBefore(const void* pointer);
    // Returns every slab newer than the one that holds `pointer` and closes the open slab. The
    // released rest of that slab keeps its pages: a digital reader's copy of the block that was
    // pending when it was taken is not covered by its snapshot and may still read there.
    void FreeAfter(const void* pointer);
    // Returns every slab and closes the open slab.
    void FreeAll();

    // Slabs held times the slab size.
    std::uint64_t AllocatedBytes() const;
    std::size_t SlabCount() const { return mSlabs.size(); }
    const std::shared_ptr<Slab::Manager>& Allocator() const { return mAllocator; }

private:
    std::list<Slab>::iterator FindContainingSlab(const void* pointer);
    void ReturnSlab(Slab&& slab) noexcept;
    // Lets the system take back the pages wholly inside [begin, end) of a held slab. A refusal
    // only leaves memory in use, so it is logged and never thrown.
    void GiveBackPages(std::byte* begin, std::byte* end) noexcept;

    std::shared_ptr<Slab::Manager> mAllocator;
    std::list<Slab> mSlabs;  // oldest first; the newest is the open slab while the free pointers are set
    std::byte* mFreeStartPointer = nullptr;
    std::byte* mFreeEndPointer = nullptr;
    // Where the pages already given back end in the oldest slab (null: none there), so that
    // front releases in small steps give each page back once.
    std::byte* mFrontGivenBackEnd = nullptr;
};

}  // namespace Zelkor::Graph
