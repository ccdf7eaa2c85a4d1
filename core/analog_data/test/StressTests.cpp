// One writer, readers created and destroyed on other threads, and releases at the front
// while appending; then a release at the back. Every stored element must be destroyed
// exactly once and never while a reader can see it (run under ThreadSanitizer and
// AddressSanitizer).

#include "analog_data/AnalogDataCollection.h"
#include "analog_data/SynchronousDataCollection.h"
#include "analog_data/testing/TrackedElement.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

namespace Zelkor::Testing {

using namespace Graph;

namespace {

// Each Payload is built in place by make_shared and never copied, so its destructor runs when the
// last shared_ptr goes, and a count of 1 in the log means the chunk was let go exactly once.
struct Payload
{
    static constexpr uint64_t kAlive = 0x5a5a5a5a5a5a5a5a;
    Payload(uint64_t id, DestructionLog* log) : mId(id), mLog(log) {}
    ~Payload()
    {
        mMagic = 0;
        mLog->Record(mId);
    }
    uint64_t mId;
    DestructionLog* mLog;
    uint64_t mMagic = kAlive;
};

TEST(PagedStoreStressTest, OneWriterManyReadersAndReleases)
{
    constexpr uint64_t kCount = 3 * 65536 + 1000;  // crosses several pages
    // Sized for ids 0 to kCount - 1 and declared before the collection, whose payloads write to it
    // as they are destroyed.
    DestructionLog log(kCount);
    auto collection =
        std::make_shared<SynchronousDataCollection<Payload>>(SynchronousDataCollection<Payload>::Configuration{});
    std::atomic<bool> done{false};
    std::atomic<int64_t> pushed{0};
    std::atomic<uint64_t> checks{0};

    auto readerLoop = [&](unsigned seed) {
        std::mt19937 rng(seed);
        while (!done.load())
        {
            auto reader = collection->GetReader();
            const IndexInterval range = reader.GetIndexInterval();
            // An empty range has to be skipped: for [0, 0) the unsigned mEnd - 1 below would wrap
            // to the largest value.
            if (range.IsEmpty())
                continue;
            std::uniform_int_distribution<uint64_t> pick(range.mBegin, range.mEnd - 1);
            for (int i = 0; i < 64; ++i)
            {
                const uint64_t index = pick(rng);
                const auto& element = reader[index];
                const auto sample = element.mSampleInterval.mBegin;
                ASSERT_EQ(element.mData->mMagic, Payload::kAlive);
                ASSERT_EQ(element.mData->mId, static_cast<uint64_t>(sample));
                // FindIndex refuses samples outside the reader's interval, and a left trim can
                // start that interval inside a chunk, so the sample is first raised to its begin.
                ASSERT_EQ(reader.FindIndex(std::max(sample, reader.GetSampleInterval().mBegin)), index);
            }
            checks.fetch_add(1);
        }
    };
    std::vector<std::thread> readers;
    for (unsigned i = 0; i < 3; ++i)
        readers.emplace_back(readerLoop, i + 1);

    std::thread releaser([&] {
        while (!done.load())
        {
            // pushed is updated only after PushBack returns, so the trim point always lies within
            // data already appended. With 12,000 samples pushed, the trim is at 7,000 and the
            // newest 5,000 stay.
            const int64_t end = pushed.load();
            if (end > 5000)
                collection->ReleaseBeforeThisSampleNumber(end - 5000);
            std::this_thread::yield();
        }
    });

    for (uint64_t i = 0; i < kCount; ++i)
    {
        const auto sample = static_cast<int64_t>(i);
        // Each chunk covers the single sample [i, i + 1), so index, sample number and payload id
        // are all equal; the readers rely on this.
        ASSERT_TRUE(collection->PushBack({std::make_shared<const Payload>(i, &log), {sample, sample + 1}}));
        pushed.store(sample + 1);
    }
    // Let the readers see the final state for a moment, then cut the back as well.
    while (checks.load() < 200)
        std::this_thread::yield();
    // The named sample is the newest one kept, so the last 99 chunks go. done is set only
    // afterwards, so that readers and the releaser are still running during the cut.
    collection->ReleaseAfterThisSampleNumber(static_cast<int64_t>(kCount) - 100);
    done.store(true);
    for (auto& t : readers)
        t.join();
    releaser.join();

    // Read after all threads have joined, so no reader can hold a release back. The front depends
    // on the releaser's last pass, so the checks use the state instead of fixed indices.
    const auto state = collection->GetState();
    EXPECT_EQ(state.mReaderCount, 0u);
    EXPECT_TRUE(log.AllEqual(0, state.mFirstIndex, 1));
    EXPECT_TRUE(log.AllEqual(state.mFirstIndex, state.mEndIndex, 0));
    EXPECT_TRUE(log.AllEqual(state.mEndIndex, kCount, 1));
    collection.reset();
    EXPECT_TRUE(log.AllEqual(0, kCount, 1));
}

TEST(AnalogCollectionStressTest, ReadersComputeWhileTheWriterAppendsAndReleases)
{
    AnalogDataCollection collection;
    collection.SetSamplingConfiguration({1e6, GraphTime(0, 0.0)});
    std::atomic<bool> done{false};

    // Message k holds 300 copies of the code k % 1000, so any sample's value is known.
    auto codeAt = [](int64_t sample) { return static_cast<int16_t>((sample / 300) % 1000); };
    auto readerLoop = [&](unsigned seed) {
        std::mt19937 rng(seed);
        while (!done.load())
        {
            auto reader = collection.GetReader();
            const SampleInterval visible = reader.GetSampleInterval();
            // Skips passes before there is data; the pick below needs at least one sample, as both
            // of its bounds are inclusive.
            if (visible.Length() < 2)
                continue;
            std::uniform_int_distribution<int64_t> pick(visible.mBegin, visible.mEnd - 1);
            const int64_t a = pick(rng);
            // The interval holds one sample, so its minimum must be exactly that sample's code.
            const AnalogStats stats = reader.GetStats({a, a + 1});
            ASSERT_EQ(stats.mMin, codeAt(a));
            auto it = reader.IteratorAt(a);
            ASSERT_EQ(*it, codeAt(a));
            // Values change only between messages, so a larger one can first appear at a multiple
            // of 300. From sample 450, with code 1, the iterator stops at 600, with code 2. From
            // code 999 nothing is larger and it runs to the end.
            it.AdvanceToNextValueGT(codeAt(a));
            if (!it.IsAtEnd())
            {
                ASSERT_EQ(it.GetSampleNumber() % 300, 0);
            }
        }
    };
    std::vector<std::thread> readers;
    for (unsigned i = 0; i < 2; ++i)
        readers.emplace_back(readerLoop, i + 7);

    for (int64_t k = 0; k < 3000; ++k)
    {
        collection.PushBack(std::make_shared<const AnalogData>(
            std::make_shared<const std::vector<int16_t>>(300, static_cast<int16_t>(k % 1000))));
        // Runs at k = 49, 99 and so on up to 2999, each time keeping the newest 21 messages.
        // Because the last k is included, the final front is fixed at 2979 * 300.
        if (k % 50 == 49)
            collection.ReleaseBeforeThisSampleNumber((k - 20) * 300);
    }
    collection.ReleaseAfterThisSampleNumber(3000 * 300 - 1000);
    done.store(true);
    for (auto& t : readers)
        t.join();
    // The right trim names the last sample kept, 899,000, so the exclusive end is one more:
    // 900,000 - 999 = 899,001.
    EXPECT_EQ(collection.GetReader().GetSampleInterval(), (SampleInterval{2979 * 300, 3000 * 300 - 999}));
}

}  // namespace
}  // namespace Zelkor::Testing
