// kez_data_recorder: the command tree over the instrument, run once from the command line
// or line by line at its prompt ("cli prompt").
//
//     (root) "KEZ Data Recorder"
//       cli
//         capture: record-data
//         fx3: read-main-board-meta, read-afe-board-meta, reset
//         prompt                            reads lines from standard input
#include "kez/cli/CliCommandContext.h"
#include "kez/cli/CommandHelpers.h"
#include "kez/cli/CommandTree.h"
#include "kez/maintenance/Fx3Commands.h"
#include "kez/recorder/RecordDataCommand.h"
#include "kez_device/emulated/EmulatedKezScenarios.h"
#include "usb_device/EmulatedUsbBus.h"
#include "zelkor_base/CrashHandler.h"
#include "zelkor_base/Logging.h"
#include "zelkor_base/Utilities.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

namespace {

// With ZELKOR_USB_BACKEND=emulated the devices that ZELKOR_EMULATED_DEVICES names (one
// instrument when unset) are plugged into the process's emulated bus for its whole life.
std::vector<std::shared_ptr<Zelkor::EmulatedKezInstrument>> PlugEmulatedDevices()
{
    using namespace Zelkor;
    if (Utilities::GetEnvironmentVar("ZELKOR_USB_BACKEND") != "emulated")
        return {};
    return PlugEmulatedDevicesFromEnvironment(EmulatedUsbBus::Instance());
}

// A start-up failure caused by what the user gave (the environment, a signal file): one
// line with the error's own text; the stack of where it was thrown goes to the debug log.
void LogStartUpFailure(const char* what, const std::exception& error)
{
    using namespace Zelkor;
    ZLOG_CRITICAL(Loggers::main, "{}: {}", what, Cli::ErrorMessage(error));
    ZLOG_DEBUG(Loggers::main, "{}: {}", what, error.what());
}

}  // namespace

int main(int argc, char** argv)
{
    using namespace Zelkor;
    // A reader that leaves a pipe early (an export file or --out that is a named pipe, the
    // console piped into `head`) must not end the program with what it recorded: a write then
    // fails with EPIPE ("Broken pipe"), and that file's error is reported like any other. So
    // must a file that outgrows the file-size limit (`ulimit -f`): the write fails with EFBIG
    // ("File too large").
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    try
    {
        InitializeLogger(nullptr);
    }
    catch (const std::exception& error)  // a ZELKOR_LOGGING it cannot read
    {
        std::fprintf(stderr, "Cannot set up logging: %s\n", Cli::ErrorMessage(error).c_str());
        return 1;
    }
    InstallCrashHandler();

    std::vector<std::shared_ptr<EmulatedKezInstrument>> emulated;
    try
    {
        emulated = PlugEmulatedDevices();
    }
    catch (const std::exception& error)
    {
        LogStartUpFailure("Cannot plug the emulated devices", error);
        ShutdownZelkorLog();
        return 1;
    }

    int exitCode = 0;
    {
        CLI::App app{"KEZ Data Recorder", ""};
        Cli::BuildCommandTree(app, std::cin, {Cli::SetupCaptureCommands, Cli::SetupFx3BoardCommands});

        try
        {
            Cli::CliCommandContext::Init();
        }
        catch (const std::exception& error)
        {
            LogStartUpFailure("Cannot set up the command context", error);
            ShutdownZelkorLog();
            return 1;
        }

        try
        {
            Cli::ParseNamingUnknownCommands(app, std::vector<std::string>(argv + std::min(argc, 1), argv + argc),
                                            [&] { app.parse(argc, argv); });
        }
        catch (const CLI::ParseError& error)
        {
            exitCode = app.exit(error, std::cout, std::cerr);
        }
        catch (const std::exception& error)
        {
            ZLOG_CRITICAL(Loggers::main, "Uncaught exception while executing command: {}", error.what());
            exitCode = 1;
        }
        Cli::CliCommandContext::Destroy();
    }
    emulated.clear();
    ShutdownZelkorLog();
    return exitCode;
}
