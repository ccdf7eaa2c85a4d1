#pragma once
// Collects the formatted log lines that the asynchronous logger writes while an instance
// lives. Records written before Lines() on the calling thread are all present when it
// returns: it logs a marker and waits until the one logging worker has written it.

#include "zelkor_base/Logging.h"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Zelkor::Testing {

class CapturedLogLines
{
public:
    CapturedLogLines()
    {
        SetLogCallback([this](spdlog::memory_buf_t& line) {
            std::lock_guard lock(mMutex);
            mLines.emplace_back(line.data(), line.size());
        });
    }
    ~CapturedLogLines() { SetLogCallback({}); }
    CapturedLogLines(const CapturedLogLines&) = delete;
    CapturedLogLines& operator=(const CapturedLogLines&) = delete;

    // Every line written so far, the marker lines left out.
    std::vector<std::string> Lines()
    {
        const std::string marker = "captured-log-marker-" + std::to_string(++mMarkers);
        ZLOG_INFO(Loggers::main, "{}", marker);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline)
        {
            {
                std::lock_guard lock(mMutex);
                for (const auto& line : mLines)
                    if (line.find(marker) != std::string::npos)
                        return WithoutMarkers();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        std::lock_guard lock(mMutex);
        return WithoutMarkers();
    }

    // The lines that contain the given text.
    std::vector<std::string> LinesContaining(const std::string& text)
    {
        std::vector<std::string> found;
        for (auto& line : Lines())
            if (line.find(text) != std::string::npos)
                found.push_back(std::move(line));
        return found;
    }

private:
    // Called with mMutex held.
    std::vector<std::string> WithoutMarkers()
    {
        std::vector<std::string> result;
        for (const auto& line : mLines)
            if (line.find("captured-log-marker-") == std::string::npos)
                result.push_back(line);
        return result;
    }

    std::mutex mMutex;
    std::vector<std::string> mLines;
    int mMarkers = 0;
};

// Death tests read stderr, while records go through the asynchronous log: call this first
// inside the death statement so the assertion's record reaches stderr.
inline void MirrorLogLinesToStderr()
{
    SetLogCallback([](spdlog::memory_buf_t& line) { fwrite(line.data(), 1, line.size(), stderr); });
}

}  // namespace Zelkor::Testing
