// What a log line costs the calling thread. The hot-path case is a debug line on a logger
// left at info: one inline level test, arguments not evaluated. The kez loggers keep a
// backtrace of every record, so a debug line there is formatted and stored even below the level.

#include "zelkor_base/Logging.h"

#include <benchmark/benchmark.h>

namespace Zelkor::Testing {
namespace {

void BM_DebugLineBelowLevel(benchmark::State& state)
{
    Loggers::device->set_level(spdlog::level::info);
    std::int64_t sample = 0;
    for (auto _ : state)
    {
        ZLOG_DEBUG(Loggers::device, "sample {} at offset {}", sample, 42);
        benchmark::DoNotOptimize(++sample);
    }
}
BENCHMARK(BM_DebugLineBelowLevel);

void BM_DebugLineBelowLevelWithBacktrace(benchmark::State& state)
{
    Loggers::kez__fpga->set_level(spdlog::level::info);
    std::int64_t sample = 0;
    for (auto _ : state)
    {
        ZLOG_DEBUG(Loggers::kez__fpga, "sample {} at offset {}", sample, 42);
        benchmark::DoNotOptimize(++sample);
    }
}
BENCHMARK(BM_DebugLineBelowLevelWithBacktrace);

// An enabled line is queued for the worker (the console is off here, so the worker drops it).
void BM_InfoLineQueued(benchmark::State& state)
{
    Loggers::graph->set_level(spdlog::level::info);
    std::int64_t sample = 0;
    for (auto _ : state)
    {
        ZLOG_INFO(Loggers::graph, "sample {} at offset {}", sample, 42);
        benchmark::DoNotOptimize(++sample);
    }
}
BENCHMARK(BM_InfoLineQueued);

}  // namespace
}  // namespace Zelkor::Testing
