#pragma once
// What a capture may hold in memory, and the shares of it that bound what waits for the host.
// Data on its way to the files waits in three places: in the bulk stream's read buffers to be
// decoded, in the queue between the intake and the store (IntakeQueue) to be stored, and in the
// collections and the waveforms waiting for their triggers once stored. The first two are bounded
// by their shares, so that a host that falls behind its streams makes the data wait at the
// instrument instead; the budget as a whole bounds all three together, as the lag budget
// (KeepLagWithinBudget) counts them: past it, the streams furthest behind are let go.
//
// The shares have floors, so that a small budget still leaves the streams room to run: a budget
// below their sum is held to no less than them (the README's fixed amount).

#include <cstdint>

namespace Zelkor {

struct MemoryBudget
{
    uint64_t mTotal = 0;
    uint64_t mDecodeBacklog = 0;  // the read buffers that wait to be decoded
    uint64_t mQueue = 0;          // the messages that wait to be stored

    // What a host that keeps up holds there is a few MB (16 MB at most of either, seen at load 13
    // on two cores): the shares only ride out a slow moment of the host, and a host that stays
    // behind makes the instrument wait rather than the process grow.
    static constexpr uint64_t kMiB = 1ULL << 20;
    static constexpr uint64_t kDecodeBacklogFloor = 32 * kMiB;
    static constexpr uint64_t kDecodeBacklogCeiling = 128 * kMiB;
    static constexpr uint64_t kQueueFloor = 16 * kMiB;
    static constexpr uint64_t kQueueCeiling = 64 * kMiB;

    // A sixty-fourth of the budget to the decode backlog, a hundred-and-twenty-eighth to the
    // queue, each within its floor and ceiling.
    static MemoryBudget Of(uint64_t total);
    // What `counted` bytes of the capture's own take of the process's memory: beside what each
    // part counts of its allocations, the allocator keeps freed and spare memory around them
    // (measured: up to 7 % of a capture that holds a budget of 2 to 6 GB in small waveforms).
    static constexpr uint64_t WithAllocatorShare(uint64_t counted) { return counted + counted / 12; }
};

}  // namespace Zelkor
