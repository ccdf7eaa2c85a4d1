#pragma once
// Small helpers for commands that work with a device directly.

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>

namespace Zelkor::Cli {

// Returns once the steady clock has advanced by at least `nanoseconds`, spinning without
// sleeping or yielding (for waits shorter than a scheduler tick).
void BusyWaitFor(int64_t nanoseconds);

// A wait in whole milliseconds from the environment variable `name`; `fallback` when it is
// unset. A value that is not all decimal digits ("0x10", "-1", " 5"), or above 2^31 - 1, is a
// std::runtime_error naming it.
std::chrono::milliseconds WaitFromEnvironment(const char* name, std::chrono::milliseconds fallback);
// A size in whole megabytes of 2^20 bytes from the environment variable `name`, in bytes; nothing
// when it is unset. A value that is not all decimal digits, or whose bytes do not fit 64 bits, is a
// std::runtime_error naming it.
std::optional<uint64_t> BytesFromEnvironment(const char* name);

// The error's own text for a user or a script to read: the message of a ZelkorException
// without the stack trace its what() appends (that belongs in the log), what() otherwise.
std::string ErrorMessage(const std::exception& error);

}  // namespace Zelkor::Cli
