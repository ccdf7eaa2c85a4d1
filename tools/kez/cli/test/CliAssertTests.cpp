/*
 * Tests CliAssert in its two forms: a condition polled until it holds or the wait runs out, and a
 * plain bool. A failure is checked from both sides, by the exit code the thrown CLI::RuntimeError
 * carries and by the line captured from the log.
 */
#include "kez/cli/CliAssert.h"

#include "kez/cli/testing/CliLogCapture.h"

#include <CLI/CLI.hpp>
#include <gtest/gtest.h>

namespace Zelkor::Testing {
namespace {

using namespace Cli;

TEST(CliAssert, PollsUntilTrueAndEvaluatesAtLeastOnce)
{
    int calls = 0;
    CliAssert([&] { return ++calls == 3; }, 10000, "never");
    EXPECT_EQ(calls, 3);

    // With no time to wait the condition is still asked once, and being true then is enough.
    calls = 0;
    CliAssert([&] { return ++calls == 1; }, 0, "never");
    EXPECT_EQ(calls, 1);
}

TEST(CliAssert, FailureLogsTheMessageAndThrowsExitCodeOne)
{
    CliLogCapture log;
    int calls = 0;
    try
    {
        CliAssert(
            [&] {
                ++calls;
                return false;
            },
            0, "KEZ not ready");
        ADD_FAILURE();
    }
    catch (const CLI::RuntimeError& error)
    {
        EXPECT_EQ(error.get_exit_code(), 1);
    }
    EXPECT_EQ(calls, 1);
    EXPECT_THROW(CliAssert(false, "plain"), CLI::RuntimeError);
    EXPECT_NO_THROW(CliAssert(true, "plain"));
    log.Sync();
    EXPECT_TRUE(log.Contains("Failed: 'KEZ not ready'"));
    EXPECT_TRUE(log.Contains("Failed: 'plain'"));
}

}  // namespace
}  // namespace Zelkor::Testing
