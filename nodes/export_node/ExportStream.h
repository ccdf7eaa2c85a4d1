#pragma once
// The output of one export file: an ExportSink that takes bytes in order (and lets a few
// earlier bytes be overwritten), and ExportStream, the buffer the writers fill in front
// of it. Every failure of the sink is an ExportStreamError; nothing is ever dropped
// silently, so a file either ends complete or its writer fails.
//
// Numbers are written in the machine's byte order, which the binary formats fix as
// little-endian; a big-endian build does not compile.

#include <bit>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace Zelkor::Graph {

static_assert(std::endian::native == std::endian::little, "export files are little-endian");

// A write, patch or close that did not reach the file; the text is the system's reason.
class ExportStreamError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

class ExportSink
{
public:
    virtual ~ExportSink() = default;
    // Appends all of the bytes or throws ExportStreamError.
    virtual void Append(const char* data, size_t size) = 0;
    // Overwrites bytes already appended, at offset from the start.
    virtual void WriteAt(uint64_t offset, const char* data, size_t size) = 0;
    // Makes the bytes final; a failure here is a failure of the file. Called once.
    virtual void Close() = 0;
};

// A file opened for writing (created or truncated). The constructor throws
// std::system_error when the file cannot be opened.
class FileExportSink : public ExportSink
{
public:
    explicit FileExportSink(const std::filesystem::path& path);
    ~FileExportSink() override;
    FileExportSink(const FileExportSink&) = delete;
    FileExportSink& operator=(const FileExportSink&) = delete;

    void Append(const char* data, size_t size) override;
    void WriteAt(uint64_t offset, const char* data, size_t size) override;
    void Close() override;

private:
    int mFd = -1;
};

// Bytes kept in a string, for tests and for measuring the writers without a file system.
class MemoryExportSink : public ExportSink
{
public:
    explicit MemoryExportSink(std::string& target) : mTarget(target) { mTarget.clear(); }
    void Append(const char* data, size_t size) override { mTarget.append(data, size); }
    void WriteAt(uint64_t offset, const char* data, size_t size) override;
    void Close() override {}

private:
    std::string& mTarget;
};

// The writers' buffer. Bytes go to the sink in pieces of the buffer's size; Patch reaches
// back into bytes already written, in the buffer or in the sink.
class ExportStream
{
public:
    static constexpr size_t kDefaultBufferBytes = size_t{1} << 20;

    explicit ExportStream(std::unique_ptr<ExportSink> sink, size_t bufferBytes = kDefaultBufferBytes);
    ExportStream(const ExportStream&) = delete;
    ExportStream& operator=(const ExportStream&) = delete;

    void Write(const void* data, size_t size)
    {
        if (size > mBuffer.size() - mUsed)
        {
            WriteSlow(data, size);
            return;
        }
        std::memcpy(mBuffer.data() + mUsed, data, size);
        mUsed += size;
    }
    template <class T>
    void WriteValue(const T& value)
    {
        static_assert(std::is_trivially_copyable_v<T>);
        Write(&value, sizeof(T));
    }
    void WriteText(std::string_view text) { Write(text.data(), text.size()); }
    // The same for a large block made elsewhere (formatted text): from kDirectBytes on it
    // goes to the sink as it is, after the buffer, instead of through a copy into it.
    static constexpr size_t kDirectBytes = size_t{64} << 10;
    void WriteBlock(std::string_view block)
    {
        if (block.size() < kDirectBytes)
        {
            WriteText(block);
            return;
        }
        Flush();
        mSink->Append(block.data(), block.size());
        mFlushed += block.size();
    }

    // Room for at least `size` bytes: fill from the returned pointer, then Commit the end
    // of what was filled.
    char* Claim(size_t size)
    {
        if (size > mBuffer.size() - mUsed)
            MakeRoom(size);
        return mBuffer.data() + mUsed;
    }
    void Commit(const char* end) { mUsed = static_cast<size_t>(end - mBuffer.data()); }

    // Bytes written so far (the offset of the next one).
    uint64_t Position() const { return mFlushed + mUsed; }
    template <class T>
    void PatchValue(uint64_t offset, const T& value)
    {
        static_assert(std::is_trivially_copyable_v<T>);
        Patch(offset, &value, sizeof(T));
    }
    void Patch(uint64_t offset, const void* data, size_t size);

    // Hands the buffer to the sink.
    void Flush();
    // Flushes and closes the sink.
    void Close();

private:
    void WriteSlow(const void* data, size_t size);
    void MakeRoom(size_t size);

    std::unique_ptr<ExportSink> mSink;
    std::vector<char> mBuffer;
    size_t mUsed = 0;
    uint64_t mFlushed = 0;
};

}  // namespace Zelkor::Graph
