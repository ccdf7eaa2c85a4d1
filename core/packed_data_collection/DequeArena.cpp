/*
 * Holds slabs in a list, oldest first, and carves blocks from the newest by moving a free pointer
 * towards its end. A partial release looks up the slab that holds the given pointer and returns
 * the slabs on one side of it; at the front it may also give back pages inside that slab. After a
 * back release both free pointers are null, so no room is left and the next non-empty allocation
 * opens a new slab.
 */
#include "packed_data_collection/DequeArena.h"

#include "packed_data_collection/Poison.h"

#include "zelkor_base/Assert.h"
#include "zelkor_base/Logging.h"

#include <fmt/format.h>

#include <stdexcept>
#include <utility>

namespace Zelkor::Graph {

DequeArena::DequeArena(std::shared_ptr<Slab::Manager> allocator) : mAllocator(std::move(allocator))
{
    ZELKOR_ASSERT(mAllocator != nullptr);
}

DequeArena::~DequeArena() { FreeAll(); }

std::byte* DequeArena::AllocateContiguousExtend(std::uint64_t size)
{
    // Checked before a slab is taken, so an oversized request leaves the arena as it was.
    if (size > mAllocator->SlabSize())
        throw std::invalid_argument(fmt::format("DequeArena: Cannot provide contiguous block of this size with given "
                                                "allocator, requested_size={}, slab_size={}",
                                                size, mAllocator->SlabSize()));
    Slab slab = mAllocator->Allocate();
    std::byte* base = slab.Data();
    const std::uint64_t slabSize = slab.Size();
    try
    {
        mSlabs.push_back(std::move(slab));
    }
    catch (...)
    {
        // The list allocates its node before it moves the slab in, so when that allocation fails
        // `slab` still owns the memory and can be returned.
        ReturnSlab(std::move(slab));
        throw;
    }
    // Set only once the list owns the slab; a throw above leaves the previous open slab in use.
    mFreeStartPointer = base;
    mFreeEndPointer = base + slabSize;
    ZELKOR_ASSERT_AS(mFreeEndPointer - mFreeStartPointer >= static_cast<std::ptrdiff_t>(size),
                     "mFreeEndPointer - mFreeStartPointer >= size");
    std::byte* block = mFreeStartPointer;
    mFreeStartPointer += size;
    return block;
}

// `blockEnd` serves only to check that the caller's block is the newest one; growing it is just a
// move of the free pointer. A size of 0 passes for any block and moves nothing.
void DequeArena::Extend(const std::byte* blockEnd, std::uint64_t size)
{
    ZELKOR_ASSERT(CanExtend(blockEnd, size));
    mFreeStartPointer += size;
}

std::list<Slab>::iterator DequeArena::FindContainingSlab(const void* pointer)
{
    const auto* p = static_cast<const std::byte*>(pointer);
    auto containing_slab = mSlabs.begin();
    for (; containing_slab != mSlabs.end(); ++containing_slab)
    {
        // The upper bound is inclusive because a block that fills its slab ends one past the last
        // byte. A pointer in none of the held slabs fails the assertion below.
        if (p >= containing_slab->Data() && p <= containing_slab->Data() + containing_slab->Size())
            break;
    }
    ZELKOR_ASSERT(containing_slab != mSlabs.end());
    return containing_slab;
}

void DequeArena::FreeBefore(const void* pointer)
{
    const auto containing = FindContainingSlab(pointer);
    // The mark refers to the oldest slab, which is about to leave; kept, it would make the range
    // below start in memory the arena no longer holds.
    if (mSlabs.begin() != containing)
        mFrontGivenBackEnd = nullptr;
    while (mSlabs.begin() != containing)
    {
        ReturnSlab(std::move(mSlabs.front()));
        mSlabs.pop_front();
    }
    // The const is the callers' view: the bytes before the pointer are released.
    std::byte* const end = const_cast<std::byte*>(static_cast<const std::byte*>(pointer));
    // Measured from the last give-back, so small releases add up. In a large enough slab, a
    // release up to 600 KiB does nothing, one up to 1.5 MiB gives back all 1.5 MiB, and one up to
    // 2 MiB waits, as only 0.5 MiB has been added since.
    std::byte* const begin = mFrontGivenBackEnd != nullptr ? mFrontGivenBackEnd : containing->Data();
    // Gathered into larger pieces: each give-back costs the whole process a flush of its
    // address translations, and an owner that releases a little after every write would pay
    // it many times a second.
    if (end - begin >= static_cast<std::ptrdiff_t>(kMinGiveBackBytes))
    {
        GiveBackPages(begin, end);
        // Moves on even when the system refused the range, so a refusal is not retried.
        mFrontGivenBackEnd = end;
    }
}

void DequeArena::FreeAfter(const void* pointer)
{
    auto next = std::next(FindContainingSlab(pointer));
    while (next != mSlabs.end())
    {
        ReturnSlab(std::move(*next));
        next = mSlabs.erase(next);
    }
    mFreeStartPointer = nullptr;
    mFreeEndPointer = nullptr;
}

void DequeArena::FreeAll()
{
    mFrontGivenBackEnd = nullptr;
    while (!mSlabs.empty())
    {
        ReturnSlab(std::move(mSlabs.front()));
        mSlabs.pop_front();
    }
    mFreeStartPointer = nullptr;
    mFreeEndPointer = nullptr;
}

std::uint64_t DequeArena::AllocatedBytes() const { return mSlabs.size() * mAllocator->SlabSize(); }

// Being noexcept, this ends the process if something other than a std::exception is thrown.
void DequeArena::ReturnSlab(Slab&& slab) noexcept
{
    try
    {
        mAllocator->Return(std::move(slab));
    }
    catch (const std::exception& error)
    {
        // Release paths run in destructors; the slab has gone back to the system instead.
        if (Loggers::graph)
            ZLOG_ERROR(Loggers::graph, "Slab could not be pooled and was released: {}", error.what());
    }
}

void DequeArena::GiveBackPages(std::byte* begin, std::byte* end) noexcept
{
    // The whole range is released, also the ends that share a page with kept bytes.
    ZELKOR_POISON(begin, end - begin);
    if (const int error = mAllocator->Memory()->Reset(begin, static_cast<std::size_t>(end - begin)))
        if (Loggers::graph)
            ZLOG_ERROR(Loggers::graph, "Released slab pages could not be given back: {}", SystemErrorText(error));
}

}  // namespace Zelkor::Graph
