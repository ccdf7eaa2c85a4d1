#pragma once
// Test support: the formatted log lines written while a LogCapture lives.
//
//     LogCapture log;
//     device.Start();
//     EXPECT_TRUE(log.WaitFor("Started"));           // waits for a line holding the text
//     EXPECT_EQ(log.Count("Capture failure"), 0u);   // every earlier record has arrived
//
// Logging is asynchronous: records reach the capture on the one logging worker. Sync()
// writes a marker through that worker and waits for it, so every record written before the
// call (on any thread that finished writing) has arrived. The queries that say "after a
// Sync" do that first; WaitFor only waits for its line. A capture starts with a Sync and
// forgets what arrived before, so a record left over from an earlier test never shows.
// The markers go through a logger of their own, whatever the levels of the others, and
// never appear in the lines. One capture at a time: it owns the log callback.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace Zelkor::Testing {

class LogCapture
{
public:
    using Match = std::function<bool(const std::string& line)>;
    // Generous: the logging worker may be slow on a loaded machine or under a sanitizer.
    static constexpr std::chrono::milliseconds kDefaultWait = std::chrono::seconds(60);

    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Waits for a line holding `text` (at least `count` of them); false after `timeout`.
    bool WaitFor(const std::string& text, std::chrono::milliseconds timeout = kDefaultWait);
    bool WaitForCount(const std::string& text, std::size_t count, std::chrono::milliseconds timeout = kDefaultWait);
    // Waits for a line that `matches` accepts.
    bool WaitUntil(const Match& matches, std::chrono::milliseconds timeout = kDefaultWait);

    // Waits until every record written before the call has arrived (a test failure if the
    // marker does not arrive within the default wait).
    void Sync();
    // After a Sync: every line, in arrival order; the ones holding `text`; how many; any.
    std::vector<std::string> Lines();
    std::vector<std::string> LinesContaining(const std::string& text);
    std::size_t Count(const std::string& text);
    bool Contains(const std::string& text);

private:
    std::size_t CountLocked(const std::string& text) const;

    std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<std::string> mLines;  // markers left out
    bool mMarkerSeen = false;
    std::string mMarker;  // the one Sync waits for
    int mMarkers = 0;
};

}  // namespace Zelkor::Testing
