#pragma once
// Whether a file could be written where a command will write it, judged before the command
// runs, so that it does not run only to lose what it writes. The one rule for a command's
// result (--out) and for the files a recording exports:
//
//     if (const auto refusal = WhyNotWritable("out/analog_0.bin", FileWriting::GoesBack))
//         ... refusal->mReason: "it is a named pipe, which cannot go back to what was written
//             (Illegal seek)" ...
//
// The file is judged as a writer finds it that opens it with O_CREAT and O_TRUNC. What is there
// is judged by its kind, and a look never disturbs it:
//   a regular file   opened for writing without being truncated, and closed again: refused
//                    with the system's reason (no right to write it, immutable, append-only,
//                    a read-only mount). One of the kernel's own file systems (proc, sysfs,
//                    debugfs, cgroup, ...) is refused without an open: a write there is an
//                    order (/proc/self/comm renames the process), and nothing keeps it. Such
//                    files open like any other, with O_APPEND too; only the file system tells.
//   a folder         refused: "Is a directory"
//   a socket         refused: "No such device or address" (a socket is not opened as a file)
//   a named pipe     never opened: closing a write end ends what a waiting reader reads (`cat
//                    fifo` would see the end and leave, and the writer then waits for a reader
//                    for ever), and without a reader an open waits. Its access rights tell; the
//                    writer's own open later waits for a reader as writing to a pipe does. A
//                    writer that goes back to what it wrote is refused ("Illegal seek").
//   a device         never opened (a device may act on an open): its access rights tell
// What is not there is created with its own name, as the writer would create it, and removed
// again; through a link that names nothing the file made is the one it names, and the link
// stays. Only a file the look made is removed: one that another process makes meanwhile is
// judged as found. Where creating fails, mCreating is set (unless through a link) with the
// system's reason.
// A path that cannot be looked at is refused with the system's reason ("Too many levels of
// symbolic links", "Permission denied").

#include "zelkor_base/Enum.h"

#include <filesystem>
#include <optional>
#include <string>

namespace Zelkor::Cli {

// Onward: the writer only appends. GoesBack: it also writes again what it wrote before (a
// binary export's counts at the start of its file), which only a file that can seek takes.
ZELKOR_ENUM(FileWriting, Onward, GoesBack)

struct FileRefusal
{
    // Nothing of the name was there (not even a link), and it could not be created: a folder
    // that takes no new file.
    bool mCreating = false;
    // The system's reason, or what the file's kind says with it.
    std::string mReason;
};

// Nothing when a writer of this kind could create or replace `file`; else why not.
std::optional<FileRefusal> WhyNotWritable(const std::filesystem::path& file, FileWriting writing);

// WhyNotWritable's step after its look found nothing of the name (or a link that names nothing):
// the file is created and removed again. Apart, so that a file another process makes between the
// look and the creation can be shown to be judged as found, and never removed.
std::optional<FileRefusal> WhyNotCreatable(const std::filesystem::path& file, FileWriting writing);

}  // namespace Zelkor::Cli
