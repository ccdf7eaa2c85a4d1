#include "zelkor_base/Assert.h"

#include "zelkor_base/Exceptions.h"
#include "zelkor_base/Logging.h"
#include "zelkor_base/testing/DeathTestLog.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>

#include <cstdint>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <utility>

namespace Zelkor::Testing {

TEST(AssertText, Composition)
{
    struct Case
    {
        std::string_view condition, message, expected;
    };
    const Case cases[] = {
        {"did_read", "Invalid data sequence or position", "Assert: Invalid data sequence or position : did_read"},
        {"count > 0", "", "Assert: count > 0"},
        {"", "only message", "Assert: only message"},
        {"", "", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ComposeAssertionText(c.condition, c.message), c.expected);
}

TEST(AssertDeathTest, LogsTextAndResolvedTraceThenEnds)
{
    EXPECT_DEATH(
        {
            MirrorLogToStderr();
            ZELKOR_ASSERT(1 + 1 == 3, "arithmetic");
        },
        "Assert: arithmetic : 1 \\+ 1 == 3");
    EXPECT_DEATH(
        {
            MirrorLogToStderr();
            ZELKOR_ASSERT(false);
        },
        "Stack trace \\(most recent call first\\):\n#0 .*AssertTests.cpp");
}

namespace {
std::string gSeen;
void RecordingHandler(const AssertionDetails& details)
{
    gSeen = std::string(details.message) + "|" + std::to_string(details.line) + "|" + std::string(details.file) + "|" +
            std::string(details.function) + "|" + std::string(details.condition);
    fprintf(stderr, "handler saw: %s\n", gSeen.c_str());
}
}  // namespace

TEST(AssertDeathTest, HandlerSeesComposedTextAndProcessStillEnds)
{
    EXPECT_DEATH(
        {
            SetAssertionHandler(RecordingHandler);
            ZELKOR_ASSERT(false, "boom");
        },
        "handler saw: Assert: boom : false\\|[0-9]+\\|.*AssertTests.cpp\\|.*TestBody\\(\\)\\|false\n");
}

namespace {
void OtherHandler(const AssertionDetails&) {}
}  // namespace

TEST(AssertHandler, ClearingFirstAllowsAReplacement)
{
    SetAssertionHandler(nullptr);  // nothing installed: changes nothing
    SetAssertionHandler(nullptr);
    SetAssertionHandler(RecordingHandler);
    SetAssertionHandler(nullptr);
    SetAssertionHandler(OtherHandler);
    SetAssertionHandler(nullptr);
}

TEST(AssertDeathTest, SecondHandlerWithoutClearingEnds)
{
    EXPECT_DEATH(
        {
            SetAssertionHandler(RecordingHandler);
            SetAssertionHandler(RecordingHandler);
        },
        "");
}

namespace {
[[gnu::noinline]] void ThrowBadBytes() { throw SerializationError("bad bytes"); }

// The module and offset of `function`'s first instruction, as the loader places it (the
// program itself under its full path).
std::pair<std::string, std::uintptr_t> ModuleOffsetOf(void (*function)())
{
    Dl_info info{};
    link_map* module = nullptr;
    const void* address = reinterpret_cast<const void*>(function);
    EXPECT_NE(::dladdr1(address, &info, reinterpret_cast<void**>(&module), RTLD_DL_LINKMAP), 0);
    const std::string name =
        module->l_name[0] != '\0' ? module->l_name : std::filesystem::read_symlink("/proc/self/exe").string();
    return {name, reinterpret_cast<std::uintptr_t>(address) - module->l_addr};
}
}  // namespace

// what() reads no debug information (which takes seconds the first time on a loaded machine):
// the addresses, each with the module and offset that addr2line resolves later.
TEST(Exceptions, WhatHasMessageThenAddressesAndMessageAlone)
{
    try
    {
        ThrowBadBytes();
        FAIL() << "not thrown";
    }
    catch (const ZelkorException& e)
    {
        EXPECT_STREQ(e.message(), "bad bytes");
        const std::string what = e.what();
        EXPECT_EQ(what.rfind("bad bytes:\nStack trace (addresses, most recent call first):\n#0  0x", 0), 0u) << what;
        EXPECT_EQ(what.find("ThrowBadBytes"), std::string::npos) << what;
        EXPECT_EQ(what.find(".cpp:"), std::string::npos) << what;
        EXPECT_EQ(e.what(), e.what());  // built once, then cached

        // One frame lies in ThrowBadBytes, given by its module and an offset just past its start
        // (within its first kilobyte: clang at -O0 with AddressSanitizer puts the throw some
        // 350 bytes in).
        const auto [module, start] = ModuleOffsetOf(&ThrowBadBytes);
        const std::regex frame("#[0-9]+ +0x[0-9a-f]+ in (.+)\\+0x([0-9a-f]+)");
        bool found = false;
        std::istringstream lines(what);
        for (std::string line; std::getline(lines, line);)
        {
            std::smatch match;
            if (!std::regex_match(line, match, frame) || match[1] != module)
                continue;
            const std::uintptr_t offset = std::stoull(match[2], nullptr, 16);
            found = found || (offset > start && offset < start + 1024);
        }
        EXPECT_TRUE(found) << module << "+0x" << std::hex << start << "\n" << what;
    }
}

}  // namespace Zelkor::Testing
