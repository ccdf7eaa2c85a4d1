/*
 * Gathers formatted log lines through the log callback and lets a test wait for them or query
 * them. The callback stores each ordinary line, or notes the awaited marker, under mMutex and then
 * wakes the waiters. Queries for a complete picture call Sync first, while the Wait functions
 * watch lines as they arrive.
 */
#include "zelkor_base/testing/LogCapture.h"

#include "zelkor_base/Logging.h"

#include <spdlog/async.h>

#include <gtest/gtest.h>

#include <algorithm>

namespace Zelkor::Testing {

namespace {

// A line holding this text is never stored, so tests must not log it themselves.
constexpr const char* kMarkerPrefix = "log-capture-marker-";

// Writes through the same worker and sinks as every category logger, so that its records
// queue behind theirs; not registered, so no level setting reaches it.
spdlog::logger& MarkerLogger()
{
    // Built once, from the sink and thread pool present at the first call, so logging must be set
    // up before the first capture.
    static const std::shared_ptr<spdlog::logger> logger = [] {
        auto created =
            std::make_shared<spdlog::async_logger>("log-capture", Loggers::callback_sink, spdlog::thread_pool());
        created->set_level(spdlog::level::info);
        return created;
    }();
    return *logger;
}

}  // namespace

LogCapture::LogCapture()
{
    SetLogCallback([this](spdlog::memory_buf_t& line) {
        std::string text(line.data(), line.size());
        std::lock_guard lock(mMutex);
        if (text.find(kMarkerPrefix) == std::string::npos)
            mLines.push_back(std::move(text));
        else if (!mMarker.empty() && text.find(mMarker) != std::string::npos)
            mMarkerSeen = true;
        mChanged.notify_all();
    });
    // Needs the callback installed above, through which the marker returns.
    Sync();
    std::lock_guard lock(mMutex);
    mLines.clear();
}

LogCapture::~LogCapture() { SetLogCallback({}); }

bool LogCapture::WaitFor(const std::string& text, std::chrono::milliseconds timeout)
{
    return WaitForCount(text, 1, timeout);
}

bool LogCapture::WaitForCount(const std::string& text, std::size_t count, std::chrono::milliseconds timeout)
{
    std::unique_lock lock(mMutex);
    return mChanged.wait_for(lock, timeout, [&] { return CountLocked(text) >= count; });
}

bool LogCapture::WaitUntil(const Match& matches, std::chrono::milliseconds timeout)
{
    // `matches` runs with mMutex held, so it must not call this capture's methods.
    std::unique_lock lock(mMutex);
    return mChanged.wait_for(lock, timeout, [&] { return std::any_of(mLines.begin(), mLines.end(), matches); });
}

void LogCapture::Sync()
{
    std::unique_lock lock(mMutex);
    // The closing ";" keeps marker 1 from being found inside marker 12.
    mMarker = kMarkerPrefix + std::to_string(++mMarkers) + ";";
    mMarkerSeen = false;
    const std::string marker = mMarker;
    // Released before logging: the callback needs this mutex, and a full queue would otherwise
    // leave caller and worker waiting for each other.
    lock.unlock();
    MarkerLogger().info("{}", marker);
    lock.lock();
    EXPECT_TRUE(mChanged.wait_for(lock, kDefaultWait, [&] { return mMarkerSeen; })) << "the log marker did not arrive";
    // A marker that arrives after the time-out now matches nothing and is dropped.
    mMarker.clear();
}

std::vector<std::string> LogCapture::Lines()
{
    // Sync locks mMutex itself, so it has to come before the lock here.
    Sync();
    std::lock_guard lock(mMutex);
    return mLines;
}

std::vector<std::string> LogCapture::LinesContaining(const std::string& text)
{
    std::vector<std::string> found;
    // Lines() returns a copy, so moving strings out leaves mLines intact.
    for (auto& line : Lines())
        if (line.find(text) != std::string::npos)
            found.push_back(std::move(line));
    return found;
}

std::size_t LogCapture::Count(const std::string& text)
{
    Sync();
    std::lock_guard lock(mMutex);
    return CountLocked(text);
}

bool LogCapture::Contains(const std::string& text) { return Count(text) > 0; }

// The caller must hold mMutex. A line holding `text` twice counts once, and an empty `text`
// matches every line.
std::size_t LogCapture::CountLocked(const std::string& text) const
{
    return static_cast<std::size_t>(
        std::count_if(mLines.begin(), mLines.end(), [&](const std::string& l) { return l.find(text) != l.npos; }));
}

}  // namespace Zelkor::Testing
