/*
 * Reserves, opens and gives back page ranges, each call returning 0 or the errno of the system
 * call that failed.
 */
#pragma once
// VirtualMemory over mmap, mprotect and madvise.

#include "packed_data_collection/VirtualMemory.h"

namespace Zelkor::Graph {

class LinuxVirtualMemory final : public VirtualMemory
{
public:
    int Reserve(std::size_t size, std::byte*& address) override;
    int Commit(std::byte* address, std::size_t size) override;
    // With 4096-byte pages, 100 bytes at offset 4090 free nothing here, though Commit opens both
    // pages they touch.
    int Decommit(std::byte* address, std::size_t size) override;
    int Reset(std::byte* address, std::size_t size) override;
    int AllocateCommitted(std::size_t size, std::byte*& address) override;
    int Release(std::byte* address, std::size_t size) override;
    int AdviseHugePages(std::byte* address, std::size_t size) override;
};

}  // namespace Zelkor::Graph
