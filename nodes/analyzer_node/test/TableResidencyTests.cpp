// A collection and the table pool read only the table slots a collection wrote: reading
// the rest of a 512 KiB table makes it resident (where the system has no shared zero page)
// and a store's 198 tables read whole are 100 MiB. Residency is what mincore reports,
// which counts a read page as resident on every system.

#include "analog_data/DataCollectionInternals.h"
#include "analyzer_node/MappedPageMemory.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace Zelkor::Testing {

using namespace Graph;

namespace {

constexpr std::size_t kTableBytes = 65536 * sizeof(void*);

std::size_t ResidentPagesOf(void* table)
{
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> residency(kTableBytes / page);
    if (::mincore(table, kTableBytes, residency.data()) != 0)
        return kTableBytes / page;
    return static_cast<std::size_t>(
        std::count_if(residency.begin(), residency.end(), [](unsigned char bits) { return (bits & 1) != 0; }));
}

// Fresh mapped tables; each freed table's resident pages are noted before it is unmapped.
struct ResidencyNotingMemory
{
    static inline std::vector<std::size_t> sResidentPages;

    static void* AllocateTable(std::size_t bytes)
    {
        void* table = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (table == MAP_FAILED)
            throw std::bad_alloc();
        return table;
    }
    static void FreeTable(void* table) noexcept
    {
        sResidentPages.push_back(ResidentPagesOf(table));
        ::munmap(table, kTableBytes);
    }
    static void* AllocatePage(std::size_t bytes, std::size_t alignment)
    {
        return Graph::Detail::MappedPageMemory<65536 * sizeof(std::uint64_t)>::AllocatePage(bytes, alignment);
    }
    static void FreePage(void* page) noexcept
    {
        Graph::Detail::MappedPageMemory<65536 * sizeof(std::uint64_t)>::FreePage(page);
    }
};

class NotedCollection : public Graph::Detail::DataCollectionInternals<std::uint64_t, ResidencyNotingMemory>
{
public:
    NotedCollection() : DataCollectionInternals(Configuration{}) {}
    void Append(std::uint64_t value)
    {
        std::lock_guard lock(mReadersLock);
        PushBackInternal(value);
    }
};

TEST(TableResidency, ACollectionReadsOnlyTheTableSlotsItWrote)
{
    // One leaf, and two (their slots share the tables' first pages).
    for (const std::uint64_t count : {std::uint64_t{3}, std::uint64_t{65536 + 3}})
    {
        ResidencyNotingMemory::sResidentPages.clear();
        {
            auto collection = std::make_shared<NotedCollection>();
            for (std::uint64_t i = 0; i < count; ++i)
                collection->Append(i);
        }
        ASSERT_EQ(ResidencyNotingMemory::sResidentPages.size(), 3u) << count;
        for (const std::size_t pages : ResidencyNotingMemory::sResidentPages)
            EXPECT_LE(pages, 1u) << count;
    }
}

TEST(TableResidency, ThePoolDoesNotReadAFreedTable)
{
    void* table = Graph::Detail::AllocateMappedTable();
    Graph::Detail::FreeMappedTable(table);
    void* again = Graph::Detail::AllocateMappedTable();
    EXPECT_LE(ResidentPagesOf(again), 1u);
    Graph::Detail::FreeMappedTable(again);
}

}  // namespace
}  // namespace Zelkor::Testing
