#pragma once
// The program's last word on a fatal signal (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT): log
// the stack's addresses at critical and flush them, then the resolved trace, then let the
// signal end the process. Installed by the program's main only; a shared library never
// installs it.
//
// The process always ends by the signal it got, never by the watchdog: resolving the trace
// reads all the debug information and may take longer than the watchdog allows on a loaded
// machine, and a fault may leave a lock held that logging needs. When the watchdog's alarm
// comes first, it raises the fatal signal again, with its default action; the addresses are
// in the log by then unless logging itself hangs.

#include <chrono>

namespace Zelkor {

void InstallCrashHandler();

namespace Detail {
// Test seams: the watchdog's delay (10 s unless set), and a call made between the addresses
// and the resolved trace (none unless set), where a test stands in for a slow resolver.
void SetCrashWatchdogForTesting(std::chrono::seconds delay, void (*beforeResolving)());
}  // namespace Detail

}  // namespace Zelkor
