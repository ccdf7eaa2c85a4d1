// Latency and throughput of period-0 tasks and of the mailbox, the paths the device layer's
// USB-data task and mailbox take.
#include "task_executor/Mailbox.h"
#include "task_executor/TaskExecutor.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

namespace Zelkor::Testing {
namespace {

using Tasks::TaskExecutor;
using Tasks::TaskHandle;

// One enable of a self-disabling period-0 task until its run has happened (the caller polls).
void BM_EnableToRunLatency(benchmark::State& state)
{
    TaskExecutor executor(static_cast<uint64_t>(state.range(0)), "BenchLatency");
    std::atomic<uint64_t> runs{0};
    TaskHandle task = executor.CreateRepeatingTask(
        [&](TaskHandle& self) {
            self.DisableTask();
            runs.fetch_add(1, std::memory_order_release);
        },
        "latency", 0, 0);
    uint64_t seen = 0;
    for (auto _ : state)
    {
        task.EnableTask();
        while (runs.load(std::memory_order_acquire) == seen)
            std::this_thread::yield();  // leaves the core to the worker on a busy machine
        ++seen;
    }
    task.Cancel();
}
BENCHMARK(BM_EnableToRunLatency)->Arg(1)->Arg(4)->UseRealTime();

// Runs per second of a self-disabling period-0 task that another thread keeps enabling, as
// the USB read thread does with the data-processing task.
void BM_ReenabledTaskThroughput(benchmark::State& state)
{
    TaskExecutor executor(static_cast<uint64_t>(state.range(0)), "BenchThroughput");
    std::atomic<uint64_t> runs{0};
    TaskHandle task = executor.CreateRepeatingTask(
        [&](TaskHandle& self) {
            self.DisableTask();
            runs.fetch_add(1, std::memory_order_release);
        },
        "throughput", 0, 0);
    std::atomic<bool> stop{false};
    std::thread producer([&] {
        while (!stop.load(std::memory_order_relaxed))
            task.EnableTask();
    });
    uint64_t seen = runs.load();
    for (auto _ : state)
    {
        while (runs.load(std::memory_order_acquire) == seen)
            std::this_thread::yield();  // leaves the core to the worker on a busy machine
        seen = runs.load(std::memory_order_acquire);
    }
    stop = true;
    producer.join();
    task.Cancel();
    state.counters["runs/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReenabledTaskThroughput)->Arg(1)->Arg(4)->UseRealTime();

// One post until its future is ready.
void BM_MailboxPostToHandleLatency(benchmark::State& state)
{
    TaskExecutor executor(static_cast<uint64_t>(state.range(0)), "BenchMailbox");
    uint64_t handled = 0;
    Zelkor::Mailbox<uint64_t> mailbox(executor, [&](uint64_t value) { handled += value; });
    for (auto _ : state)
        mailbox.Post(1, false).get();
    benchmark::DoNotOptimize(handled);
}
BENCHMARK(BM_MailboxPostToHandleLatency)->Arg(1)->Arg(4)->UseRealTime();

// Posts per second when the poster does not wait for each message (a batch of 256, then the last one's future).
void BM_MailboxPostThroughput(benchmark::State& state)
{
    TaskExecutor executor(4, "BenchMailbox");
    uint64_t handled = 0;
    Zelkor::Mailbox<uint64_t> mailbox(executor, [&](uint64_t value) { handled += value; });
    constexpr int kBatch = 256;
    for (auto _ : state)
    {
        std::future<bool> last;
        for (int i = 0; i < kBatch; ++i)
            last = mailbox.Post(1, false);
        last.get();
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    benchmark::DoNotOptimize(handled);
}
BENCHMARK(BM_MailboxPostThroughput)->UseRealTime();

// A plain run through the ready queue and back.
void BM_AddTaskRoundTrip(benchmark::State& state)
{
    TaskExecutor executor(1, "BenchAddTask");
    std::atomic<uint64_t> runs{0};
    uint64_t seen = 0;
    for (auto _ : state)
    {
        executor.AddTask([&] { runs.fetch_add(1, std::memory_order_release); }, nullptr, 0);
        while (runs.load(std::memory_order_acquire) == seen)
            std::this_thread::yield();  // leaves the core to the worker on a busy machine
        ++seen;
    }
}
BENCHMARK(BM_AddTaskRoundTrip)->UseRealTime();

}  // namespace
}  // namespace Zelkor::Testing
