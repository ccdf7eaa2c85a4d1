#include "analyzer_node/MappedPageMemory.h"

#include <array>
#include <mutex>
#include <type_traits>

namespace Zelkor::Graph::Detail {
namespace {

constexpr std::size_t kTableBytes = 65536 * sizeof(void*);
// Enough for a few stores' worth of tables; only their written pages stay resident.
constexpr std::size_t kPooledTables = 1024;

// Trivially destructible, so a store destroyed during the process's exit still finds it.
struct TablePool
{
    std::mutex mMutex;
    std::array<void*, kPooledTables> mTables{};
    std::size_t mCount = 0;
};
static_assert(std::is_trivially_destructible_v<std::array<void*, kPooledTables>>);

TablePool& Pool()
{
    static TablePool pool;
    return pool;
}

}  // namespace

void PrefaultPage(const void* page, std::size_t bytes) noexcept
{
#ifndef MADV_POPULATE_WRITE
    constexpr int MADV_POPULATE_WRITE = 23;  // Linux 5.14; older systems refuse it harmlessly
#endif
    // Best effort: where it is refused the appends fault the pages in as before.
    ::madvise(const_cast<void*>(page), bytes, MADV_POPULATE_WRITE);
}

void* AllocateMappedTable()
{
    {
        TablePool& pool = Pool();
        std::lock_guard lock(pool.mMutex);
        if (pool.mCount > 0)
            return pool.mTables[--pool.mCount];
    }
    void* table = ::mmap(nullptr, kTableBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (table == MAP_FAILED)
        throw std::bad_alloc();
    return table;
}

void FreeMappedTable(void* table) noexcept
{
    // The collection nulls every slot it wrote before it frees a table, so a table comes
    // back all null. It is not read to check: that would make its untouched memory
    // resident, 512 KiB per table.
    {
        TablePool& pool = Pool();
        std::lock_guard lock(pool.mMutex);
        if (pool.mCount < kPooledTables)
        {
            pool.mTables[pool.mCount++] = table;
            return;
        }
    }
    ::munmap(table, kTableBytes);
}

}  // namespace Zelkor::Graph::Detail
