#include "kez/cli/PipeReaderWait.h"

#include "zelkor_base/MessageText.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace Zelkor::Cli {

PipeReaderWait::PipeReaderWait(const std::filesystem::path& file, const std::shared_ptr<spdlog::logger>& logger)
{
    struct stat status = {};
    if (::stat(file.c_str(), &status) != 0 || !S_ISFIFO(status.st_mode))
        return;
    // Without a reader a non-blocking open for writing fails at once (ENXIO); with one it is a
    // writer like the one to come.
    mHeld = ::open(file.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (mHeld < 0 && errno == ENXIO)
        ZLOG_INFO(logger, "Waiting for a reader of the named pipe '{}'...",
                  OneLineForMessage(ShortenForMessage(file.string())));
}

int PipeReaderWait::TakeWriter()
{
    if (mHeld < 0)
        return -1;
    const int flags = ::fcntl(mHeld, F_GETFL);
    if (flags < 0 || ::fcntl(mHeld, F_SETFL, flags & ~O_NONBLOCK) != 0)
        return -1;
    return std::exchange(mHeld, -1);
}

PipeReaderWait::~PipeReaderWait()
{
    if (mHeld >= 0)
        ::close(mHeld);
}

}  // namespace Zelkor::Cli
