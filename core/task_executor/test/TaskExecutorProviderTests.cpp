/*
 * Checks that the default provider owns three separate executors, hands out the same shared ones
 * on each call and releases them in reverse order. Small helpers run tasks on an executor's
 * workers, either to read the thread name or to plant a thread-local object whose destructor logs
 * the end of that thread. The environment variable that sizes the general executor is set for the
 * length of a test, before the provider is built.
 */
#include "task_executor/TaskExecutorProvider.h"

#include "task_executor/testing/TaskTestSupport.h"

#include "zelkor_base/Utilities.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <future>
#include <latch>
#include <optional>

namespace Zelkor::Testing {

using Graph::DefaultTaskExecutorProvider;
using Graph::TaskExecutorProvider;
using Tasks::TaskExecutor;

namespace {
// Runs on a worker and reads that thread's own name. The task refers to the local promise, which
// is fine because get() blocks until the value has been set.
std::string ThreadNameOn(TaskExecutor& executor)
{
    std::promise<std::string> name;
    executor.AddTask(
        [&] {
            char buffer[64] = {};
            pthread_getname_np(pthread_self(), buffer, sizeof buffer);
            name.set_value(buffer);
        },
        nullptr, 0);
    return name.get_future().get();
}

// Records, when a worker thread ends, which executor it belonged to.
EventLog gThreadEnds;
struct ThreadEndRecorder
{
    std::string label;
    ~ThreadEndRecorder() { gThreadEnds.Add(label); }
};
// Empty in each thread until MarkWorker fills it, so threads that were not marked log nothing when
// they end.
thread_local std::optional<ThreadEndRecorder> tThreadEnd;

// Marks whichever worker takes the task, so an executor with several workers still yields one
// event. The wait ensures the mark is in place on return.
void MarkWorker(TaskExecutor& executor, const std::string& label)
{
    std::promise<void> done;
    executor.AddTask(
        [&] {
            // Built in place and labelled afterwards, because destroying a temporary recorder
            // would log a thread end at once.
            tThreadEnd.emplace();
            tThreadEnd->label = label;
            done.set_value();
        },
        nullptr, 0);
    done.get_future().wait();
}

// Must be constructed before the executors whose size it is to decide. The destructor clears the
// variable and does not bring back an earlier value.
class ThreadCountVariable
{
public:
    explicit ThreadCountVariable(const char* value) { Utilities::SetEnvironmentVar("ZELKOR_THREAD_COUNT", value); }
    ~ThreadCountVariable() { Utilities::ClearEnvironmentVar("ZELKOR_THREAD_COUNT"); }
};
}  // namespace

TEST(TaskExecutorProvider, ThreeNamedExecutorsSharedByTheirGetters)
{
    ThreadCountVariable count("2");
    auto provider = std::make_shared<DefaultTaskExecutorProvider>();
    const TaskExecutorProvider& service = *provider;

    EXPECT_EQ(service.GetTaskExecutor(), service.GetTaskExecutor());
    EXPECT_NE(service.GetTaskExecutor(), service.GetRenderTaskExecutor());
    EXPECT_NE(service.GetTaskExecutor(), service.GetMemoryDeleterTaskExecutor());
    EXPECT_NE(service.GetRenderTaskExecutor(), service.GetMemoryDeleterTaskExecutor());

    struct Case
    {
        std::shared_ptr<TaskExecutor> executor;
        std::string name, threadName;
        uint64_t threads;
    };
    // Only the general executor follows the variable, which is 2 here; the other two have one
    // worker each. Thread names hold 15 bytes, so the 16 letters of RenderTaskWorker lose the last
    // one.
    const Case cases[] = {
        {service.GetTaskExecutor(), "TaskWorker", "TaskWorker", 2},
        {service.GetRenderTaskExecutor(), "RenderTaskWorker", "RenderTaskWorke", 1},
        {service.GetMemoryDeleterTaskExecutor(), "MemoryDeleterTaskWorker", "MemoryDeleterTa", 1},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        ASSERT_NE(c.executor, nullptr);
        EXPECT_EQ(c.executor->Name(), c.name);
        EXPECT_EQ(c.executor->ThreadCount(), c.threads);
        EXPECT_EQ(ThreadNameOn(*c.executor), c.threadName);
        // All workers hold a run at once, so each has named itself by then.
        std::latch all(static_cast<std::ptrdiff_t>(c.threads));
        // The tasks refer to the latch on this stack frame, so the wait for idle below must come
        // before the end of the loop body.
        for (uint64_t i = 0; i < c.threads; ++i)
            c.executor->AddTask([&] { all.arrive_and_wait(); }, nullptr, 0);
        c.executor->WaitForIdle();
        EXPECT_EQ(CountThreadsNamed(c.threadName), static_cast<int>(c.threads));
    }
}

TEST(TaskExecutorProvider, ReleasesExecutorsInReverseOrderJoiningEach)
{
    {
        auto provider = std::make_unique<DefaultTaskExecutorProvider>();
        MarkWorker(*provider->GetTaskExecutor(), "general");
        MarkWorker(*provider->GetRenderTaskExecutor(), "render");
        MarkWorker(*provider->GetMemoryDeleterTaskExecutor(), "memory deleter");
        provider.reset();
    }
    // This order is certain only if each executor has joined its worker before the next one is
    // released.
    EXPECT_EQ(gThreadEnds.Events(), (std::vector<std::string>{"memory deleter", "render", "general"}));
}

TEST(TaskExecutorProvider, ExecutorHeldElsewhereOutlivesTheProvider)
{
    ThreadCountVariable count("1");
    std::shared_ptr<TaskExecutor> kept;
    {
        DefaultTaskExecutorProvider provider;
        kept = provider.GetTaskExecutor();
    }
    // Nobody else held these two, so their threads were joined when the provider went.
    EXPECT_EQ(CountThreadsNamed("RenderTaskWorke"), 0);
    EXPECT_EQ(CountThreadsNamed("MemoryDeleterTa"), 0);
    std::promise<void> ran;
    kept->AddTask([&] { ran.set_value(); }, nullptr, 0);
    EXPECT_EQ(ran.get_future().wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(CountThreadsNamed("TaskWorker"), 1);
    // Drops the last reference, which destroys the executor and joins its worker before the count
    // is taken.
    kept.reset();
    EXPECT_EQ(CountThreadsNamed("TaskWorker"), 0);
}

TEST(TaskExecutorProvider, FoundThroughItsInterfaceInAnInjector)
{
    DependencyInjector injector;
    EXPECT_FALSE(injector.HasInterface<TaskExecutorProvider>());
    auto service = std::make_shared<DefaultTaskExecutorProvider>();
    // Added as the injector's base type, yet found by the provider interface below, and it must be
    // the same object and not a copy.
    injector.Add(std::static_pointer_cast<DependencyInjectionBase>(service));
    ASSERT_TRUE(injector.HasInterface<TaskExecutorProvider>());
    const auto provider = injector.GetInterface<TaskExecutorProvider>();
    EXPECT_EQ(provider.get(), service.get());
    EXPECT_EQ(provider->GetTaskExecutor()->Name(), "TaskWorker");
}

}  // namespace Zelkor::Testing
