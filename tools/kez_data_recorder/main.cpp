// kez_data_recorder: finds the instrument on USB, records its channels and exports them.
#include "zelkor_base/CrashHandler.h"
#include "zelkor_base/Logging.h"

#include <CLI/CLI.hpp>

#include <exception>

int main(int argc, char** argv)
{
    using namespace Zelkor;
    InitializeLogger(nullptr);
    InstallCrashHandler();

    CLI::App app{"Records the oscilloscope and logic-analyzer channels of the instrument", "kez_data_recorder"};
    app.require_subcommand(0, 1);
    auto* cli = app.add_subcommand("cli", "Commands of the recorder");
    cli->require_subcommand(1);

    int exitCode = 0;
    try
    {
        app.parse(argc, argv);
    }
    catch (const CLI::ParseError& error)
    {
        exitCode = app.exit(error);
    }
    catch (const std::exception& error)
    {
        ZLOG_CRITICAL(Loggers::main, "Uncaught exception while executing command: {}", error.what());
        exitCode = 1;
    }
    ShutdownZelkorLog();
    return exitCode;
}
