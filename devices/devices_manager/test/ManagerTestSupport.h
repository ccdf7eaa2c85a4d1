#pragma once
// Shared pieces of the enumerator and worker tests: an environment-variable guard and a log
// recorder.

#include "zelkor_base/testing/ScopedEnvironment.h"
#include "zelkor_base/DeviceType.h"
#include "zelkor_base/Logging.h"
#include "zelkor_base/Utilities.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace Zelkor::DeviceType_impl {
// Device types in test messages by name.
inline std::ostream& operator<<(std::ostream& os, DeviceType type) { return os << EnumToName(type); }
}  // namespace Zelkor::DeviceType_impl

namespace Zelkor::Testing {

using EnvGuard = ScopedEnvironment;

// Records every formatted log line. Logging is asynchronous: Sync() logs a marker and waits
// until it arrives, so every earlier record has arrived too.
class LogCapture
{
public:
    LogCapture()
    {
        SetLogCallback([this](spdlog::memory_buf_t& line) {
            std::lock_guard lock(mMutex);
            mLines.emplace_back(line.data(), line.size());
            mChanged.notify_all();
        });
    }
    ~LogCapture() { SetLogCallback({}); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    bool WaitFor(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10))
    {
        std::unique_lock lock(mMutex);
        return mChanged.wait_for(lock, timeout, [&] { return CountLocked(text) > 0; });
    }
    void Sync()
    {
        const std::string marker = "log-sync-marker-" + std::to_string(++mMarkers);
        ZLOG_INFO(Loggers::test, "{}", marker);
        EXPECT_TRUE(WaitFor(marker));
    }
    // Lines containing the text, after a Sync.
    std::size_t Count(const std::string& text)
    {
        Sync();
        std::lock_guard lock(mMutex);
        return CountLocked(text);
    }

    // Every line so far, after a Sync.
    std::vector<std::string> Lines()
    {
        Sync();
        std::lock_guard lock(mMutex);
        return mLines;
    }

private:
    std::size_t CountLocked(const std::string& text) const
    {
        return static_cast<std::size_t>(
            std::count_if(mLines.begin(), mLines.end(), [&](const std::string& l) { return l.find(text) != l.npos; }));
    }
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<std::string> mLines;
    int mMarkers = 0;
};

}  // namespace Zelkor::Testing
