#include "zelkor_base/CrashHandler.h"

#include "zelkor_base/testing/DeathTestLog.h"
#include "zelkor_base/testing/LogCapture.h"

#include <gtest/gtest.h>

#include <csignal>

namespace Zelkor::Testing {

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
            "flushing log due to fatal signal [0-9]+(.|\n)*Stack trace \\(most recent call first\\):")
            << strsignal(signal);
    }
}

}  // namespace Zelkor::Testing
