#pragma once
// What every collection on a PackedTimeMap does alike with its memory: where its blocks'
// data lies, how the map's release hooks free it, and what its memory listeners are told.
//
// A collection keeps each block's variable-size data (run bytes and seek tables, samples
// and statistics pyramids) in DequeArenas on the map's slab pool, appended in entry order
// like the map's header copies. So its release hooks free those arenas the way the map
// frees its header arena, relative to one block: on a front release the first block that
// stays (its slab and the newer ones stay), on a back release the first block that goes
// (its slab stays, closed; the newer ones go). With no such block every slab goes.
//
// A block without data in an arena holds the arena's position at its append, as a
// zero-length block. That position is null only when the arena held no slab then: no
// slab is older than the block and every slab is newer, so a front release frees nothing
// there and a back release frees all of it.
//
// Memory use: the committed bytes of the map's two index rings, plus the slabs of its
// header arena and of every data arena. Listeners are told it after every writer and
// after every release hook, in registration order. The hooks run with both of the map's
// locks held, so listeners must not call back into the collection.

#include "packed_data_collection/DequeArena.h"
#include "packed_data_collection/PackedTimeMap.h"

#include "zelkor_base/CallbackProvider.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace Zelkor::Graph {

// Listeners of a collection's memory use, in bytes.
using MemoryCallback = void(std::uint64_t);
using MemoryCallbacks = Detail::CallbackProviderImplementation<MemoryCallback>;

// In each arena, frees the slabs before the one holding that arena's start (a null start
// frees nothing there). `starts` has one entry per arena, in the same order.
void FreeArenasBefore(std::span<DequeArena* const> arenas, std::span<const void* const> starts);
// In each arena, frees the slabs after the one holding that arena's start and closes it
// (a null start frees every slab there).
void FreeArenasAfter(std::span<DequeArena* const> arenas, std::span<const void* const> starts);
void FreeAllArenas(std::span<DequeArena* const> arenas);
std::uint64_t ArenaBytes(std::span<const DequeArena* const> arenas);
// Tells the listeners; for destructors: a listener's exception is logged, not passed on.
void ReportMemoryUseNoThrow(MemoryCallbacks& listeners, std::uint64_t bytes) noexcept;

// The memory use of a collection with these data arenas.
template <class K, class V>
std::uint64_t CollectionMemoryUse(const PackedTimeMap<K, V>& map, std::span<const DequeArena* const> arenas)
{
    return map.CommittedIndexBytes() + map.HeaderArenaBytes() + ArenaBytes(arenas);
}

// A view of one collection's memory: its map, its N data arenas and its listeners. It
// holds only pointers; the collection makes one where it needs it.
template <class K, class V, std::size_t N>
class CollectionMemory
{
public:
    using Arenas = std::array<DequeArena*, N>;
    // Where a block's data starts in each arena, in the order of the arenas.
    using Starts = std::array<const void*, N>;
    using StartsOf = Starts (*)(const V&);

    CollectionMemory(const PackedTimeMap<K, V>& map, Arenas arenas, StartsOf startsOf, MemoryCallbacks& listeners)
        : mMap(&map), mArenas(arenas), mStartsOf(startsOf), mListeners(&listeners)
    {
    }

    std::uint64_t Use() const { return CollectionMemoryUse(*mMap, mArenas); }
    void Report() const { mListeners->Invoke(Use()); }
    void ReportNoThrow() const noexcept { ReportMemoryUseNoThrow(*mListeners, Use()); }

    // The front release hook: frees the data before `firstKept` (every slab when null), then reports.
    void ReleaseBefore(const V* firstKept) const
    {
        if (firstKept != nullptr)
            FreeArenasBefore(mArenas, mStartsOf(*firstKept));
        else
            FreeAllArenas(mArenas);
        Report();
    }
    // The back release hook: frees the data after `firstReleased`'s slabs (every slab when null), then reports.
    void ReleaseAfter(const V* firstReleased) const
    {
        if (firstReleased != nullptr)
            FreeArenasAfter(mArenas, mStartsOf(*firstReleased));
        else
            FreeAllArenas(mArenas);
        Report();
    }

private:
    const PackedTimeMap<K, V>* mMap;
    Arenas mArenas;
    StartsOf mStartsOf;
    MemoryCallbacks* mListeners;
};

}  // namespace Zelkor::Graph
