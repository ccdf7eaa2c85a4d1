/*
 * Tests the waits read from the environment, and what the command context does when the bus has no
 * instrument. The first test sets variables for a scope and reads the options from them. The
 * second runs on an emulated bench, asks the one context for its device several times and counts
 * the lines logged.
 */
#include "kez/cli/CliCommandContext.h"

#include "kez/cli/testing/CliLogCapture.h"
#include "kez/cli/testing/EmulatedCommandContextFixture.h"
#include "zelkor_base/testing/ScopedEnvironment.h"

#include <CLI/CLI.hpp>
#include <gtest/gtest.h>

namespace Zelkor::Testing {
namespace {

using namespace Cli;

TEST(CliContextOptions, EnvironmentOverridesTheWaits)
{
    {
        Testing::ScopedEnvironment device{"ZELKOR_CLI_DEVICE_TIMEOUT_MS", "250"};
        // Unset explicitly, so that a value in the caller's environment cannot hide the default of
        // 10000 expected below.
        Testing::ScopedEnvironment ready{"ZELKOR_CLI_READY_TIMEOUT_MS", std::nullopt};
        const CliContextOptions options = CliContextOptions::FromEnvironment();
        EXPECT_EQ(options.usbDeviceTimeoutMs, 250);
        EXPECT_EQ(options.readinessTimeoutMs, 10000);
    }
    // No number, a negative one, an empty text and one too large for 32 bits: each must be refused
    // by an error that names the variable.
    for (const char* bad : {"abc", "-1", "", "99999999999"})
    {
        Testing::ScopedEnvironment ready{"ZELKOR_CLI_READY_TIMEOUT_MS", bad};
        try
        {
            CliContextOptions::FromEnvironment();
            ADD_FAILURE() << bad;
        }
        catch (const std::runtime_error& error)
        {
            EXPECT_NE(std::string(error.what()).find("ZELKOR_CLI_READY_TIMEOUT_MS"), std::string::npos);
        }
    }
}

// An emulated bus without any instrument.
class EmptyBusContextTest : public testing::Test
{
protected:
    EmulatedCommandContextFixture mBench{"none", CliContextOptions{50, 50}};
};

TEST_F(EmptyBusContextTest, NoInstrumentIsKezNotFoundWithExitCodeOne)
{
    CliLogCapture log;
    CliCommandContext& context = CliCommandContext::Get();
    // The second call must fail and log like the first; with GetKezDevice below that makes the
    // three lines counted at the end.
    for (int i = 0; i < 2; ++i)
    {
        try
        {
            context.GetKezDeviceInterface();
            ADD_FAILURE();
        }
        catch (const CLI::RuntimeError& error)
        {
            EXPECT_EQ(error.get_exit_code(), 1);
        }
    }
    EXPECT_THROW(context.GetKezDevice(), CLI::RuntimeError);
    EXPECT_FALSE(context.IsKezDeviceCreated());
    EXPECT_FALSE(context.IsKezDeviceInterfaceCreated());
    context.ClearAndResetKezDevice();  // nothing held: nothing happens
    EXPECT_EQ(context.GetWorkingDirectory(), std::filesystem::current_path());
    log.Sync();
    EXPECT_EQ(log.Count("Kez not found"), 3u);
}

}  // namespace
}  // namespace Zelkor::Testing
