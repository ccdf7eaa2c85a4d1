// Set-up shared by every fuzz target, run once before the first input (libFuzzer calls it;
// so does the replay driver): logging set up with the console off and every logger quiet,
// since the code under test logs through loggers that exist only after the set-up.
#include "zelkor_base/Logging.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    Zelkor::InitializeLogger(nullptr, false);
    Zelkor::ApplyLoggerSettings({{"*", spdlog::level::off}});
    return 0;
}
