#include "zelkor_base/CrashHandler.h"

#include "zelkor_base/Logging.h"
#include "zelkor_base/StackTrace.h"

#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <vector>

namespace Zelkor {
namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

unsigned gWatchdogSeconds = 10;
void (*gBeforeResolving)() = nullptr;
// The fatal signal being handled, for the watchdog.
volatile std::sig_atomic_t gFatalSignal = 0;

// Ends the process by `signal` with its default action, from any thread, whatever the masks.
[[noreturn]] void DieOf(int signal)
{
    struct sigaction action
    {
    };
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    // Inside the handler of `signal` the signal is blocked on this thread: unblocked, the one
    // raised below is delivered at once.
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(signal);
    ::_exit(128 + signal);  // only should the default action not end the process
}

// Async-signal-safe: only sigaction, sigprocmask, raise and _exit.
void OnWatchdog(int)
{
    const int signal = gFatalSignal;
    DieOf(signal != 0 ? signal : SIGALRM);
}

void OnFatalSignal(int signal)
{
    // Not async-signal-safe, like the filter it stands for: the process is ending anyway and
    // the trace in the log is worth the risk. Should a step hang (a logging lock the fault left
    // held, a slow resolver), the watchdog ends the process by this same signal.
    gFatalSignal = signal;
    struct sigaction watchdog
    {
    };
    watchdog.sa_handler = OnWatchdog;
    sigemptyset(&watchdog.sa_mask);
    watchdog.sa_flags = SA_ONSTACK;
    ::sigaction(SIGALRM, &watchdog, nullptr);
    ::alarm(gWatchdogSeconds);
    if (Loggers::main)
    {
        ZLOG_INFO(spdlog::default_logger_raw(), "flushing log due to fatal signal {}", signal);
        const StackTrace trace = CurrentStackTrace();
        {
            SpdLogStream stream(Loggers::main, spdlog::level::critical);
            stream << FormatStackAddresses(trace);
        }
        FlushZelkorLog(true);
        if (gBeforeResolving != nullptr)
            gBeforeResolving();
        {
            SpdLogStream stream(Loggers::main, spdlog::level::critical);
            stream << FormatStackTrace(trace);
        }
        FlushZelkorLog(true);
    }
    // SA_RESETHAND restored the default action: raising again ends the process with the signal.
    DieOf(signal);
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

namespace Detail {

void SetCrashWatchdogForTesting(std::chrono::seconds delay, void (*beforeResolving)())
{
    gWatchdogSeconds = static_cast<unsigned>(delay.count());
    gBeforeResolving = beforeResolving;
}

}  // namespace Detail

}  // namespace Zelkor
