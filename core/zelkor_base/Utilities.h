#pragma once
// Free functions between the rest of the system and the operating system and its runtime:
// environment, the running program, threads and system error texts. The other Utilities
// headers (text, memory status, temporary files, configuration files, the exclusive-access
// guard) are included at the end, so this one header gives the whole namespace.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace Zelkor::Utilities {

// The variable's value; a variable set to an empty value counts as set (empty text).
std::optional<std::string> GetEnvironmentVar(std::string_view name);
// Whether the variable is set at all (a switch whose value does not matter).
bool IsEnvironmentVarSet(std::string_view name);
// Sets or replaces the variable for this process and the children it starts afterwards.
void SetEnvironmentVar(std::string_view name, std::string_view value);
void ClearEnvironmentVar(std::string_view name);
// Separator of path lists such as PATH: ':'.
char GetEnvironmentPathSeparator();

// Full path of the running executable (from /proc/self/exe); a failed or cut query is an assertion.
std::string GetRunningProcessPath();
// $HOME/Desktop; throws std::runtime_error when HOME is not set.
std::filesystem::path GetDesktopDirectory();
// "lib<name>.so", the file name of a plug-in library.
std::string GetPluginLibraryName(std::string_view name);
// True only for exactly ".so" (case matters).
bool IsSharedLibraryExtension(std::string_view extension);

// "Error(<code>) " followed by the system's text for the errno value `code`.
std::string GetErrorString(std::uint32_t code);
// GetErrorString of the calling thread's errno.
std::string GetLastErrorString();

std::uint32_t GetThisProcessId();
// FNV-1a (64-bit) over the four bytes of the kernel's thread id, least significant first:
// tells threads apart in log lines.
std::uint64_t GetThisThreadId();
// Names the calling thread; Linux keeps at most 15 bytes, so longer names are cut there.
// Failures are ignored.
void SetThreadName(std::string_view name);
// Restricts every thread of the process to the `count` lowest processors it may use now and
// prints the old and new masks to standard output; a count of 0 or less is rejected by the
// system and changes nothing. Failures are ignored.
void SetProcessAffinity(std::int32_t count);

}  // namespace Zelkor::Utilities

#include "zelkor_base/ConfigFile.h"
#include "zelkor_base/ExclusiveAccessTester.h"
#include "zelkor_base/MemoryStatus.h"
#include "zelkor_base/TemporaryFiles.h"
#include "zelkor_base/TextUtilities.h"
