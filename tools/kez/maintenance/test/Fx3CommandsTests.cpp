#include "kez/cli/CliCommandContext.h"
#include "kez/cli/testing/CliLogCapture.h"
#include "kez/cli/testing/EmulatedCommandContextFixture.h"
#include "kez/maintenance/Fx3Commands.h"

#include <CLI/CLI.hpp>
#include <gtest/gtest.h>

namespace Zelkor::Testing {
namespace {

using namespace Cli;

// The whole fx3 group over a command context on the emulated bus with one instrument that
// boots its program from flash.
class Fx3CommandsTest : public testing::Test
{
protected:
    Fx3CommandsTest() { SetupFx3Commands(mRoot); }

    int Run(std::vector<std::string> args)
    {
        std::reverse(args.begin(), args.end());
        try
        {
            mRoot.parse(args);
            return 0;
        }
        catch (const CLI::Error& error)
        {
            return error.get_exit_code();
        }
    }

    EmulatedCommandContextFixture mBench{"kez:program-in-flash", CliContextOptions{2000, 2000}};
    CLI::App mRoot{"test"};
};

TEST_F(Fx3CommandsTest, ReadCommandsPrintTheirRecords)
{
    CliLogCapture log;
    EXPECT_EQ(Run({"fx3", "firmwareversion", "--json"}), 0);
    EXPECT_EQ(Run({"fx3", "temperatures", "--json"}), 0);
    EXPECT_EQ(Run({"fx3", "usb-speed", "--json"}), 0);
    log.Sync();
    EXPECT_TRUE(log.Contains("Version: "));
    EXPECT_TRUE(log.Contains(R"({"major":)"));
    EXPECT_TRUE(log.Contains(R"({"fpgaCelsius":)"));
    EXPECT_TRUE(log.Contains(R"({"speed":"USB_SUPER_SPEED"})"));
    // One interface serves every command.
    EXPECT_TRUE(CliCommandContext::Get().IsKezDeviceInterfaceCreated());
}

TEST_F(Fx3CommandsTest, OptionsAndValidators)
{
    CliLogCapture log;
    EXPECT_EQ(Run({"fx3", "vsys", "Enable"}), static_cast<int>(CLI::ExitCodes::ValidationError));
    EXPECT_EQ(Run({"fx3", "vsys", "enable"}), 0);
    EXPECT_EQ(Run({"fx3", "vsys", "disable"}), 0);
    EXPECT_EQ(Run({"fx3", "vsys", "--json", "--args", R"({"action":"foo","actionIsEnable":true})"}), 0);
    EXPECT_EQ(Run({"fx3", "lpm", "--enable", "false"}), 0);
    EXPECT_EQ(Run({"fx3", "lpm"}), static_cast<int>(CLI::ExitCodes::RequiredError));
    EXPECT_EQ(Run({"fx3", "wallpdo", "--timeout", "500"}), 1);
    EXPECT_EQ(Run({"fx3", "wallpdo", "--verify", "--timeout", "5"}), 0);
    EXPECT_EQ(Run({"fx3", "clear-flash"}), 0);
    log.Sync();
    EXPECT_TRUE(log.Contains("VSYS <- enabled"));
    EXPECT_TRUE(log.Contains("VSYS <- disabled"));
    EXPECT_TRUE(log.Contains("VSYS <- food"));
    EXPECT_TRUE(log.Contains("LPM <- disable"));
    EXPECT_TRUE(log.Contains("Timeout only applies when --verify is also given."));
    EXPECT_TRUE(log.Contains("Fixed Supply PDO:"));
    EXPECT_TRUE(log.Contains("Erasing first sector of flash"));
}

TEST_F(Fx3CommandsTest, ResetForgetsTheInstrumentAndItComesBack)
{
    CliLogCapture log;
    EXPECT_EQ(Run({"fx3", "reset"}), 0);
    EXPECT_FALSE(CliCommandContext::Get().IsKezDeviceInterfaceCreated());
    EXPECT_EQ(Run({"fx3", "read-main-board-meta", "--json"}), 0);
    log.Sync();
    EXPECT_TRUE(log.Contains("FX3 reset."));
    EXPECT_TRUE(log.Contains("KEZ Device Metadata"));
}

}  // namespace
}  // namespace Zelkor::Testing
