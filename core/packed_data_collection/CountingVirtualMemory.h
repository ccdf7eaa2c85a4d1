#pragma once
// Test double of the virtual-memory layer: does the real work through the Linux layer,
// counts every call per operation, and refuses chosen calls with a chosen error number
// so that the collections' failure paths can be reached. Safe to use from several threads.

#include "packed_data_collection/LinuxVirtualMemory.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <unordered_set>

namespace Zelkor::Graph {

class CountingVirtualMemory final : public VirtualMemory
{
public:
    enum class Operation : std::size_t
    {
        Reserve,
        Commit,
        Decommit,
        Reset,
        AllocateCommitted,
        Release,
        AdviseHugePages,
    };
    static constexpr std::size_t kOperationCount = 7;

    int Reserve(std::size_t size, std::byte*& address) override;
    int Commit(std::byte* address, std::size_t size) override;
    int Decommit(std::byte* address, std::size_t size) override;
    int Reset(std::byte* address, std::size_t size) override;
    int AllocateCommitted(std::size_t size, std::byte*& address) override;
    int Release(std::byte* address, std::size_t size) override;
    int AdviseHugePages(std::byte* address, std::size_t size) override;

    // Calls of the operation so far, refused ones included.
    std::uint64_t Calls(Operation operation) const;
    // Bytes asked for by successful calls of the operation so far.
    std::uint64_t Bytes(Operation operation) const;
    // Refuses the next `count` calls of the operation with `error`, after letting `skip` calls through.
    void FailNext(Operation operation, std::uint32_t count = 1, int error = ENOMEM, std::uint32_t skip = 0);
    // Blocks obtained by AllocateCommitted and not yet released.
    std::int64_t LiveBlocks() const;

private:
    struct Plan
    {
        std::uint32_t skip = 0;
        std::uint32_t failures = 0;
        int error = 0;
    };
    // Counts the call; the error to refuse it with, or 0.
    int Enter(Operation operation);
    void Done(Operation operation, std::byte* address, std::size_t size);

    LinuxVirtualMemory mReal;
    mutable std::mutex mMutex;
    std::array<std::uint64_t, kOperationCount> mCalls{};
    std::array<std::uint64_t, kOperationCount> mBytes{};
    std::array<Plan, kOperationCount> mPlans{};
    std::unordered_set<std::byte*> mLiveBlocks;
};

}  // namespace Zelkor::Graph
