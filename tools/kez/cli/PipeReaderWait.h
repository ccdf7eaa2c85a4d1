#pragma once
// Held around the open of a file for writing, so that a wait for a reader is never silent. An
// open of a named pipe for writing waits until a reader opens it; after a whole recording the
// program would seem to hang. When the file is a named pipe without a reader, it is said first:
//
//     {
//         const PipeReaderWait wait("out/analog.csv", Loggers::main);
//         fd = ::open("out/analog.csv", O_WRONLY | O_CREAT | O_TRUNC);  // may wait
//     }
//     "Waiting for a reader of the named pipe 'out/analog.csv'..."
//
// When a reader is there, nothing is said, and the write end opened to find that out is held
// until this is destroyed: a reader that saw the writers come and go would take it as the end
// and leave, and the open would then wait for ever. Anything but a named pipe is not opened.

#include "zelkor_base/Logging.h"

#include <filesystem>
#include <memory>

namespace Zelkor::Cli {

class PipeReaderWait
{
public:
    PipeReaderWait(const std::filesystem::path& file, const std::shared_ptr<spdlog::logger>& logger);
    ~PipeReaderWait();
    PipeReaderWait(const PipeReaderWait&) = delete;
    PipeReaderWait& operator=(const PipeReaderWait&) = delete;

    // The write end held, now blocking as an open without O_NONBLOCK would be, for the caller to
    // write through and close; -1 when none is held (not a named pipe, or no reader yet: then
    // the caller opens, and waits). Writing through it leaves no second open to wait for a
    // reader that has left in between.
    int TakeWriter();

private:
    int mHeld = -1;
};

}  // namespace Zelkor::Cli
