#include "zelkor_base/Assert.h"

#include "zelkor_base/Exceptions.h"
#include "zelkor_base/Logging.h"
#include "zelkor_base/testing/DeathTestLog.h"

#include <gtest/gtest.h>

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

TEST(Exceptions, WhatHasMessageThenTraceAndMessageAlone)
{
    try
    {
        throw SerializationError("bad bytes");
    }
    catch (const ZelkorException& e)
    {
        EXPECT_STREQ(e.message(), "bad bytes");
        const std::string what = e.what();
        EXPECT_EQ(what.rfind("bad bytes:\n", 0), 0u) << what;
        EXPECT_NE(what.find("Stack trace"), std::string::npos);
        EXPECT_EQ(e.what(), e.what());  // resolved once, then cached
    }
}

}  // namespace Zelkor::Testing
