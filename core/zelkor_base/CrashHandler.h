#pragma once
// The program's last word on a fatal signal (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT):
// log a stack trace at critical, flush the logs, then let the signal end the process.
// Installed by the program's main only; a shared library never installs it.

namespace Zelkor {

void InstallCrashHandler();

}  // namespace Zelkor
