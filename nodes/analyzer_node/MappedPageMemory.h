#pragma once
// Where the result collections get their tables and pages: anonymous mappings from the
// system, never the general heap.
//
// A results store makes 66 collections at once, each with three 512 KiB tables and a
// first leaf of up to 13 MiB. From the heap, once malloc has raised its mapping
// threshold, calloc clears every table by hand and a store touches ~100 MiB before it
// holds anything. A fresh mapping reads as zeros and costs memory only for the pages that
// are written. Freed tables (always all null by then) go to a small process-wide pool and
// are handed out again as they are, so the next store neither clears them nor faults
// their written pages in once more. Nothing here or in the collection reads a table's
// slots past those the collection wrote: on a system without a shared zero page a read
// makes the memory resident, and 198 tables read whole are 100 MiB.

#include <sys/mman.h>

#include <cstddef>
#include <new>

namespace Zelkor::Graph::Detail {

// Makes a fresh leaf's memory resident in one call (where the system can), in place of a
// page fault for each 4 KiB the appends reach.
void PrefaultPage(const void* page, std::size_t bytes) noexcept;

// A zero-filled table of 65,536 pointers (from the pool or freshly mapped).
void* AllocateMappedTable();
// Back to the pool (or to the system when the pool is full). The table must be all null:
// the collection nulls each slot it wrote before it frees a table.
void FreeMappedTable(void* table) noexcept;

// PageBytes: the fixed size of one leaf of the collection's element type.
template <std::size_t PageBytes>
struct MappedPageMemory
{
    static void* AllocateTable(std::size_t /*always 65,536 pointers*/) { return AllocateMappedTable(); }
    static void FreeTable(void* table) noexcept { FreeMappedTable(table); }

    static void* AllocatePage(std::size_t bytes, std::size_t /*alignment: mappings are page-aligned*/)
    {
        void* address = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (address == MAP_FAILED)
            throw std::bad_alloc();
        return address;
    }
    static void FreePage(void* page) noexcept { ::munmap(page, PageBytes); }
};

}  // namespace Zelkor::Graph::Detail
