#pragma once
// A handle of one task of a TaskExecutor. A task is a function with a name, a priority and a
// delay (one-shot) or period (repeating); it is created Disabled, runs only while enabled, can
// be disabled and enabled again, and cancelled for good. Copies of a handle share the one task.
// Dropping a handle does not stop the task: a queued or executing run holds a handle of its own,
// so owners cancel (or disable) their tasks before they let go of them.
//
// A task never runs concurrently with itself. Its function receives the task's own handle and
// may enable or disable it (or any other task); it must not cancel it: Cancel waits for the
// run in progress to end.

#include "zelkor_base/RegistrationHandle.h"

#include <functional>
#include <memory>

namespace Zelkor::Tasks {

namespace Detail {
class TaskHandleInternals;
}  // namespace Detail

class TaskHandle
{
public:
    TaskHandle() = default;
    explicit TaskHandle(std::shared_ptr<Detail::TaskHandleInternals> internals);

    // Disabled -> Waiting (a run is queued), WaitingDisabled -> Waiting, RunningDisabled ->
    // Running; ignored on a cancelled task. Enabling a one-shot task after its run ends the process.
    void EnableTask() const;
    // Waiting -> WaitingDisabled (its queued run will do nothing), Running -> RunningDisabled.
    void DisableTask() const;
    // Cancelled for good. Calls the cancel callbacks on this thread, then waits for a run in
    // progress on another thread to end; the task's function is released once no run uses it.
    void Cancel() const;
    // Called by Cancel (every time it is called). The handle must be valid.
    Graph::RegistrationHandle RegisterCancelCallback(std::function<void()> callback) const;

    bool Valid() const { return mInternals != nullptr; }
    const std::shared_ptr<Detail::TaskHandleInternals>& Internals() const { return mInternals; }

private:
    std::shared_ptr<Detail::TaskHandleInternals> mInternals;
};

}  // namespace Zelkor::Tasks
