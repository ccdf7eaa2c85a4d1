/*
 * Forwards calls to the task state shared by all copies of a handle; enabling, disabling or
 * cancelling through an empty handle does nothing.
 */
#include "task_executor/TaskHandle.h"

#include "task_executor/TaskHandleInternals.h"

#include "zelkor_base/Assert.h"

namespace Zelkor::Tasks {

TaskHandle::TaskHandle(std::shared_ptr<Detail::TaskHandleInternals> internals) : mInternals(std::move(internals)) {}

void TaskHandle::EnableTask() const
{
    if (mInternals)
        mInternals->EnableTask();
}

void TaskHandle::DisableTask() const
{
    if (mInternals)
        mInternals->DisableTask();
}

void TaskHandle::Cancel() const
{
    if (mInternals)
        mInternals->Cancel();
}

Graph::RegistrationHandle TaskHandle::RegisterCancelCallback(std::function<void()> callback) const
{
    // An empty handle has no task to keep the callback, so validity is a precondition here.
    ZELKOR_ASSERT(Valid());
    return mInternals->RegisterCancelCallback(std::move(callback));
}

}  // namespace Zelkor::Tasks
