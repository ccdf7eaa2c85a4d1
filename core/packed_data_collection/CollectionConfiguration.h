#pragma once
// The configuration every collection on a PackedTimeMap takes: the one slab pool that
// all its arenas draw from (its map's header copies and its blocks' data). The default
// configuration makes a new pool of slabs of the collection's own default size.

#include "packed_data_collection/Slab.h"

#include "zelkor_base/Assert.h"

#include <cstdint>
#include <memory>
#include <utility>

namespace Zelkor::Graph {

template <std::uint64_t DefaultSlabSize>
struct CollectionConfiguration
{
    static constexpr std::uint64_t kDefaultSlabSize = DefaultSlabSize;

    CollectionConfiguration() : mAllocator(std::make_shared<Slab::Manager>(kDefaultSlabSize)) {}
    explicit CollectionConfiguration(std::shared_ptr<Slab::Manager> allocator) : mAllocator(std::move(allocator)) {}

    std::shared_ptr<Slab::Manager> mAllocator;
};

// The configuration's pool; a configuration without one is the caller's fault (fatal).
template <class Configuration>
std::shared_ptr<Slab::Manager> CheckedAllocator(const Configuration& configuration)
{
    ZELKOR_ASSERT(configuration.mAllocator != nullptr);
    return configuration.mAllocator;
}

}  // namespace Zelkor::Graph
