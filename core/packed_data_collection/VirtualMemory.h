#pragma once
// The small virtual-memory layer under the sample collections: reserve address space,
// commit and decommit page ranges in it, let the system discard a range's contents,
// map a committed block in one step, and release. Every operation returns 0 on success
// or the system's error number, so the caller can word its own error text.
//
// The collections reach the layer through the slab manager they share; the default is
// the process-wide Linux implementation, and tests hand in a CountingVirtualMemory.

#include <cstddef>
#include <memory>
#include <string>

namespace Zelkor::Graph {

class VirtualMemory
{
public:
    virtual ~VirtualMemory();

    // Address space only: no access, nothing committed, no swap reserved.
    virtual int Reserve(std::size_t size, std::byte*& address) = 0;
    // Makes [address, address + size) readable and writable (whole pages covering it).
    virtual int Commit(std::byte* address, std::size_t size) = 0;
    // Drops the pages wholly inside the range and their commitment; the range stays reserved.
    virtual int Decommit(std::byte* address, std::size_t size) = 0;
    // The contents of the pages wholly inside the committed range are discarded and their
    // memory goes back to the system at once; the range stays mapped and usable (those pages
    // read back as zeros), and a page that also holds bytes outside the range keeps its
    // contents.
    virtual int Reset(std::byte* address, std::size_t size) = 0;
    // Reserve and commit in one step.
    virtual int AllocateCommitted(std::size_t size, std::byte*& address) = 0;
    // Gives the whole range back to the system.
    virtual int Release(std::byte* address, std::size_t size) = 0;
    // Asks for huge pages over the committed range, where the system offers them: a hint, whose
    // refusal changes nothing. The default does nothing.
    virtual int AdviseHugePages(std::byte* address, std::size_t size);

    // The process-wide Linux implementation.
    static const std::shared_ptr<VirtualMemory>& Default();
};

// "VirtualAlloc failed: " followed by the system's text for the error number
// (Utilities::GetErrorString); the text every refusal of the layer is reported with.
std::string VirtualAllocFailedText(int error);
// Utilities::GetErrorString of the error number.
std::string SystemErrorText(int error);

}  // namespace Zelkor::Graph
