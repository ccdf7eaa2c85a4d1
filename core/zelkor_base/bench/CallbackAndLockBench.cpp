// Cost of a callback invoke by number of subscribers, and of the first-come-first-served
// TicketMutex against std::mutex when several threads contend for one lock.
#include "zelkor_base/CallbackProvider.h"
#include "zelkor_base/TicketMutex.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <mutex>
#include <vector>

namespace Zelkor::Testing {
namespace {

using Graph::CallbackProvider;
using Graph::RegistrationHandle;

void CallbackInvoke(benchmark::State& state)
{
    CallbackProvider<void(uint64_t)> provider;
    std::vector<RegistrationHandle> handles;
    uint64_t sink = 0;
    for (int64_t i = 0; i < state.range(0); ++i)
        handles.push_back(provider.RegisterCallback([&sink](uint64_t value) {
            sink += value;
            benchmark::DoNotOptimize(sink);
        }));
    uint64_t value = 0;
    for (auto _ : state)
        provider.Invoke(++value);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(CallbackInvoke)->ArgName("subscribers")->Arg(1)->Arg(8);

// One short critical section per iteration on a lock shared by every benchmark thread.
template <typename Mutex>
void ContendedLock(benchmark::State& state)
{
    static Mutex mutex;
    static uint64_t guarded = 0;
    for (auto _ : state)
    {
        std::lock_guard lock(mutex);
        ++guarded;
        benchmark::DoNotOptimize(guarded);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(ContendedLock<Zelkor::TicketMutex>)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(ContendedLock<std::mutex>)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

}  // namespace
}  // namespace Zelkor::Testing
