/*
 * Checks that a question put on a terminal is allowed only by "y" or "yes", and that silence, a
 * hang-up, a terminal that cannot be opened or a stop request means no. The question opens one
 * side of a pseudo-terminal by name, while the test reads the prompt and types on the master side.
 * Where something must happen during the wait, a second thread reads the prompt first, so it acts
 * only once the question has been shown.
 */
#include "devices_manager/TerminalQuestion.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace Zelkor::Testing {
namespace {

using namespace std::chrono_literals;

// A pseudo-terminal: the question opens its terminal side by name, the test types on the
// other side.
class PseudoTerminal
{
public:
    PseudoTerminal()
    {
        // O_NOCTTY keeps the pseudo-terminal from becoming the controlling terminal of the test
        // process.
        mMaster = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        EXPECT_GE(mMaster, 0);
        EXPECT_EQ(::grantpt(mMaster), 0);
        // The terminal side cannot be opened until the master has been unlocked.
        EXPECT_EQ(::unlockpt(mMaster), 0);
        // ptsname() returns a static buffer that a later call may overwrite, so the name is copied
        // at once.
        mName = ::ptsname(mMaster);
        // Keep the terminal side open so that closing the question's own descriptor does not
        // hang the line up between cases.
        mHold = ::open(mName.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios t{};
        ::tcgetattr(mHold, &t);
        t.c_lflag &= ~static_cast<tcflag_t>(ECHO);  // keep the prompt alone on the master side
        ::tcsetattr(mHold, TCSANOW, &t);
    }
    ~PseudoTerminal()
    {
        if (mHold >= 0)
            ::close(mHold);
        CloseMaster();
    }
    const std::string& Name() const { return mName; }
    void Type(const std::string& text) { ASSERT_EQ(::write(mMaster, text.data(), text.size()), ssize_t(text.size())); }
    void CloseMaster()
    {
        if (mMaster >= 0)
            ::close(mMaster);
        // Marks it closed, so the destructor does not close the same descriptor number again after
        // a test has hung up.
        mMaster = -1;
    }
    // What the question wrote so far (waits up to a while for the first bytes).
    std::string Shown()
    {
        std::string text;
        pollfd fd{mMaster, POLLIN, 0};
        // Allows 5 seconds for the first bytes, then takes 50 ms of quiet as the end of the
        // prompt.
        while (::poll(&fd, 1, text.empty() ? 5000 : 50) > 0 && (fd.revents & POLLIN))
        {
            char buffer[256];
            const ssize_t n = ::read(mMaster, buffer, sizeof buffer);
            if (n <= 0)
                break;
            text.append(buffer, static_cast<std::size_t>(n));
        }
        return text;
    }

private:
    int mMaster = -1;
    int mHold = -1;
    std::string mName;
};

TEST(TerminalQuestion, OnlyYesOrYAllows)
{
    struct Case
    {
        const char* typed;
        bool allowed;
    };
    // Case and surrounding blanks do not matter, but a blank inside the word does. "\x04" is
    // Ctrl-D, which ends the input with no line at all.
    for (const Case& c : {Case{"yes\n", true}, Case{"y\n", true}, Case{"  YeS \r\n", true}, Case{"Y\n", true},
                          Case{"no\n", false}, Case{"n\n", false}, Case{"\n", false}, Case{"yess\n", false},
                          Case{"y es\n", false}, Case{"ja\n", false}, Case{"\x04", false}})
    {
        PseudoTerminal terminal;
        // Typed before the question opens the terminal; the line waits in the terminal's input
        // queue until it is read.
        terminal.Type(c.typed);
        EXPECT_EQ(AskOnTerminal("Allow it?", {}, {terminal.Name(), 10s}), c.allowed) << c.typed;
    }
}

TEST(TerminalQuestion, AsksOnTheTerminalAndWaitsForTheAnswer)
{
    PseudoTerminal terminal;
    std::thread person([&] {
        const std::string shown = terminal.Shown();
        EXPECT_EQ(shown, "Title: Allow connection to Pelto KEZ? [y/N] ");
        terminal.Type("yes\n");
    });
    const DeviceQuestion question = TerminalDeviceQuestion({terminal.Name(), 30s});
    EXPECT_TRUE(question("Allow connection to Pelto KEZ?", "Title", {}));
    person.join();
}

TEST(TerminalQuestion, NoAnswerMeansNo)
{
    {
        PseudoTerminal terminal;  // nobody types
        EXPECT_FALSE(AskOnTerminal("Allow it?", {}, {terminal.Name(), 50ms}));
    }
    {
        PseudoTerminal terminal;  // the line hangs up
        std::thread hangUp([&] {
            terminal.Shown();
            terminal.CloseMaster();
        });
        EXPECT_FALSE(AskOnTerminal("Allow it?", {}, {terminal.Name(), 30s}));
        hangUp.join();
    }
    // A terminal that cannot be opened gives no at once instead of an exception.
    EXPECT_FALSE(AskOnTerminal("Allow it?", {}, {"/nonexistent/terminal", 30s}));
}

TEST(TerminalQuestion, AStopEndsAWaitingQuestionWithNo)
{
    PseudoTerminal terminal;
    std::stop_source stop;
    std::thread stopper([&] {
        terminal.Shown();
        stop.request_stop();
    });
    EXPECT_FALSE(AskOnTerminal("Allow it?", stop.get_token(), {terminal.Name(), 60s}));
    stopper.join();
}

}  // namespace
}  // namespace Zelkor::Testing
