/*
 * Wraps Linux and C runtime calls for the environment, program path, error texts and threads
 * behind standard C++ types. Names arrive as string views, which need not end in a NUL, so they
 * are copied into strings before a system call sees them. Failures are handled per function: some
 * return an empty optional, some assert or throw, and the thread settings ignore them.
 */
#include "zelkor_base/Utilities.h"

#include "zelkor_base/Assert.h"
#include "zelkor_base/Checksum.h"

#include <pthread.h>
#include <sched.h>
#include <sys/types.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <type_traits>

namespace Zelkor::Utilities {
namespace {

constexpr std::size_t kThreadNameLimit = 15;

// strerror_r comes in two forms depending on feature macros; accept either.
[[maybe_unused]] std::string ErrorText(int result, const char* buffer)
{
    return result == 0 ? std::string(buffer) : std::string();
}
// This form may return a pointer to a fixed text and leave the buffer unused, so only the result
// is read.
[[maybe_unused]] std::string ErrorText(const char* result, const char*)
{
    return result ? std::string(result) : std::string();
}

// The set as one hexadecimal number, processor 0 in the lowest bit. Every processor the
// system can name counts: a machine may allow only processors numbered above 63.
std::string MaskText(const cpu_set_t& set)
{
    std::string text;
    // Goes from the highest digit down and skips leading zeros; the test for nibble 0 makes an
    // empty set print as "0". Processors 0, 1 and 6 give 4 and then 3, so "43".
    for (int nibble = CPU_SETSIZE / 4 - 1; nibble >= 0; --nibble)
    {
        int value = 0;
        for (int bit = 0; bit < 4; ++bit)
            if (CPU_ISSET(nibble * 4 + bit, &set))
                value |= 1 << bit;
        if (value != 0 || !text.empty() || nibble == 0)
            text += "0123456789abcdef"[value];
    }
    return text;
}

}  // namespace

std::optional<std::string> GetEnvironmentVar(std::string_view name)
{
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr)
        return std::nullopt;
    // Copied at once, because a later change to the environment may invalidate the pointer from
    // getenv.
    return std::string(value);
}

bool IsEnvironmentVarSet(std::string_view name) { return GetEnvironmentVar(name).has_value(); }

void SetEnvironmentVar(std::string_view name, std::string_view value)
{
    ::setenv(std::string(name).c_str(), std::string(value).c_str(), 1);
}

void ClearEnvironmentVar(std::string_view name) { ::unsetenv(std::string(name).c_str()); }

char GetEnvironmentPathSeparator() { return ':'; }

std::string GetRunningProcessPath()
{
    constexpr ssize_t buffer_size = 4096;
    std::array<char, buffer_size> buffer{};
    const ssize_t count = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    ZELKOR_ASSERT(count > 0);
    // readlink cuts a long path without an error and adds no NUL; a completely filled buffer may
    // hold a cut path, so it is refused.
    ZELKOR_ASSERT(count < buffer_size);
    return std::string(buffer.data(), static_cast<std::size_t>(count));
}

std::filesystem::path GetDesktopDirectory()
{
    const auto home = GetEnvironmentVar("HOME");
    if (!home)
        throw std::runtime_error("HOME is not set");
    return std::filesystem::path(*home) / "Desktop";
}

std::string GetPluginLibraryName(std::string_view name) { return "lib" + std::string(name) + ".so"; }

bool IsSharedLibraryExtension(std::string_view extension) { return extension == ".so"; }

std::string GetErrorString(std::uint32_t code)
{
    std::array<char, 256> buffer{};
    const std::string text =
        ErrorText(::strerror_r(static_cast<int>(code), buffer.data(), buffer.size()), buffer.data());
    return "Error(" + std::to_string(code) + ") " + text;
}

std::string GetLastErrorString() { return GetErrorString(static_cast<std::uint32_t>(errno)); }

std::uint32_t GetThisProcessId() { return static_cast<std::uint32_t>(::getpid()); }

std::uint64_t GetThisThreadId()
{
    const auto id = static_cast<std::uint32_t>(::gettid());
    // Shifts rather than a memory copy fix the byte order, so the hash does not depend on the
    // processor's.
    const std::array<std::uint8_t, 4> bytes{static_cast<std::uint8_t>(id), static_cast<std::uint8_t>(id >> 8),
                                            static_cast<std::uint8_t>(id >> 16), static_cast<std::uint8_t>(id >> 24)};
    return Fnv1a64(bytes);
}

void SetThreadName(std::string_view name)
{
    // pthread_setname_np rejects a longer name outright instead of cutting it, so without this the
    // thread would keep its old name.
    const std::string cut(name.substr(0, kThreadNameLimit));
    ::pthread_setname_np(::pthread_self(), cut.c_str());
}

void SetProcessAffinity(std::int32_t count)
{
    cpu_set_t current;
    CPU_ZERO(&current);
    // Process id 0 means the calling thread, so its mask stands for the whole process here. On
    // failure nothing is printed or changed.
    if (::sched_getaffinity(0, sizeof(current), &current) != 0)
        return;
    cpu_set_t chosen;
    CPU_ZERO(&chosen);
    std::int32_t taken = 0;
    // Picks from the allowed processors in ascending order: with 2, 3, 6 and 7 allowed and a count
    // of 2, mask "cc" becomes "c". A count above the number allowed keeps them all.
    for (int cpu = 0; cpu < CPU_SETSIZE && taken < count; ++cpu)
    {
        if (CPU_ISSET(cpu, &current))
        {
            CPU_SET(cpu, &chosen);
            ++taken;
        }
    }
    // One write, so that a line another thread prints meanwhile cannot land inside it.
    std::cout << ("Setting process affinity: current(" + MaskText(current) + ") new(" + MaskText(chosen) + ")\n")
              << std::flush;
    // Linux keeps an affinity per thread: apply it to every thread that exists now; threads
    // started later inherit it from their creator.
    std::error_code error;
    // With the error code, a directory that cannot be opened yields an empty loop instead of an
    // exception.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", error))
    {
        const auto tid = static_cast<pid_t>(std::strtol(entry.path().filename().c_str(), nullptr, 10));
        // strtol gives 0 for a name that is no number, and 0 would address the calling thread,
        // hence the test above. The result is ignored because a thread may end between the listing
        // and this call.
        if (tid > 0)
            ::sched_setaffinity(tid, sizeof(chosen), &chosen);
    }
}

}  // namespace Zelkor::Utilities
