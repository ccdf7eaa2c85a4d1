#pragma once
// Small helpers shared by the executor and mailbox tests (log capture and death tests:
// zelkor_base/testing).

#include "zelkor_base/Logging.h"
#include "zelkor_base/testing/DeathTestLog.h"
#include "zelkor_base/testing/LogCapture.h"
#include "zelkor_base/testing/WaitUntil.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Zelkor::Testing {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Generous: these bounds only decide how long a failing test hangs.
inline constexpr auto kPatience = 10s;

// A one-way door: threads wait until it is opened.
class Gate
{
public:
    void Open()
    {
        {
            std::lock_guard lock(mMutex);
            mOpen = true;
        }
        mCondition.notify_all();
    }
    bool Wait(std::chrono::milliseconds timeout = kPatience)
    {
        std::unique_lock lock(mMutex);
        return mCondition.wait_for(lock, timeout, [this] { return mOpen; });
    }
    bool IsOpen()
    {
        std::lock_guard lock(mMutex);
        return mOpen;
    }

private:
    std::mutex mMutex;
    std::condition_variable mCondition;
    bool mOpen = false;
};

// Ordered record of events from several threads.
class EventLog
{
public:
    void Add(std::string event)
    {
        std::lock_guard lock(mMutex);
        mEvents.push_back(std::move(event));
    }
    std::vector<std::string> Events()
    {
        std::lock_guard lock(mMutex);
        return mEvents;
    }
    std::size_t Size()
    {
        std::lock_guard lock(mMutex);
        return mEvents.size();
    }

private:
    std::mutex mMutex;
    std::vector<std::string> mEvents;
};

// Threads of this process whose name is exactly the given one.
inline int CountThreadsNamed(const std::string& name)
{
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    {
        std::ifstream comm(entry.path() / "comm");
        std::string line;
        if (std::getline(comm, line) && line == name)
            ++count;
    }
    return count;
}

}  // namespace Zelkor::Testing
