// The waits and sizes a user sets through the environment: whole decimal numbers only, each
// refusal naming the variable.
#include "kez/cli/CommandHelpers.h"

#include "zelkor_base/testing/ScopedEnvironment.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace Zelkor::Testing {
namespace {

// One text for the variable and what must come of it: a size in bytes, or a refusal that starts
// with the variable's name, a space and mRefusal.
struct SizeCase
{
    const char* mText;
    std::optional<uint64_t> mBytes;  // nothing: refused
    const char* mRefusal = "";       // what the refusal says, after the variable's name
};

TEST(BytesFromEnvironment, TakesWholeDecimalMegabytesOnly)
{
    constexpr uint64_t kMiB = uint64_t{1} << 20;
    // 17592186044416 is 2^44, and 2^44 times the 2^20 bytes of a megabyte is 2^64, one more than
    // uint64_t holds: unchecked, the product would wrap to 0. 18446744073709551616 is 2^64 itself
    // and does not fit even before the multiplication.
    const std::vector<SizeCase> cases{
        {"512", 512 * kMiB},
        {"0", 0},
        {"0x10", std::nullopt, "must be a whole number of megabytes, not '0x10'"},
        {"-1", std::nullopt, "must be a whole number of megabytes"},
        {" 5", std::nullopt, "must be a whole number of megabytes"},
        {"1.5", std::nullopt, "must be a whole number of megabytes"},
        {"", std::nullopt, "must be a whole number of megabytes, not ''"},
        {"17592186044416", std::nullopt, "is too large"},
        {"18446744073709551616", std::nullopt, "is too large"},
    };
    for (const SizeCase& c : cases)
    {
        SCOPED_TRACE(c.mText);
        const ScopedEnvironment budget{"ZELKOR_TEST_BUDGET_MB", c.mText};
        try
        {
            const std::optional<uint64_t> bytes = Cli::BytesFromEnvironment("ZELKOR_TEST_BUDGET_MB");
            // A refused text has no mBytes, so a size returned for it fails here; an accepted text
            // that throws fails in the handler.
            EXPECT_EQ(bytes, c.mBytes);
        }
        catch (const std::runtime_error& error)
        {
            EXPECT_FALSE(c.mBytes.has_value()) << error.what();
            // rfind from position 0 can match only at the start, so the message must begin with
            // this text; more may follow it.
            EXPECT_EQ(std::string(error.what()).rfind(std::string("ZELKOR_TEST_BUDGET_MB ") + c.mRefusal, 0), 0u)
                << error.what();
        }
    }
    // Unset differs from empty: it gives no value and no error, while "" above is refused.
    const ScopedEnvironment unset{"ZELKOR_TEST_BUDGET_MB", std::nullopt};
    EXPECT_EQ(Cli::BytesFromEnvironment("ZELKOR_TEST_BUDGET_MB"), std::nullopt);
}

TEST(WaitFromEnvironment, TakesWholeDecimalMillisecondsUpToTheLargestWait)
{
    const std::chrono::milliseconds fallback{1234};
    {
        const ScopedEnvironment wait{"ZELKOR_TEST_WAIT_MS", "2147483647"};
        EXPECT_EQ(Cli::WaitFromEnvironment("ZELKOR_TEST_WAIT_MS", fallback).count(), 2147483647);
    }
    // 2147483648 is one above the largest wait accepted before; "+5" is in range but refused for
    // its sign.
    for (const char* bad : {"0x10", "2147483648", "+5"})
    {
        SCOPED_TRACE(bad);
        const ScopedEnvironment wait{"ZELKOR_TEST_WAIT_MS", bad};
        EXPECT_THROW(Cli::WaitFromEnvironment("ZELKOR_TEST_WAIT_MS", fallback), std::runtime_error);
    }
    const ScopedEnvironment unset{"ZELKOR_TEST_WAIT_MS", std::nullopt};
    EXPECT_EQ(Cli::WaitFromEnvironment("ZELKOR_TEST_WAIT_MS", fallback), fallback);
}

}  // namespace
}  // namespace Zelkor::Testing
