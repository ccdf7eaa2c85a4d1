/*
 * Carries a writer's bytes through ExportStream's buffer into a sink, a file or a string. The sink
 * holds the first mFlushed bytes of the output and the buffer the next mUsed, so buffer index 0 is
 * file offset mFlushed; appending and patching both rely on this. Close must come last, as it
 * flushes what is still buffered.
 */
#include "export_node/ExportStream.h"

#include "zelkor_base/MessageText.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace Zelkor::Graph {

namespace {

// The system's reason for the last failed call, as the error names it.
[[noreturn]] void ThrowLastError() { throw ExportStreamError(std::generic_category().message(errno)); }

}  // namespace

FileExportSink::FileExportSink(const std::filesystem::path& path)
{
    mFd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (mFd < 0)
        throw std::system_error(errno, std::generic_category(), ShortenForMessage(path.string()));
}

FileExportSink::~FileExportSink()
{
    if (mFd >= 0)
        ::close(mFd);
}

void FileExportSink::Append(const char* data, size_t size)
{
    while (size > 0)
    {
        // A write may take fewer bytes than asked, so the loop goes on with the rest; one
        // interrupted by a signal is repeated.
        const ssize_t written = ::write(mFd, data, size);
        if (written < 0)
        {
            if (errno == EINTR)
                continue;
            ThrowLastError();
        }
        data += written;
        size -= static_cast<size_t>(written);
    }
}

void FileExportSink::WriteAt(uint64_t offset, const char* data, size_t size)
{
    while (size > 0)
    {
        // pwrite leaves the file position alone, so later Appends still continue at the end.
        const ssize_t written = ::pwrite(mFd, data, size, static_cast<off_t>(offset));
        if (written < 0)
        {
            if (errno == EINTR)
                continue;
            ThrowLastError();
        }
        data += written;
        size -= static_cast<size_t>(written);
        offset += static_cast<uint64_t>(written);
    }
}

void FileExportSink::Close()
{
    const int fd = mFd;
    // Cleared before the close, so the destructor does not close the same descriptor again when
    // this throws.
    mFd = -1;
    // Some file systems report a failed write-back only here.
    if (fd >= 0 && ::close(fd) != 0)
        ThrowLastError();
}

void MemoryExportSink::WriteAt(uint64_t offset, const char* data, size_t size)
{
    if (offset + size > mTarget.size())
        throw ExportStreamError("patch beyond the written bytes");
    std::memcpy(mTarget.data() + offset, data, size);
}

ExportStream::ExportStream(std::unique_ptr<ExportSink> sink, size_t bufferBytes)
    : mSink(std::move(sink)), mBuffer(std::max<size_t>(bufferBytes, 4096))
{
}

void ExportStream::WriteSlow(const void* data, size_t size)
{
    // Earlier bytes go out first to keep the order; the buffer is then empty and the copy below
    // starts at 0.
    Flush();
    if (size >= mBuffer.size())
    {
        mSink->Append(static_cast<const char*>(data), size);
        mFlushed += size;
        return;
    }
    std::memcpy(mBuffer.data(), data, size);
    mUsed = size;
}

void ExportStream::MakeRoom(size_t size)
{
    // Flushing first leaves nothing in use, so Claim's pointer, taken after a possible resize, is
    // the buffer's start.
    Flush();
    if (size > mBuffer.size())
        mBuffer.resize(size);
}

void ExportStream::Patch(uint64_t offset, const void* data, size_t size)
{
    if (offset + size > Position())
        throw ExportStreamError("patch beyond the written bytes");
    const char* bytes = static_cast<const char*>(data);
    if (offset < mFlushed)
    {
        // A patch can straddle both places: with mFlushed 4096, offset 4092 and size 8, four bytes
        // go to the sink and four to the buffer's start.
        const size_t inSink = static_cast<size_t>(std::min<uint64_t>(size, mFlushed - offset));
        mSink->WriteAt(offset, bytes, inSink);
        bytes += inSink;
        size -= inSink;
        offset += inSink;
    }
    if (size > 0)
        std::memcpy(mBuffer.data() + (offset - mFlushed), bytes, size);
}

void ExportStream::Flush()
{
    if (mUsed == 0)
        return;
    mSink->Append(mBuffer.data(), mUsed);
    mFlushed += mUsed;
    mUsed = 0;
}

void ExportStream::Close()
{
    Flush();
    mSink->Close();
}

}  // namespace Zelkor::Graph
