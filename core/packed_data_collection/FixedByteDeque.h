#pragma once
// A ring of bytes in one reserved address range of fixed capacity. Bytes are appended at
// the back and erased at either end; pages are committed ahead of the back in steps that
// end on 2 MiB address boundaries and whole 2 MiB granules are decommitted behind the
// front and beyond the back. Offsets are absolute (they count bytes since construction);
// offset o lives at Data() + o % Capacity().
//
// Appending is the owner's job: EnsureCommitted(n), write at AddressOf(EndOffset()), then
// Advance(n). Not thread safe; the owner serialises changes.

#include "packed_data_collection/VirtualMemory.h"

#include <cstdint>
#include <memory>

namespace Zelkor::Graph {

class FixedByteDeque
{
public:
    static constexpr std::uint64_t kGranule = 0x200000;

    // Reserves `capacity` bytes (more than 0) without committing; throws
    // std::runtime_error "VirtualAlloc failed: ..." when refused.
    explicit FixedByteDeque(std::uint64_t capacity, std::shared_ptr<VirtualMemory> memory = VirtualMemory::Default());
    // Releases the whole range; a refused release is fatal.
    ~FixedByteDeque();
    FixedByteDeque(const FixedByteDeque&) = delete;
    FixedByteDeque& operator=(const FixedByteDeque&) = delete;

    std::uint64_t Size() const { return mEndOffset - mBeginOffset; }
    std::uint64_t Capacity() const { return mCapacity; }
    std::byte* Data() const { return mAllocation; }
    std::byte* AddressOf(std::uint64_t offset) const { return mAllocation + offset % mCapacity; }

    std::uint64_t BeginOffset() const { return mBeginOffset; }
    std::uint64_t EndOffset() const { return mEndOffset; }
    std::uint64_t CommittedBeginOffset() const { return mCommittedBeginOffset; }
    std::uint64_t CommittedEndOffset() const { return mCommittedEndOffset; }
    // What the collections report as this deque's memory use.
    std::uint64_t CommittedBytes() const { return mCommittedEndOffset - mCommittedBeginOffset; }

    // Makes at least n bytes behind the end writable. Throws std::runtime_error "Deque ran
    // out of virtual address space" when more than the capacity would be live, or
    // "VirtualAlloc failed: ..." when the system refuses; nothing live changes either way.
    void EnsureCommitted(std::uint64_t n);
    // Counts n written bytes into the deque; EnsureCommitted(n) must have made room.
    void Advance(std::uint64_t n) { mEndOffset += n; }
    // Drops n bytes at the front (fatal when fewer are held) and decommits whole granules behind it.
    void EraseBegin(std::uint64_t n);
    // Drops n bytes at the back (fatal when fewer are held) and decommits whole granules beyond it.
    void EraseEnd(std::uint64_t n);

private:
    // Decommits [from, to) except the granules that hold absolute offsets [keepBegin, keepEnd).
    void DecommitOutside(std::byte* from, std::byte* to, std::uint64_t keepBegin, std::uint64_t keepEnd);
    void Commit(std::byte* from, std::byte* to);

    std::shared_ptr<VirtualMemory> mMemory;
    std::byte* mAllocation = nullptr;
    std::byte* mAllocationEnd = nullptr;
    std::uint64_t mCapacity = 0;
    std::uint64_t mBeginOffset = 0;
    std::uint64_t mEndOffset = 0;
    std::uint64_t mCommittedBeginOffset = 0;
    std::uint64_t mCommittedEndOffset = 0;
};

}  // namespace Zelkor::Graph
