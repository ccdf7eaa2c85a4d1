#pragma once
// The injectable service that owns the process's named task executors. Components look it up
// by TaskExecutorProvider in their DependencyInjector and never create executors of their own,
// so all tasks of the device layer share one pool of workers.

#include "task_executor/TaskExecutor.h"

#include "zelkor_base/DependencyInjector.h"

#include <memory>

namespace Zelkor::Graph {

class TaskExecutorProvider : public virtual DependencyInjectionBase
{
public:
    // Each returns a new shared owner of the same executor on every call.
    virtual std::shared_ptr<Tasks::TaskExecutor> GetTaskExecutor() const = 0;
    virtual std::shared_ptr<Tasks::TaskExecutor> GetRenderTaskExecutor() const = 0;
    virtual std::shared_ptr<Tasks::TaskExecutor> GetMemoryDeleterTaskExecutor() const = 0;
};

// "TaskWorker" (thread count from ZELKOR_THREAD_COUNT, else the hardware thread count),
// "RenderTaskWorker" and "MemoryDeleterTaskWorker" (one thread each), created in that order and
// released in the reverse one. An executor lives on, with its workers, while anyone else still
// holds it.
class DefaultTaskExecutorProvider : public TaskExecutorProvider
{
public:
    DefaultTaskExecutorProvider();
    ~DefaultTaskExecutorProvider() override;

    std::shared_ptr<Tasks::TaskExecutor> GetTaskExecutor() const override;
    std::shared_ptr<Tasks::TaskExecutor> GetRenderTaskExecutor() const override;
    std::shared_ptr<Tasks::TaskExecutor> GetMemoryDeleterTaskExecutor() const override;

private:
    std::shared_ptr<Tasks::TaskExecutor> mTaskExecutor;
    std::shared_ptr<Tasks::TaskExecutor> mRenderTaskExecutor;
    std::shared_ptr<Tasks::TaskExecutor> mMemoryDeleterTaskExecutor;
};

}  // namespace Zelkor::Graph
