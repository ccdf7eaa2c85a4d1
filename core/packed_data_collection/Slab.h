#pragma once
// A slab is one large block of committed read/write memory. A Slab::Manager is a pool of
// equal-size slabs shared by all arenas of one collection: it hands slabs out, takes
// them back, and keeps returned slabs (last returned, first reused) with their contents
// discarded and their pages given back until they are needed again.
//
// Thread safety: a Slab is a plain move-only value; a Manager may be used from several
// threads (one mutex guards its count and pool; system calls happen outside it).

#include "packed_data_collection/VirtualMemory.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace Zelkor::Graph {

class Slab
{
public:
    class Manager;

    // An empty slab: no memory, size 0.
    Slab() = default;
    // Reserves and commits `size` bytes; throws std::runtime_error "VirtualAlloc failed: ..." when refused.
    explicit Slab(std::uint64_t size, std::shared_ptr<VirtualMemory> memory = VirtualMemory::Default());
    Slab(Slab&& other) noexcept;
    Slab& operator=(Slab&& other) noexcept;
    Slab(const Slab&) = delete;
    Slab& operator=(const Slab&) = delete;
    // Gives the block back to the system; a refused release is fatal.
    ~Slab();

    std::uint64_t Size() const { return mSize; }
    std::byte* Data() const { return mAllocation; }
    bool IsSuspended() const { return mSuspended; }

    // Discards the contents and gives their pages back (the block stays mapped). Throws
    // "slab allocation already suspended" when suspended, or "VirtualAlloc failed: ..." when
    // the system refuses.
    void Suspend();
    // Makes the slab usable again; its contents are undefined. Throws "slab allocation is
    // not suspended" when it is not suspended.
    void Resume();

private:
    void ReleaseNow() noexcept;

    std::byte* mAllocation = nullptr;
    std::uint64_t mSize = 0;
    bool mSuspended = false;
    std::shared_ptr<VirtualMemory> mMemory;
};

class Slab::Manager
{
public:
    // Pooled slabs of at least this size are asked to be backed by huge pages when used again
    // (VirtualMemory::AdviseHugePages): they hold enough whole 2 MiB pages to save most of the
    // faults of a refill. Smaller ones keep small pages.
    static constexpr std::uint64_t kHugePagesFromBytes = std::uint64_t{16} << 20;

    explicit Manager(std::uint64_t slabSize, std::shared_ptr<VirtualMemory> memory = VirtualMemory::Default());
    // Releases every pooled slab.
    ~Manager();
    Manager(const Manager&) = delete;
    Manager& operator=(const Manager&) = delete;

    // A resumed slab from the pool (the most recently returned first), else a new one.
    // On failure the exception passes on and the allocated-byte count is unchanged.
    Slab Allocate();
    // Takes a slab back into the pool. A slab of another size is fatal. When suspending it
    // fails, the slab is released instead and the exception passes on.
    void Return(Slab slab);

    // Bytes of slabs handed out and not yet returned.
    std::uint64_t AllocatedBytes() const;
    std::uint64_t SlabSize() const { return mSlabSize; }
    std::size_t PooledSlabCount() const;
    const std::shared_ptr<VirtualMemory>& Memory() const { return mMemory; }

private:
    const std::uint64_t mSlabSize;
    const std::shared_ptr<VirtualMemory> mMemory;
    mutable std::mutex mMutex;
    std::uint64_t mAllocatedBytes = 0;
    std::vector<Slab> mFreeSlabs;
};

}  // namespace Zelkor::Graph
