#pragma once
// Test support: a reader at a named pipe, as `head -c N pipe &` or `cat pipe &` started before
// the program under test writes there.
//
//     NamedPipeReader reader(folder / "analog.csv", 1000);   // at the pipe from here on
//     RunTheExport();                                        // its open finds a reader waiting
//     const std::string head = reader.Finish();              // never waits for a writer
//
// It opens its end at once, without waiting for a writer (O_NONBLOCK), so a writer's open finds
// it there whenever the writer comes, and it reads on a thread of its own, which waits in poll()
// for the pipe or for Finish. Nothing in it waits for a writer that may never come: Finish takes
// what the pipe holds then and leaves, and the destructor finishes, so the thread is always
// joined and a writer that never opened the pipe fails the test at once instead of hanging it.
// What a writer wrote before Finish is in the pipe, so call Finish once the writing is over.

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <limits>
#include <string>
#include <thread>

namespace Zelkor::Testing {

class NamedPipeReader
{
public:
    // Reads at most `limit` bytes and leaves once it holds them (closes its end, as `head -c`
    // does), so that a writer's next write fails with "Broken pipe". Throws std::system_error
    // when the pipe cannot be opened.
    explicit NamedPipeReader(std::filesystem::path pipe, size_t limit = std::numeric_limits<size_t>::max());
    // Finishes: the thread is joined.
    ~NamedPipeReader();
    NamedPipeReader(const NamedPipeReader&) = delete;
    NamedPipeReader& operator=(const NamedPipeReader&) = delete;

    // True once it left by itself: a writer came and every writer went (the end of the data), or it
    // read its limit. A writer that never opened the pipe leaves it waiting.
    bool HasLeft() const { return mLeft.load(); }
    // The writing is over: takes what the pipe holds now (up to the limit) without waiting, leaves
    // and returns everything it read. Later calls return the same.
    std::string Finish();

private:
    void ReadOnThread();
    // Reads what the pipe holds now; false once it is to leave (the end of the data, its limit or
    // an error).
    bool TakeWhatIsThere();

    std::filesystem::path mPipe;
    size_t mLimit;
    int mFd = -1;
    // Written once by Finish; the thread's poll wakes on it.
    int mStop = -1;
    // Written by the thread; read after it is joined.
    std::string mText;
    std::atomic<bool> mLeft{false};
    // Last: started when everything above exists.
    std::thread mThread;
};

}  // namespace Zelkor::Testing
