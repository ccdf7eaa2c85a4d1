#pragma once
// Turns calls from many threads into messages handled one at a time, in the order they were
// posted, on a task executor. Any thread (the handler included) posts; a repeating period-0
// task drains the queue. State that only the handler touches therefore needs no lock, and its
// owner can assert IsOnMailboxThread().
//
// Each post yields a future that becomes true once the handler has finished with the message.
// With captureExceptions set, a handler exception is delivered through that future and the
// next message is handled; without it the exception ends the process. Messages still queued
// when the mailbox is destroyed are never handled: their futures report a broken promise. The
// mailbox must be destroyed on a thread other than the one draining it.
//
// Locks: the drain disables its task (the task's lock) while holding mMutex; Post releases
// mMutex before it enables the task.

#include "task_executor/TaskExecutor.h"
#include "task_executor/TaskHandle.h"

#include "zelkor_base/Assert.h"

#include <atomic>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

namespace Zelkor {

template <class M>
class Mailbox
{
public:
    using Handler = std::function<void(M)>;

    Mailbox(Tasks::TaskExecutor& executor, Handler handler) : mHandleMailFn(std::move(handler))
    {
        ZELKOR_ASSERT(mHandleMailFn);
        mTask = executor.CreateRepeatingTask([this](Tasks::TaskHandle& self) { Drain(self); }, nullptr, 0, 0);
    }

    ~Mailbox()
    {
        Close();
        mTask = {};
        mHandleMailFn = nullptr;
    }

    // Stops handling: waits for a drain in progress (it handles what is queued behind the
    // message in hand), drops what is left and leaves later posts unhandled (their futures
    // report a broken promise when the mailbox goes). For an owner that must know no message
    // runs any more before it releases what the handler uses. Not on the mailbox thread.
    void Close()
    {
        mTask.Cancel();
        std::lock_guard lock(mMutex);
        mQueue.clear();
    }

    // The task captures this mailbox's address.
    Mailbox(const Mailbox&) = delete;
    Mailbox& operator=(const Mailbox&) = delete;

    std::future<bool> Post(M message, bool captureExceptions)
    {
        std::promise<bool> promise;
        auto future = promise.get_future();
        {
            std::lock_guard lock(mMutex);
            mQueue.push_back({std::move(promise), std::move(message), captureExceptions});
        }
        mTask.EnableTask();
        return future;
    }

    // True on the thread that most recently started a drain (also after that drain ended).
    bool IsOnMailboxThread() const { return mThreadId.load(std::memory_order_relaxed) == std::this_thread::get_id(); }

private:
    struct MailEnvelope
    {
        std::promise<bool> promise;
        M message;
        bool captureExceptions;
    };

    void Drain(Tasks::TaskHandle& self)
    {
        mThreadId.store(std::this_thread::get_id(), std::memory_order_relaxed);
        while (true)
        {
            std::unique_lock lock(mMutex);
            if (mQueue.empty())
            {
                // Under the lock that posts take: a post after this enables the task again.
                self.DisableTask();
                return;
            }
            MailEnvelope envelope = std::move(mQueue.front());
            mQueue.pop_front();
            lock.unlock();

            if (envelope.captureExceptions)
            {
                try
                {
                    mHandleMailFn(std::move(envelope.message));
                }
                catch (...)
                {
                    envelope.promise.set_exception(std::current_exception());
                    continue;
                }
            }
            else
            {
                mHandleMailFn(std::move(envelope.message));
            }
            envelope.promise.set_value(true);
        }
    }

    Handler mHandleMailFn;
    Tasks::TaskHandle mTask;
    std::mutex mMutex;
    std::deque<MailEnvelope> mQueue;
    std::atomic<std::thread::id> mThreadId{};
};

}  // namespace Zelkor
