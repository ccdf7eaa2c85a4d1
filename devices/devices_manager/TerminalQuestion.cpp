/*
 * Asks a yes/no question on a terminal device that it opens itself and turns the typed line into a
 * bool, with no as the result of each failure. AskOnTerminal opens the terminal, ties the stop
 * token to an eventfd, waits for its turn, writes the prompt and lets ReadLine poll both
 * descriptors until a line, the deadline or the stop. One process-wide QuestionTurn keeps prompts
 * and answers of different threads from mixing. Each Take that returns true needs a later Give, or
 * the other callers wait until they are stopped.
 */
#include "devices_manager/TerminalQuestion.h"

#include "zelkor_base/Logging.h"
#include "zelkor_base/Utilities.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace Zelkor {

namespace {

// Owns one descriptor and closes it at the end of the scope, unless it is negative as after a
// failed open. Copying is deleted because two owners would close the same number twice.
class FileDescriptor
{
public:
    explicit FileDescriptor(int fd) : mFd(fd) {}
    ~FileDescriptor()
    {
        if (mFd >= 0)
            ::close(mFd);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return mFd; }

private:
    int mFd;
};

// One question on the terminal at a time.
class QuestionTurn
{
public:
    // A stop request ends the wait, but the result is still the predicate: false while another
    // question is open, true when the turn is free even though a stop was already requested.
    bool Take(std::stop_token stop)
    {
        std::unique_lock lock(mMutex);
        if (!mChanged.wait(lock, stop, [&] { return !mBusy; }))
            return false;
        mBusy = true;
        return true;
    }
    void Give()
    {
        {
            std::lock_guard lock(mMutex);
            mBusy = false;
        }
        mChanged.notify_all();
    }

private:
    std::mutex mMutex;
    std::condition_variable_any mChanged;
    bool mBusy = false;
};

QuestionTurn& Turn()
{
    static QuestionTurn turn;
    return turn;
}

bool IsYes(const std::string& line)
{
    std::string answer = Utilities::Trim(line);
    for (char& c : answer)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return answer == "y" || answer == "yes";
}

void WriteAll(int fd, const std::string& text)
{
    std::size_t done = 0;
    while (done < text.size())
    {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += static_cast<std::size_t>(n);
    }
}

// The answer line, or nothing for end of input, a time-out, a stop or an error.
std::optional<std::string> ReadLine(int fd, int wake, std::chrono::milliseconds timeout)
{
    constexpr std::size_t kLongestAnswer = 256;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string line;
    for (;;)
    {
        // Recomputed each round, so signals and partial reads do not stretch the time-out; a rest
        // below 1 ms truncates to 0 and counts as expired.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return std::nullopt;
        pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
        const int ready = ::poll(fds, 2, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0 || (fds[1].revents & POLLIN))
            return std::nullopt;
        char buffer[64];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            return std::nullopt;
        line.append(buffer, static_cast<std::size_t>(n));
        if (const auto end = line.find('\n'); end != std::string::npos)
            return line.substr(0, end);
        if (line.size() > kLongestAnswer)
            return std::nullopt;
    }
}

}  // namespace

bool AskOnTerminal(const std::string& question, std::stop_token stop, const TerminalQuestionOptions& options)
{
    FileDescriptor terminal(::open(options.terminal.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (terminal.get() < 0)
    {
        ZLOG_WARN(Loggers::usb, "No terminal to ask '{}' on ({}): answering no", question,
                  Utilities::GetLastErrorString());
        return false;
    }
    FileDescriptor wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (wake.get() < 0)
        return false;
    // Declared after wake, so it is destroyed first, and its destructor waits for a callback
    // running on another thread: the descriptor is still open whenever the callback writes. For a
    // stop requested earlier the callback runs right here, and the eventfd stays readable until
    // ReadLine polls it.
    std::stop_callback onStop(stop, [fd = wake.get()] {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof one);
    });

    if (!Turn().Take(stop))
        return false;
    WriteAll(terminal.get(), question + " [y/N] ");
    const std::optional<std::string> line = ReadLine(terminal.get(), wake.get(), options.timeout);
    if (!line)
        WriteAll(terminal.get(), "\n");
    Turn().Give();

    const bool yes = line && IsYes(*line);
    ZLOG_INFO(Loggers::usb, "Answer to '{}': {}", question, !line ? "none (no)" : yes ? "yes" : "no");
    return yes;
}

DeviceQuestion TerminalDeviceQuestion(TerminalQuestionOptions options)
{
    return [options = std::move(options)](const std::string& text, const std::string& title, std::stop_token stop) {
        return AskOnTerminal(title + ": " + text, std::move(stop), options);
    };
}

}  // namespace Zelkor
