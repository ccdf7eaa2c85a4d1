#pragma once
// Fatal checks of the program's own contracts. A failed assertion reports through the
// optional handler and the log, writes a stack trace, flushes the logs and ends the
// process; nothing continues after it. Data from outside the program (device bytes,
// files, JSON, environment, command line) is never checked with these: it gets an
// exception instead.

#include <cstdint>
#include <string>
#include <string_view>

namespace Zelkor {

struct AssertionDetails
{
    std::string_view condition;  // source text of the failed condition, e.g. "count > 0"
    std::string_view function;   // enclosing function's full signature
    std::string_view file;
    int32_t line = 0;
    std::string_view message;  // the composed "Assert: ..." text
};

using AssertionHandler = void (*)(const AssertionDetails&);

[[noreturn]] void AssertionFailed(std::string_view condition, std::string_view function, std::string_view file,
                                  int32_t line, std::string_view message);

// Installs (or, with null, clears) the process-wide handler. Replacing a handler
// without clearing it first ends the process.
void SetAssertionHandler(AssertionHandler handler);

// The text AssertionFailed logs: "Assert: <message> : <condition>", "Assert: <condition>" or "".
std::string ComposeAssertionText(std::string_view condition, std::string_view message);

}  // namespace Zelkor

// ZELKOR_ASSERT(condition) or ZELKOR_ASSERT(condition, message); the message is any
// text convertible to std::string_view (for example the result of fmt::format).
#define ZELKOR_ASSERT(condition, ...)                                                      \
    do                                                                                     \
    {                                                                                      \
        if (!(condition)) [[unlikely]]                                                     \
            ::Zelkor::AssertionFailed(#condition, __PRETTY_FUNCTION__, __FILE__, __LINE__, \
                                      std::string_view{__VA_ARGS__});                      \
    } while (false)

// ZELKOR_ASSERT_AS(condition, text) or ZELKOR_ASSERT_AS(condition, text, message): as
// ZELKOR_ASSERT, but logs `text` as the condition. For conditions whose logged text is fixed
// (spaced as those who read the logs know it), so that reformatting the source cannot change it.
#define ZELKOR_ASSERT_AS(condition, text, ...)                                                                       \
    do                                                                                                               \
    {                                                                                                                \
        if (!(condition)) [[unlikely]]                                                                               \
            ::Zelkor::AssertionFailed(text, __PRETTY_FUNCTION__, __FILE__, __LINE__, std::string_view{__VA_ARGS__}); \
    } while (false)
