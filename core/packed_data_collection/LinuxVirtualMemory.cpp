#include "packed_data_collection/LinuxVirtualMemory.h"

#include "zelkor_base/Utilities.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace Zelkor::Graph {
namespace {

std::uintptr_t PageSize()
{
    static const std::uintptr_t size = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    return size;
}

std::uintptr_t RoundDown(std::uintptr_t value) { return value & ~(PageSize() - 1); }
std::uintptr_t RoundUp(std::uintptr_t value) { return RoundDown(value + PageSize() - 1); }

}  // namespace

VirtualMemory::~VirtualMemory() = default;

int VirtualMemory::AdviseHugePages(std::byte*, std::size_t) { return 0; }

const std::shared_ptr<VirtualMemory>& VirtualMemory::Default()
{
    static const std::shared_ptr<VirtualMemory> instance = std::make_shared<LinuxVirtualMemory>();
    return instance;
}

std::string SystemErrorText(int error) { return Utilities::GetErrorString(static_cast<std::uint32_t>(error)); }

std::string VirtualAllocFailedText(int error) { return "VirtualAlloc failed: " + SystemErrorText(error); }

int LinuxVirtualMemory::Reserve(std::size_t size, std::byte*& address)
{
    void* p = ::mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED)
        return errno;
    address = static_cast<std::byte*>(p);
    return 0;
}

int LinuxVirtualMemory::Commit(std::byte* address, std::size_t size)
{
    if (size == 0)
        return 0;
    // Every page the range touches becomes accessible; a reservation always covers whole pages.
    const auto begin = RoundDown(reinterpret_cast<std::uintptr_t>(address));
    const auto end = RoundUp(reinterpret_cast<std::uintptr_t>(address) + size);
    if (::mprotect(reinterpret_cast<void*>(begin), end - begin, PROT_READ | PROT_WRITE) != 0)
        return errno;
    return 0;
}

int LinuxVirtualMemory::Decommit(std::byte* address, std::size_t size)
{
    // Only pages wholly inside the range go, so a page that still holds live bytes never does.
    const auto begin = RoundUp(reinterpret_cast<std::uintptr_t>(address));
    const auto end = RoundDown(reinterpret_cast<std::uintptr_t>(address) + size);
    if (end <= begin)
        return 0;
    void* p = ::mmap(reinterpret_cast<void*>(begin), end - begin, PROT_NONE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
    if (p == MAP_FAILED)
        return errno;
    return 0;
}

int LinuxVirtualMemory::Reset(std::byte* address, std::size_t size)
{
    // As for Decommit, only pages wholly inside the range: a page that still holds live
    // bytes must keep them.
    const auto begin = RoundUp(reinterpret_cast<std::uintptr_t>(address));
    const auto end = RoundDown(reinterpret_cast<std::uintptr_t>(address) + size);
    if (end <= begin)
        return 0;
    // The pages go back at once and read back as zeros. Lazy freeing (MADV_FREE) would leave
    // them resident until the system runs short, so a recording that keeps releasing what it
    // cannot use would show as holding all it ever released; faulting fresh pages in again
    // when a pooled slab is reused costs far less.
    if (::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED) == 0)
        return 0;
    return errno;
}

int LinuxVirtualMemory::AllocateCommitted(std::size_t size, std::byte*& address)
{
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        return errno;
    address = static_cast<std::byte*>(p);
    return 0;
}

int LinuxVirtualMemory::AdviseHugePages(std::byte* address, std::size_t size)
{
    if (::madvise(address, size, MADV_HUGEPAGE) == 0)
        return 0;
    return errno;
}

int LinuxVirtualMemory::Release(std::byte* address, std::size_t size)
{
    if (::munmap(address, size) != 0)
        return errno;
    return 0;
}

}  // namespace Zelkor::Graph
