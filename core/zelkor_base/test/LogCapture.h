#pragma once
// Helpers for tests that look at what went to the log.

#include "zelkor_base/Logging.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Zelkor::Testing {

// Death tests read stderr, while records go through the log: mirror every line there.
inline void MirrorLogToStderr()
{
    SetLogCallback([](spdlog::memory_buf_t& line) { std::fwrite(line.data(), 1, line.size(), stderr); });
}

// Collects the lines the callback sink receives (on the logging worker) for the life of the object.
class CollectedLog
{
public:
    CollectedLog()
    {
        SetLogCallback([this](spdlog::memory_buf_t& line) {
            std::lock_guard lock(mMutex);
            mLines.emplace_back(line.data(), line.size());
            mChanged.notify_all();
        });
    }
    ~CollectedLog() { SetLogCallback({}); }
    CollectedLog(const CollectedLog&) = delete;
    CollectedLog& operator=(const CollectedLog&) = delete;

    // Waits (generously: the worker may be slow on a loaded machine) for a line holding `text`.
    bool WaitFor(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(20))
    {
        std::unique_lock lock(mMutex);
        return mChanged.wait_for(lock, limit, [&] { return ContainsLocked(text); });
    }

    bool Contains(const std::string& text)
    {
        std::lock_guard lock(mMutex);
        return ContainsLocked(text);
    }

    std::vector<std::string> Lines()
    {
        std::lock_guard lock(mMutex);
        return mLines;
    }

private:
    bool ContainsLocked(const std::string& text) const
    {
        for (const auto& line : mLines)
            if (line.find(text) != std::string::npos)
                return true;
        return false;
    }

    std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<std::string> mLines;
};

}  // namespace Zelkor::Testing
