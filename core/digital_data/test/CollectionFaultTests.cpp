// Failures from the system and from other threads: refused slab resets during releases
// applied by destructors, the sampling configuration seen from other threads, and chunks
// whose sample numbers would overflow.

#include "digital_data/testing/CollectionTestSupport.h"

#include "packed_data_collection/CountingVirtualMemory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

namespace Zelkor::Testing {

using namespace Graph;

TEST(DigitalCollectionFaults, RefusedSlabResetInAReleaseDoesNotThrowFromDestructors)
{
    using Op = CountingVirtualMemory::Operation;
    auto memory = std::make_shared<CountingVirtualMemory>();
    auto manager = std::make_shared<Slab::Manager>(4096, memory);
    std::optional<DigitalDataCollection2> collection(std::in_place, DigitalDataCollection2::Configuration(manager));
    collection->SetSamplingConfiguration(TestSampling());
    {
        auto writer = collection->GetWriter();
        for (int i = 0; i < 200; ++i)
            writer.PushBack(Chunk(H, std::vector<std::int64_t>(100, 70)));  // 200 bytes each: many slabs
        writer.FlushPendingData();
    }
    const auto slabsBefore = manager->AllocatedBytes() / 4096;
    auto reader = std::make_optional(collection->GetReader());
    collection->ReleaseBeforeThisSampleNumber(199 * 7000);
    memory->FailNext(Op::Reset, 1000, EIO);
    EXPECT_NO_THROW(reader.reset());  // the release runs here and every reset is refused
    EXPECT_LT(manager->AllocatedBytes() / 4096, slabsBefore);
    EXPECT_EQ(manager->PooledSlabCount(), 0u) << "slabs that could not be reset are released, not pooled";
    auto after = collection->GetReader();
    EXPECT_EQ(Walk(after).front().start, 199 * 7000);
    memory->FailNext(Op::Reset, 0);
    collection.reset();
    EXPECT_EQ(memory->LiveBlocks(), static_cast<std::int64_t>(manager->PooledSlabCount()));
    EXPECT_EQ(manager->AllocatedBytes(), 0u);
}

TEST(DigitalCollectionFaults, SamplingConfigurationIsSeenWholeOnOtherThreads)
{
    for (int round = 0; round < 50; ++round)
    {
        DigitalDataCollection2 collection;
        std::atomic<bool> seen{false};
        std::thread watcher([&] {
            while (!collection.IsReady())
                std::this_thread::yield();
            auto reader = collection.GetReader();
            const auto interval = reader.GetGraphInterval();
            seen = interval.mBegin == collection.GetSamplingConfiguration().mStartTime;
        });
        collection.SetSamplingConfiguration(SamplingConfiguration{2e9, GraphTime(1700000000000, 0.25)});
        watcher.join();
        EXPECT_TRUE(seen);
    }
}

TEST(DigitalCollectionFaults, ChunkRunningPastTheLargestSampleNumberIsRefused)
{
    DigitalDataCollection2 collection;
    collection.SetSamplingConfiguration(TestSampling());
    auto writer = collection.GetWriter();
    const std::int64_t huge = std::int64_t{1} << 62;
    writer.PushBack(Chunk(H, {huge, huge - 10}));
    EXPECT_THROW(writer.PushBack(Chunk(H, {huge, 5})), std::invalid_argument);
    writer.PushBack(Chunk(H, {4}));
    writer.FlushPendingData();
    auto reader = collection.GetReader();
    EXPECT_EQ(reader.GetSampleInterval(), (SampleInterval{0, huge - 10 + huge + 4}));
}

// A pending run that started as one byte may grow into the longest encoding (ten bytes).
TEST(DigitalCollectionFaults, PendingRunGrowsToTheLongestEncoding)
{
    const std::int64_t huge = std::int64_t{1} << 62;
    DigitalDataCollection2 collection;
    collection.SetSamplingConfiguration(TestSampling());
    {
        auto writer = collection.GetWriter();
        writer.PushBack(Chunk(L, {3, 1}));
        writer.PushBack(Chunk(H, {huge}));
        writer.FlushPendingData();
    }
    EXPECT_EQ(Walk(collection.GetReader()), (std::vector<WalkedRun>{{0, 3, L}, {3, huge + 1, H}}));
}

// A chunk's total counts, not only each run: three runs of 2^62 samples in 27 bytes, the
// same through a merge with the pending run, and through the raw-data path.
TEST(DigitalCollectionFaults, ChunkWhoseRunsTogetherPassTheLargestCountIsRefused)
{
    const std::int64_t huge = std::int64_t{1} << 62;
    const auto threeRuns = EncodeRuns({huge, huge, huge});
    ASSERT_EQ(threeRuns.size(), 27u);
    DigitalDataCollection2 collection;
    collection.SetSamplingConfiguration(TestSampling());
    {
        auto writer = collection.GetWriter();
        try
        {
            writer.PushBack(ChunkOfBytes(threeRuns, L));
            ADD_FAILURE() << "three runs of 2^62 samples were accepted";
        }
        catch (const std::invalid_argument& error)
        {
            EXPECT_STREQ(error.what(), "Digital chunk refused: the runs up to offset 9 hold more samples than a "
                                       "sample count can hold");
        }
        writer.PushBack(Chunk(H, {huge}));
        // Joins the pending run of 2^62: the joined run would pass the largest count.
        EXPECT_THROW(writer.PushBack(Chunk(H, {huge})), std::invalid_argument);
        writer.PushBack(Chunk(H, {huge - 1}));
        writer.FlushPendingData();
    }
    auto reader = collection.GetReader();
    EXPECT_EQ(reader.GetSampleInterval(), (SampleInterval{0, 2 * (huge - 1) + 1}));
    EXPECT_EQ(Walk(reader), (std::vector<WalkedRun>{{0, 2 * (huge - 1) + 1, H}}));

    DigitalDataCollection2 raw;
    auto buffer = std::make_shared<std::vector<std::uint8_t>>(threeRuns);
    RawDigitalData chunk;
    chunk.mRleBytes.PushBack(ByteSpan(buffer->data(), buffer->size()), buffer);
    chunk.mSamplingConfiguration = TestSampling();
    chunk.mSampleInterval = {0, huge};
    chunk.mRleByteCount = static_cast<std::uint16_t>(buffer->size());
    auto writer = raw.GetWriter();
    EXPECT_THROW(writer.PushBack(chunk), std::invalid_argument);
}

}  // namespace Zelkor::Testing
