#include "zelkor_base/testing/NamedPipeReader.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>

namespace Zelkor::Testing {

NamedPipeReader::NamedPipeReader(std::filesystem::path pipe, size_t limit) : mPipe(std::move(pipe)), mLimit(limit)
{
    mFd = ::open(mPipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (mFd < 0)
        throw std::system_error(errno, std::generic_category(), "open " + mPipe.string());
    mStop = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (mStop < 0)
    {
        const int error = errno;
        ::close(mFd);
        throw std::system_error(error, std::generic_category(), "eventfd");
    }
    mThread = std::thread([this] { ReadOnThread(); });
}

NamedPipeReader::~NamedPipeReader()
{
    Finish();
    ::close(mStop);
}

std::string NamedPipeReader::Finish()
{
    if (mThread.joinable())
    {
        const uint64_t one = 1;
        // An eventfd takes its 8 bytes whole; only a full counter refuses them, which one write cannot make.
        [[maybe_unused]] const ssize_t written = ::write(mStop, &one, sizeof one);
        mThread.join();
    }
    return mText;
}

void NamedPipeReader::ReadOnThread()
{
    bool left = mLimit == 0;
    while (!left)
    {
        pollfd watched[] = {{mFd, POLLIN, 0}, {mStop, POLLIN, 0}};
        // No writer yet is no event: a reader that opened without waiting sees the end (POLLHUP)
        // only after a writer came and went.
        if (::poll(watched, 2, -1) < 0)
        {
            if (errno == EINTR)
                continue;
            break;
        }
        if (watched[1].revents != 0)
        {
            TakeWhatIsThere();
            break;
        }
        left = !TakeWhatIsThere();
    }
    ::close(mFd);
    mLeft = left;
}

bool NamedPipeReader::TakeWhatIsThere()
{
    char buffer[64 * 1024];
    while (mText.size() < mLimit)
    {
        const ssize_t count = ::read(mFd, buffer, std::min(sizeof buffer, mLimit - mText.size()));
        if (count > 0)
        {
            mText.append(buffer, static_cast<size_t>(count));
            continue;
        }
        if (count < 0 && errno == EINTR)
            continue;
        // Empty while a writer still has it open: more may come.
        return count < 0 && errno == EAGAIN;
    }
    return false;
}

}  // namespace Zelkor::Testing
