// Main of every benchmark program: logging set up with the console off, then Google Benchmark.
#include "zelkor_base/Logging.h"

#include <benchmark/benchmark.h>

int main(int argc, char** argv)
{
    Zelkor::InitializeLogger(nullptr, false);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    Zelkor::ShutdownZelkorLog();
    return 0;
}
