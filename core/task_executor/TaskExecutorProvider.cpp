/*
 * Builds three executors up front and hands out shared ownership of them. The render and
 * memory-deleter executors have a single worker, so runs within either one never overlap.
 */
#include "task_executor/TaskExecutorProvider.h"

namespace Zelkor::Graph {

// A failing executor leaves the ones already made to the members' destructors, which join them.
DefaultTaskExecutorProvider::DefaultTaskExecutorProvider()
    : mTaskExecutor(std::make_shared<Tasks::TaskExecutor>("TaskWorker")),
      mRenderTaskExecutor(std::make_shared<Tasks::TaskExecutor>(1, "RenderTaskWorker")),
      mMemoryDeleterTaskExecutor(std::make_shared<Tasks::TaskExecutor>(1, "MemoryDeleterTaskWorker"))
{
}

DefaultTaskExecutorProvider::~DefaultTaskExecutorProvider()
{
    // Where the provider is the last owner, a reset joins that executor's workers; the executors
    // further down can still execute runs meanwhile.
    mMemoryDeleterTaskExecutor.reset();
    mRenderTaskExecutor.reset();
    mTaskExecutor.reset();
}

std::shared_ptr<Tasks::TaskExecutor> DefaultTaskExecutorProvider::GetTaskExecutor() const { return mTaskExecutor; }

std::shared_ptr<Tasks::TaskExecutor> DefaultTaskExecutorProvider::GetRenderTaskExecutor() const
{
    return mRenderTaskExecutor;
}

std::shared_ptr<Tasks::TaskExecutor> DefaultTaskExecutorProvider::GetMemoryDeleterTaskExecutor() const
{
    return mMemoryDeleterTaskExecutor;
}

}  // namespace Zelkor::Graph
