#include "export_node/OrderedFormatter.h"

#include "zelkor_base/Utilities.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace Zelkor::Graph {

unsigned DefaultFormatThreads()
{
    const unsigned hardware = std::thread::hardware_concurrency();
    return hardware <= 1 ? 0 : std::min(hardware - 1, 7u);
}

namespace {

class Pipeline
{
public:
    Pipeline(size_t count, const SegmentFormatter& format, unsigned threads)
        : mCount(count), mFormat(format), mSlots(2 * static_cast<size_t>(threads))
    {
        for (unsigned i = 0; i < threads; ++i)
            mWorkers.emplace_back([this] { Work(); });
    }
    // Stops and joins the workers, also when the caller leaves by an exception.
    ~Pipeline()
    {
        {
            std::lock_guard lock(mMutex);
            mStop = true;
        }
        mWorkerWake.notify_all();
        mWriterWake.notify_all();
        mWorkers.clear();
    }

    // The text of segment `index` once formatted; rethrows a worker's exception.
    const std::string& WaitFor(size_t index)
    {
        std::unique_lock lock(mMutex);
        Slot& slot = mSlots[index % mSlots.size()];
        mWriterWake.wait(lock, [&] { return slot.mReady || mError != nullptr; });
        if (mError != nullptr)
            std::rethrow_exception(mError);
        return slot.mText;
    }
    // Gives the slot of segment `index` back to the workers.
    void Release(size_t index)
    {
        {
            std::lock_guard lock(mMutex);
            mSlots[index % mSlots.size()].mReady = false;
            mWritten = index + 1;
        }
        // One slot more lets exactly one more segment start.
        mWorkerWake.notify_one();
    }

private:
    struct Slot
    {
        std::string mText;
        bool mReady = false;
    };

    void Work()
    {
        Utilities::SetThreadName("ExportFormat");
        while (true)
        {
            size_t index = 0;
            {
                std::unique_lock lock(mMutex);
                mWorkerWake.wait(lock, [&] { return mStop || mNext >= mCount || mNext < mWritten + mSlots.size(); });
                if (mStop || mNext >= mCount)
                    return;
                index = mNext++;
            }
            // The slot is this worker's alone until it is marked ready: the segment that
            // used it before has been written.
            Slot& slot = mSlots[index % mSlots.size()];
            slot.mText.clear();
            try
            {
                mFormat(index, slot.mText);
            }
            catch (...)
            {
                std::lock_guard lock(mMutex);
                if (mError == nullptr)
                    mError = std::current_exception();
                mStop = true;
                mWorkerWake.notify_all();
                mWriterWake.notify_all();
                return;
            }
            {
                std::lock_guard lock(mMutex);
                slot.mReady = true;
            }
            mWriterWake.notify_one();
        }
    }

    const size_t mCount;
    const SegmentFormatter& mFormat;
    std::mutex mMutex;
    // Separate wake-ups, so that a finished segment does not wake every idle worker and a
    // freed slot does not wake the writer: the writer alone waits on mWriterWake.
    std::condition_variable mWriterWake;
    std::condition_variable mWorkerWake;
    std::vector<Slot> mSlots;
    size_t mNext = 0;
    size_t mWritten = 0;
    bool mStop = false;
    std::exception_ptr mError;
    // Last: joined first by the destructor's clear, before the state above goes.
    std::vector<std::jthread> mWorkers;
};

}  // namespace

size_t FormatInOrder(ExportStream& out, size_t count, const SegmentFormatter& format, const ExportContext& context,
                     unsigned threads)
{
    if (threads == 0 || count <= 1)
    {
        std::string text;
        for (size_t i = 0; i < count; ++i)
        {
            if (context.IsCancelled())
                return i;
            text.clear();
            format(i, text);
            out.WriteBlock(text);
            context.ReportProgress(static_cast<double>(i + 1) / static_cast<double>(count));
        }
        return count;
    }
    Pipeline pipeline(count, format, threads);
    for (size_t i = 0; i < count; ++i)
    {
        if (context.IsCancelled())
            return i;
        out.WriteBlock(pipeline.WaitFor(i));
        pipeline.Release(i);
        context.ReportProgress(static_cast<double>(i + 1) / static_cast<double>(count));
    }
    return count;
}

}  // namespace Zelkor::Graph
