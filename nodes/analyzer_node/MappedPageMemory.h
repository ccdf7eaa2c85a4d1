#pragma once
// Where the result collections get their tables and pages: anonymous mappings straight
// from the system, never the general heap. A results store makes 66 collections at once,
// each with three 512 KiB tables and a first leaf of up to 13 MiB; from the heap, once
// malloc has raised its mapping threshold, calloc would clear every table by hand and a
// store would touch ~100 MiB before holding anything. A fresh mapping reads as zeros and
// costs memory only for the pages that are written.

#include <sys/mman.h>

#include <cstddef>
#include <new>

namespace Zelkor::Graph::Detail {

// PageBytes: the fixed size of one leaf of the collection's element type.
template <std::size_t PageBytes>
struct MappedPageMemory
{
    static constexpr std::size_t kTableBytes = 65536 * sizeof(void*);

    static void* AllocateTable(std::size_t bytes) { return Map(bytes); }
    static void FreeTable(void* table) noexcept { ::munmap(table, kTableBytes); }

    static void* AllocatePage(std::size_t bytes, std::size_t /*alignment: mappings are page-aligned*/)
    {
        return Map(bytes);
    }
    static void FreePage(void* page) noexcept { ::munmap(page, PageBytes); }

private:
    static void* Map(std::size_t bytes)
    {
        void* address = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (address == MAP_FAILED)
            throw std::bad_alloc();
        return address;
    }
};

}  // namespace Zelkor::Graph::Detail
