#include "zelkor_base/CrashHandler.h"

#include "zelkor_base/testing/DeathTestLog.h"
#include "zelkor_base/testing/LogCapture.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>

namespace Zelkor::Testing {

// The addresses come first, then the resolved trace; the process ends by the signal it got.
TEST(CrashHandlerDeathTest, LogsATraceThenDiesOfTheSameSignal)
{
    for (const int signal : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT})
    {
        EXPECT_EXIT(
            {
                MirrorLogToStderr();
                InstallCrashHandler();
                InstallCrashHandler();  // a second call changes nothing
                std::raise(signal);
            },
            ::testing::KilledBySignal(signal),
            "flushing log due to fatal signal [0-9]+(.|\n)*"
            "Stack trace \\(addresses, most recent call first\\):\n#0 +0x[0-9a-f]+ in [^\n]+\\+0x[0-9a-f]+\n")
            << strsignal(signal);
    }
}

namespace {
[[noreturn]] void ResolveForever()
{
    for (;;)
        ::pause();
}
}  // namespace

// A trace that takes longer to resolve than the watchdog allows (a loaded machine, a lock the
// fault left held): the watchdog ends the process, by the fatal signal and not by its alarm,
// and the addresses are in the log.
TEST(CrashHandlerDeathTest, AWatchdogThatFiresStillEndsByTheFatalSignal)
{
    // Long enough for the logging worker to write the addresses on a loaded machine.
    EXPECT_EXIT(
        {
            MirrorLogToStderr();
            Detail::SetCrashWatchdogForTesting(std::chrono::seconds(5), ResolveForever);
            InstallCrashHandler();
            std::raise(SIGSEGV);
        },
        ::testing::KilledBySignal(SIGSEGV), "Stack trace \\(addresses, most recent call first\\):\n#0 +0x[0-9a-f]+");
}

}  // namespace Zelkor::Testing
