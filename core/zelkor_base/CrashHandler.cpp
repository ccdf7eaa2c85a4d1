#include "zelkor_base/CrashHandler.h"

#include "zelkor_base/Logging.h"
#include "zelkor_base/StackTrace.h"

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <vector>

namespace Zelkor {
namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr unsigned kWatchdogSeconds = 10;

void OnFatalSignal(int signal)
{
    // Not async-signal-safe, like the filter it stands for: the process is ending anyway and
    // the trace in the log is worth the risk. Should the fault have left a logging lock held,
    // the alarm (whose default action ends the process) keeps a crashed process from hanging.
    ::alarm(kWatchdogSeconds);
    if (Loggers::main)
    {
        ZLOG_INFO(spdlog::default_logger_raw(), "flushing log due to fatal signal {}", signal);
        {
            SpdLogStream stream(Loggers::main, spdlog::level::critical);
            stream << CurrentStackTraceText();
        }
        FlushZelkorLog(true);
    }
    // SA_RESETHAND restored the default action: raising again ends the process with the signal.
    std::raise(signal);
}

}  // namespace

void InstallCrashHandler()
{
    static const bool installed = [] {
        // The handler runs on its own stack so that a stack overflow can still be reported.
        static std::vector<char> alternateStack(1 << 16);
        stack_t stack{};
        stack.ss_sp = alternateStack.data();
        stack.ss_size = alternateStack.size();
        sigaltstack(&stack, nullptr);

        struct sigaction action
        {
        };
        action.sa_handler = OnFatalSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_ONSTACK | SA_RESETHAND;
        for (int signal : kSignals)
            sigaction(signal, &action, nullptr);
        return true;
    }();
    (void)installed;
}

}  // namespace Zelkor
