#pragma once
// Where the paged store gets its tables and pages: the general heap. Tables are
// zero-filled by calloc, which for 512 KiB asks the system for fresh zero pages instead
// of writing them, so an unused table costs address space, not memory.
//
// The store takes this as a template parameter so tests can count allocations.

#include <cstddef>
#include <cstdlib>
#include <new>

namespace Zelkor::Graph::Detail {

struct HeapPageMemory
{
    static void* AllocateTable(std::size_t bytes)
    {
        void* table = std::calloc(1, bytes);
        if (!table)
            throw std::bad_alloc();
        return table;
    }
    static void FreeTable(void* table) noexcept { std::free(table); }

    static void* AllocatePage(std::size_t bytes, std::size_t alignment)
    {
        void* page = alignment <= alignof(std::max_align_t) ? std::malloc(bytes) : std::aligned_alloc(alignment, bytes);
        if (!page)
            throw std::bad_alloc();
        return page;
    }
    static void FreePage(void* page) noexcept { std::free(page); }
};

}  // namespace Zelkor::Graph::Detail
