#pragma once
// Holds a recording's processing thread back, as a busy host does, while the intake goes on: the
// test closes it, the thread waits where it passes it (a collection's memory listener, or
// DataRecorderTimings::mBeforeStoring) until the test opens it again.
//
//     ProcessingGate gate;
//     timings.mBeforeStoring = [&gate] { gate.Pass(); };
//     gate.Close();  ... feed ...  ASSERT_TRUE(WaitUntil([&] { return gate.Holds(); }));  gate.Open();

#include <condition_variable>
#include <mutex>

namespace Zelkor::Testing {

class ProcessingGate
{
public:
    void Close()
    {
        std::lock_guard lock(mMutex);
        mClosed = true;
    }
    void Open()
    {
        {
            std::lock_guard lock(mMutex);
            mClosed = false;
        }
        mCondition.notify_all();
    }
    // Whether the processing thread waits at the gate.
    bool Holds() const
    {
        std::lock_guard lock(mMutex);
        return mHolding;
    }
    void Pass()
    {
        std::unique_lock lock(mMutex);
        mHolding = mClosed;
        mCondition.wait(lock, [this] { return !mClosed; });
        mHolding = false;
    }

private:
    mutable std::mutex mMutex;
    std::condition_variable mCondition;
    bool mClosed = false;
    bool mHolding = false;
};

}  // namespace Zelkor::Testing
