#pragma once
// Heap page memory that counts tables and pages, for tests of the paged store. Counters
// are process-wide; tests reset them first and run one store at a time.

#include "analog_data/PageMemory.h"

#include <atomic>

namespace Zelkor::Testing {

struct PageCounts
{
    int64_t tablesMade = 0;
    int64_t tablesFreed = 0;
    int64_t pagesMade = 0;
    int64_t pagesFreed = 0;
    bool operator==(const PageCounts&) const = default;
};

struct CountingPageMemory
{
    static inline std::atomic<int64_t> sTablesMade{0};
    static inline std::atomic<int64_t> sTablesFreed{0};
    static inline std::atomic<int64_t> sPagesMade{0};
    static inline std::atomic<int64_t> sPagesFreed{0};

    static void Reset() { sTablesMade = sTablesFreed = sPagesMade = sPagesFreed = 0; }
    static PageCounts Counts() { return {sTablesMade, sTablesFreed, sPagesMade, sPagesFreed}; }

    static void* AllocateTable(std::size_t bytes)
    {
        ++sTablesMade;
        return Graph::Detail::HeapPageMemory::AllocateTable(bytes);
    }
    static void FreeTable(void* table) noexcept
    {
        ++sTablesFreed;
        Graph::Detail::HeapPageMemory::FreeTable(table);
    }
    static void* AllocatePage(std::size_t bytes, std::size_t alignment)
    {
        ++sPagesMade;
        return Graph::Detail::HeapPageMemory::AllocatePage(bytes, alignment);
    }
    static void FreePage(void* page) noexcept
    {
        ++sPagesFreed;
        Graph::Detail::HeapPageMemory::FreePage(page);
    }
};

}  // namespace Zelkor::Testing
