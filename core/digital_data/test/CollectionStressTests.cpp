// One writer appends chunks of a known signal while reader threads take, walk and drop
// snapshot readers (some handed to another thread to be destroyed there) and a release
// thread trims the front. Every run a reader sees must be a run of the signal. Meant to
// run under ThreadSanitizer and AddressSanitizer as well (pooled slabs are poisoned there).

#include "digital_data/testing/CollectionTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <random>
#include <thread>

namespace Zelkor::Testing {

using namespace Graph;

namespace {

#if defined(ZELKOR_SANITIZED)
constexpr int kChunks = 3000;
#else
constexpr int kChunks = 30000;
#endif
constexpr std::uint64_t kMapCapacity = 16384;

// The signal: run k has a length from a fixed formula and level High for even k.
class Signal
{
public:
    explicit Signal(std::size_t runs)
    {
        mStarts.reserve(runs + 1);
        mStarts.push_back(0);
        for (std::size_t k = 0; k < runs; ++k)
            mStarts.push_back(mStarts.back() + Length(k));
    }
    static std::int64_t Length(std::size_t k)
    {
        const std::uint64_t h = (k * 2654435761u) % 1000;
        return h < 900 ? 1 + static_cast<std::int64_t>(h % 60) : 1 + static_cast<std::int64_t>(h * 3);
    }
    static BitState Level(std::size_t k) { return k % 2 == 0 ? H : L; }
    std::size_t RunOf(std::int64_t sample) const
    {
        return static_cast<std::size_t>(std::upper_bound(mStarts.begin(), mStarts.end(), sample) - mStarts.begin() - 1);
    }
    std::int64_t Start(std::size_t k) const { return mStarts[k]; }

private:
    std::vector<std::int64_t> mStarts;
};

// Hands readers from the reader threads to a thread that destroys them.
class Graveyard
{
public:
    void Bury(DigitalDataCollection2::Reader reader)
    {
        std::lock_guard lock(mMutex);
        mReaders.push_back(std::move(reader));
        mWake.notify_one();
    }
    void Run(const std::atomic<bool>& stop)
    {
        std::unique_lock lock(mMutex);
        while (!stop || !mReaders.empty())
        {
            mWake.wait_for(lock, std::chrono::milliseconds(2));
            while (!mReaders.empty())
            {
                auto reader = std::move(mReaders.front());
                mReaders.pop_front();
                lock.unlock();
                {
                    auto gone = std::move(reader);
                }
                lock.lock();
            }
        }
    }

private:
    std::mutex mMutex;
    std::condition_variable mWake;
    std::deque<DigitalDataCollection2::Reader> mReaders;
};

// Blocks a reader still sees stay stored past their release, and a reader thread or the
// graveyard may stall for a long while on a loaded machine: the writer outruns the releases
// then and would fill the small index ring. So besides letting the release thread keep the
// live data short, the writer waits until the ring has room. The stored-block count is read
// while holding a writer: the releases change it only under the writer's lock, and a writer
// given up applies the releases that waited for it.
DigitalDataCollection2::Writer WriterWithRoom(DigitalDataCollection2& collection)
{
    for (;;)
    {
        while (collection.GetReader().GetSampleInterval().Length() > 1000000)
            std::this_thread::yield();
        {
            auto writer = collection.GetWriter();
            if (collection.GetStoredBlockCount() < kMapCapacity / 2)
                return writer;
        }
        std::this_thread::yield();
    }
}

}  // namespace

TEST(DigitalCollectionStress, OneWriterManyReadersAndReleases)
{
    const std::size_t totalRuns = kChunks * 20 + 10;
    const Signal signal(totalRuns);
    auto manager = std::make_shared<Slab::Manager>(16 * 1024);
    DigitalDataCollection2 collection(DigitalDataCollection2::Configuration(manager), kMapCapacity);
    collection.SetSamplingConfiguration(TestSampling());

    std::atomic<bool> writing{true};
    std::atomic<bool> stopGraveyard{false};
    std::atomic<std::int64_t> runsChecked{0};
    std::atomic<int> failures{0};
    Graveyard graveyard;

    auto check = [&](const DigitalDataCollection2::Reader& reader, std::mt19937& random) {
        const auto interval = reader.GetSampleInterval();
        if (interval.Length() == 0)
            return;
        auto it = reader.EdgeBegin();
        std::int64_t expectedStart = interval.mBegin;
        bool first = true;
        int limit = 2000;
        do
        {
            const std::size_t k = signal.RunOf(it.mRunStart);
            const bool ok = it.mRunStart == expectedStart && it.mBitState == Signal::Level(k) &&
                            (first || it.mRunStart == signal.Start(k)) &&
                            it.mRunStart + it.mRunLength <= signal.Start(k + 1);
            if (!ok)
            {
                ++failures;
                return;
            }
            first = false;
            expectedStart = it.mRunStart + it.mRunLength;
            ++runsChecked;
        } while (--limit > 0 && it.Advance());
        const std::int64_t probe = interval.mBegin + static_cast<std::int64_t>(random() % interval.Length());
        const auto found = reader.FindEdge(probe);
        if (found.mBitState != Signal::Level(signal.RunOf(probe)) || found.mRunStart > probe ||
            found.mRunStart + found.mRunLength <= probe)
            ++failures;
    };

    std::vector<std::thread> threads;
    threads.emplace_back([&] { graveyard.Run(stopGraveyard); });
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&, t] {
            std::mt19937 random(t);
            while (writing)
            {
                auto reader = collection.GetReader();
                check(reader, random);
                if (random() % 3 == 0)
                    graveyard.Bury(std::move(reader));
            }
        });
    threads.emplace_back([&] {
        while (writing)
        {
            std::int64_t end = 0;
            {
                auto reader = collection.GetReader();
                end = reader.GetSampleInterval().mEnd;
            }
            if (end > 200000)
                collection.ReleaseBeforeThisSampleNumber(end - 200000);
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    });

    // The writer: chunks of up to 20 runs, the last run often split across two chunks.
    std::mt19937 random(99);
    std::size_t run = 0;
    std::int64_t leftOfRun = Signal::Length(0);
    int pushed = 0;
    std::string writerError;
    try
    {
        while (pushed < kChunks)
        {
            auto writer = WriterWithRoom(collection);
            for (int inWriter = 0; inWriter < 4 && pushed < kChunks; ++inWriter, ++pushed)
            {
                std::vector<std::int64_t> runs;
                const BitState initial = Signal::Level(run);
                for (auto count = 1 + random() % 20; count > 0; --count)
                {
                    if (count == 1 && leftOfRun > 1 && random() % 2)
                    {
                        const std::int64_t part = 1 + static_cast<std::int64_t>(random() % (leftOfRun - 1));
                        runs.push_back(part);
                        leftOfRun -= part;
                        break;
                    }
                    runs.push_back(leftOfRun);
                    leftOfRun = Signal::Length(++run);
                }
                writer.PushBack(Chunk(initial, runs));
            }
        }
    }
    catch (const std::exception& error)
    {
        writerError = error.what();
    }
    writing = false;
    for (std::size_t t = 1; t < threads.size(); ++t)
        threads[t].join();
    stopGraveyard = true;
    threads[0].join();

    EXPECT_EQ(writerError, "");
    EXPECT_EQ(failures.load(), 0);
    EXPECT_GT(runsChecked.load(), 0);
    std::mt19937 last(5);
    auto reader = collection.GetReader();
    check(reader, last);
    EXPECT_EQ(failures.load(), 0);
    EXPECT_LT(collection.GetStoredBlockCount(), static_cast<std::uint64_t>(kChunks) / 2) << "the front was released";
}

}  // namespace Zelkor::Testing
