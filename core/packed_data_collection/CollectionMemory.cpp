/*
 * Applies one release or one size query to a whole set of data arenas, and reports memory use
 * where exceptions must not escape. Arenas and starts are matched by index, so both spans must
 * list them in the same order.
 */
#include "packed_data_collection/CollectionMemory.h"

#include "zelkor_base/Assert.h"
#include "zelkor_base/Logging.h"

#include <exception>

namespace Zelkor::Graph {

void FreeArenasBefore(std::span<DequeArena* const> arenas, std::span<const void* const> starts)
{
    // Checks only the count; a wrong order would go unnoticed and free by another arena's
    // position.
    ZELKOR_ASSERT(arenas.size() == starts.size());
    for (std::size_t i = 0; i < arenas.size(); ++i)
        if (starts[i] != nullptr)
            arenas[i]->FreeBefore(starts[i]);
}

void FreeArenasAfter(std::span<DequeArena* const> arenas, std::span<const void* const> starts)
{
    ZELKOR_ASSERT(arenas.size() == starts.size());
    for (std::size_t i = 0; i < arenas.size(); ++i)
    {
        if (starts[i] != nullptr)
            arenas[i]->FreeAfter(starts[i]);
        else
            arenas[i]->FreeAll();
    }
}

void FreeAllArenas(std::span<DequeArena* const> arenas)
{
    for (DequeArena* arena : arenas)
        arena->FreeAll();
}

std::uint64_t ArenaBytes(std::span<const DequeArena* const> arenas)
{
    std::uint64_t bytes = 0;
    for (const DequeArena* arena : arenas)
        bytes += arena->AllocatedBytes();
    return bytes;
}

void ReportMemoryUseNoThrow(MemoryCallbacks& listeners, std::uint64_t bytes) noexcept
{
    try
    {
        listeners.Invoke(bytes);
    }
    catch (const std::exception& error)
    {
        // Without a logger the failure is dropped silently.
        if (Loggers::graph)
            ZLOG_ERROR(Loggers::graph, "Memory listener failed: {}", error.what());
    }
}

}  // namespace Zelkor::Graph
