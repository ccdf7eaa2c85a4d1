#pragma once
// The command line's checks: a failure logs "Failed: '<message>'" at critical level on `cli`
// and throws CLI::RuntimeError (exit code 1) whose what() is the message.
//
//     CliAssert([&] { return IsReady(); }, 10000, "KEZ not ready");  // polls every 10 ms
//
// The predicate runs at least once (also with a zero timeout); the deadline is measured on
// the steady clock, and the last evaluation comes before the final clock check.

#include <cstdint>
#include <functional>
#include <string_view>

namespace Zelkor::Cli {

void CliAssert(std::function<bool()> predicate, int64_t timeoutMs, std::string_view message);
void CliAssert(bool condition, std::string_view message);

}  // namespace Zelkor::Cli
