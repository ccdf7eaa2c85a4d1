/*
 * Builds waveforms of random codes, appends them to a WaveformDataCollection and checks what
 * readers, releases and the slab allocator then report. Waveform makes the raw chunks, Append
 * pushes them through a writer that lives only for the call, and WaveformIds lists what a reader
 * still sees. The appending tests cover stored content, chunks refused by exception and contract
 * breaches that end the process. The release tests cut from the front or the back by time, then
 * look at the remaining ids and the memory given back. Memory checks rely on a private
 * Slab::Manager per test, so its byte count belongs to the collections of that test alone.
 */
#include "packed_data_collection/CountingVirtualMemory.h"
#include "packed_data_collection/DequeArena.h"
#include "waveform_data/WaveformDataCollection.h"
#include "waveform_data/WaveformStatistics.h"
#include "waveform_data/testing/WaveformTestData.h"
#include "zelkor_base/testing/DeathTestLog.h"

#include <gtest/gtest.h>

namespace Zelkor::Testing {

using namespace Graph;

namespace {

using Collection = WaveformDataCollection;

// Adding a number to a GraphTime moves it by seconds: kStart + 1e-3 is 1 ms later, or 1000 samples
// at kRate, and kStart + 1.0 lies past the end of nearly every waveform built here.
const GraphTime kStart(1'700'000'000'000, 0.25);
constexpr double kRate = 1e6;  // one sample per microsecond

// Waveform `id` starting at `startMs` milliseconds after kStart, cut into chunks of the
// given lengths, with codes from `codes` (consumed in order).
std::vector<RawWaveformData> Waveform(uint64_t id, double startMs, const std::vector<size_t>& lengths,
                                      std::vector<int16_t>* allCodes = nullptr, uint32_t seed = 1,
                                      ChunkRecipe::Stats stats = ChunkRecipe::Stats::None)
{
    // The seed depends only on `seed` and `id`, so calling this twice with the same arguments
    // gives the same codes.
    std::mt19937 rng(seed + static_cast<uint32_t>(id));
    std::vector<RawWaveformData> chunks;
    int64_t next = 0;
    for (size_t i = 0; i < lengths.size(); ++i)
    {
        // Each chunk carries the start of the whole waveform, and firstSample places it within.
        // With lengths {255, 256}, chunk 1 has firstSample 255 and so begins 255 microseconds
        // after the start.
        ChunkRecipe shape{.waveformId = id,
                          .index = i,
                          .total = lengths.size(),
                          .firstSample = next,
                          .samples = Testing::RandomCodes(lengths[i], rng),
                          .rate = kRate,
                          .start = kStart + startMs / 1000.0,
                          .stats = stats};
        // Appending keeps the index in `allCodes` equal to the sample number, provided the caller
        // passes an empty vector.
        if (allCodes)
            allCodes->insert(allCodes->end(), shape.samples.begin(), shape.samples.end());
        next += static_cast<int64_t>(lengths[i]);
        chunks.push_back(MakeChunk(shape));
    }
    return chunks;
}

void Append(Collection& c, const std::vector<RawWaveformData>& chunks)
{
    // The writer is destroyed on return, so callers look at the collection, take readers or
    // release with no writer open.
    auto writer = c.GetWriter();
    for (const auto& chunk : chunks)
        writer.PushBack(chunk);
}

std::vector<uint64_t> WaveformIds(const Collection::Reader& reader)
{
    // The id is read from the first chunk still stored, so a waveform that lost only its leading
    // chunks is still listed.
    std::vector<uint64_t> ids;
    for (auto w = reader.WaveformBegin(); w != reader.WaveformEnd(); ++w)
        ids.push_back(w.FirstChunk()->mWaveformId);
    return ids;
}

// ---- appending -----------------------------------------------------------------------

TEST(WaveformCollectionTest, StoresHeadersSamplesAndStatistics)
{
    Collection c;
    std::vector<int16_t> codes;
    // The lengths straddle the 256-sample statistics block: 255 gives none, 256 exactly one, and
    // 600 two with 88 samples left over. One block takes 124 bytes, hence the 124 and 248 below.
    auto chunks = Waveform(3, 0, {255, 256, 600}, &codes);
    // Set on the middle chunk only, to show that the request id is stored per chunk.
    chunks[1].mRequestId = 77;
    Append(c, chunks);
    auto r = c.GetReader();
    auto it = r.Begin();
    EXPECT_TRUE(it->mAnalogStats.empty());  // 255 samples: no whole block
    EXPECT_EQ(it->mSamples.size(), 255u);
    ++it;
    EXPECT_EQ(it->mAnalogStats.size_bytes(), 124u);
    EXPECT_EQ(it->mRequestId, 77u);
    EXPECT_EQ(it->mSampleInterval, (SampleInterval{255, 511}));
    // The second chunk holds samples 255 to 510, one whole block. Merging its codes one by one
    // must give the block's single level-4 entry.
    AnalogStats all;
    for (int i = 255; i < 511; ++i)
        all.Merge(codes[size_t(i)]);
    EXPECT_EQ(WaveformStatsEntry(it->mAnalogStats, 1, 4, 0), all);
    ++it;
    EXPECT_EQ(it->mAnalogStats.size_bytes(), 248u);  // samples 512..599 of the chunk are in no block
    EXPECT_TRUE(std::equal(it->mSamples.begin(), it->mSamples.end(), codes.begin() + 511));
    EXPECT_EQ(it->mTransform, LinearTransform(0.001, -0.5));
    EXPECT_EQ(it->mCodePair, (std::array<int16_t, 2>{-2048, 2047}));
    EXPECT_EQ(it->mConfigurationId, 9u);
    ++it;
    EXPECT_EQ(it, r.End());
    // 255 + 256 + 600 = 1111 samples of one microsecond, so the interval ends 1111e-6 s after the
    // start.
    EXPECT_EQ(r.GetGraphInterval(), (GraphInterval{kStart, kStart + 1111e-6}));
}

TEST(WaveformCollectionTest, DeviceStatisticsAreKeptOnlyWithTheRightSize)
{
    std::mt19937 rng(5);
    // 512 samples are two blocks of 62 values each, so a complete set is 124 int16 values or 248
    // bytes.
    const auto samples = Testing::RandomCodes(512, rng);
    std::vector<int16_t> correct(124);
    ComputeWaveformStats(samples, correct);
    struct Case
    {
        const char* name;
        std::vector<int16_t> given;
        bool kept;
    };
    // The constant 7 tells the two outcomes apart: stored sevens mean the given statistics were
    // copied, anything else that they were computed from the codes. The second case has 62 values,
    // one block of the two; the third has one int16 more than needed.
    const Case cases[] = {
        {"right size, taken as the device sent it", std::vector<int16_t>(124, 7), true},
        {"one block short, recomputed", std::vector<int16_t>(62, 7), false},
        {"two bytes too many, recomputed", std::vector<int16_t>(125, 7), false},
    };
    for (const auto& t : cases)
    {
        Collection c;
        Append(c, {MakeChunk({.samples = samples, .stats = ChunkRecipe::Stats::Given, .givenStats = t.given})});
        // The reader stays in a named variable because `stored` is read through it until the end
        // of the iteration.
        auto r = c.GetReader();
        const auto stored = r.Begin()->mAnalogStats;
        ASSERT_EQ(stored.size(), 124u) << t.name;
        EXPECT_TRUE(std::equal(stored.begin(), stored.end(), (t.kept ? t.given : correct).begin())) << t.name;
    }
}

TEST(WaveformCollectionTest, RefusedChunksChangeNothing)
{
    auto allocator = std::make_shared<Slab::Manager>(1 << 16);
    Collection c(Collection::Configuration{allocator}, 1024);
    // One accepted waveform goes in first, so the byte counts taken next already include open
    // slabs and a refused chunk is compared against a collection in use.
    Append(c, Waveform(1, 0, {300}));
    const uint64_t memory = c.GetMemoryUse();
    const uint64_t slabs = allocator->AllocatedBytes();

    auto noRequest = Waveform(2, 1, {300});
    noRequest[0].mRequestId.reset();
    auto badOffset = Waveform(2, 1, {300});
    // Leaves 10 bytes after the offset, while 300 samples need 600.
    badOffset[0].mSamplesOffset = static_cast<uint32_t>(badOffset[0].mData.Size() - 10);
    // 32769 samples take 65538 bytes, two more than the 65536-byte slab. A chunk's samples must be
    // contiguous, so they cannot be split over two slabs.
    auto huge = Waveform(2, 1, {(1 << 16) / 2 + 1});

    // One writer serves all the refusals and the final append, which shows that an exception
    // leaves it usable.
    auto writer = c.GetWriter();
    EXPECT_THROW(writer.PushBack(noRequest[0]), std::bad_optional_access);
    EXPECT_THROW(writer.PushBack(badOffset[0]), std::invalid_argument);
    try
    {
        writer.PushBack(huge[0]);
        ADD_FAILURE() << "no exception";
    }
    catch (const std::invalid_argument& e)
    {
        EXPECT_STREQ(e.what(), "DequeArena: Cannot provide contiguous block of this size with given allocator, "
                               "requested_size=65538, slab_size=65536");
    }
    EXPECT_EQ(c.GetMemoryUse(), memory);
    EXPECT_EQ(allocator->AllocatedBytes(), slabs);
    // Had a refused chunk left a header behind, this chunk 0 of waveform 2 would break the rule
    // that indexes of one waveform follow each other.
    writer.PushBack(Waveform(2, 1, {300})[0]);  // the same waveform is still accepted
}

TEST(WaveformCollectionDeathTest, AppendContract)
{
    struct Case
    {
        const char* name;
        std::vector<std::vector<RawWaveformData>> before;
        RawWaveformData chunk;
        const char* message;
    };
    // Waveform 5 covers 0 to 0.4 ms in four chunks, and waveform 7 starts at 1 ms. Appending only
    // the first chunks of waveform 5 leaves room to break one rule at a time.
    auto w5 = Waveform(5, 0, {100, 100, 100, 100});
    auto w7 = Waveform(7, 1, {100, 100});
    auto early = Waveform(7, 0.3 - 1e-6, {100});  // begins 1 ns before waveform 5's third chunk ends
    // Each chunk breaks just the rule its case names; waveform 5 after 7, for instance, starts at
    // 2 ms and is in time order, so only its id is wrong. The messages are regular expressions,
    // which is why the plus sign is escaped.
    const Case cases[] = {
        {"another waveform must start at chunk 0", {{w5[0], w5[1], w5[2]}}, w7[1], "data.mWaveformChunkIndex == 0"},
        {"chunk indexes follow each other",
         {{w5[0], w5[1]}},
         w5[3],
         "data.mWaveformChunkIndex == end->mWaveformChunkIndex \\+ 1"},
        {"waveform ids rise", {w7}, Waveform(5, 2, {100})[0], "data.mWaveformId > end->mWaveformId"},
        {"time order", {{w5[0], w5[1], w5[2]}}, early[0], "must be inserted in time order"},
    };
    for (const auto& t : cases)
    {
        // The statement runs in a child process, so the log redirection and the collection built
        // there do not reach the next case.
        EXPECT_DEATH(
            {
                MirrorLogToStderr();
                Collection c;
                for (const auto& chunks : t.before)
                    Append(c, chunks);
                Append(c, {t.chunk});
            },
            t.message)
            << t.name;
    }
    // The release time is 1 s after the start, long after waveform 5 has ended, so it has no chunk
    // to drop. The call alone marks the end as trimmed, and the next append is fatal even though
    // waveform 7 is otherwise in order.
    EXPECT_DEATH(
        {
            MirrorLogToStderr();
            Collection c;
            Append(c, w5);
            c.ReleaseAfterThisTime(kStart + 1.0);
            Append(c, w7);
        },
        "Assert: Cannot push data on to WDC after it has been trimmed from the end : !mCollection.mTrimmedEnd");
}

TEST(WaveformCollectionTest, AppendContractAccepts)
{
    Collection c;
    auto w5 = Waveform(5, 0, {100, 100, 100});
    Append(c, w5);
    Append(c, Waveform(7, 0.3, {100}));       // begins exactly where the last chunk ended
    // Only the first of the two chunks is pushed, so the waveform is stored incomplete and without
    // samples.
    Append(c, {Waveform(9, 5, {0, 10})[0]});  // an empty chunk
    auto r = c.GetReader();
    EXPECT_EQ(WaveformIds(r), (std::vector<uint64_t>{5, 7, 9}));
}

// ---- releases ----------------------------------------------------------------------------

TEST(WaveformCollectionTest, ReleasesByTime)
{
    // Waveform `id` starts at id - 1 ms and its chunks cover [0, 0.1) and [0.1, 0.2) ms from
    // there. A front release drops chunks that end at or before the time, a back release those
    // that start at or after it. So 1.2 ms, the end of waveform 2, leaves only 3, and 1 ms from
    // the back, the start of waveform 2, leaves only 1.
    struct Case
    {
        const char* name;
        std::function<void(Collection&)> release;
        std::vector<uint64_t> remaining;
    };
    // Waveforms 1, 2, 3 of two 100-sample chunks each, 1 ms apart.
    const Case cases[] = {
        {"front inside a chunk keeps it", [](Collection& c) { c.ReleaseBeforeThisTime(kStart + 1.05e-3); }, {2, 3}},
        {"front at a chunk end releases it", [](Collection& c) { c.ReleaseBeforeThisTime(kStart + 1.2e-3); }, {3}},
        {"front after the last releases all", [](Collection& c) { c.ReleaseBeforeThisTime(kStart + 1.0); }, {}},
        {"back at a chunk start releases it", [](Collection& c) { c.ReleaseAfterThisTime(kStart + 1e-3); }, {1}},
        {"back before all releases all", [](Collection& c) { c.ReleaseAfterThisTime(kStart - 1.0); }, {}},
        {"back after the last start keeps all",
         [](Collection& c) { c.ReleaseAfterThisTime(kStart + 2.15e-3); },
         {1, 2, 3}},
    };
    for (const auto& t : cases)
    {
        Collection c;
        for (uint64_t id = 1; id <= 3; ++id)
            Append(c, Waveform(id, double(id - 1), {100, 100}));
        t.release(c);
        EXPECT_EQ(WaveformIds(c.GetReader()), t.remaining) << t.name;
    }
}

TEST(WaveformCollectionTest, AfterReleasingEverythingAppendsStartOver)
{
    Collection c;
    Append(c, Waveform(9, 10, {100}));
    // Unlike a release from the back, one from the front does not forbid later appends, even when
    // it empties the collection.
    c.ReleaseBeforeThisTime(kStart + 1.0);
    Append(c, Waveform(2, 0, {100}));  // lower id and earlier time: nothing is stored to compare with
    EXPECT_EQ(WaveformIds(c.GetReader()), (std::vector<uint64_t>{2}));
}

TEST(WaveformCollectionTest, ReadersKeepReleasedChunksAndMemoryDropsBySlabs)
{
    auto allocator = std::make_shared<Slab::Manager>(1 << 20);
    Collection c(Collection::Configuration{allocator}, 4096);
    std::vector<uint64_t> reports;
    // The callback writes into `reports` by reference, so `reports` is declared first and outlives
    // `handle`.
    auto handle = c.RegisterMemoryCallback([&](uint64_t bytes) { reports.push_back(bytes); });

    std::vector<int16_t> codes;
    // 6400 samples take 12800 bytes and 25 blocks of statistics 3100 bytes, so each kind fits
    // easily into its first 1 MiB slab.
    Append(c, Waveform(1, 10.0, {6400}, &codes));
    ASSERT_EQ(reports.size(), 1u);
    // Index rings plus one slab each for headers, samples and statistics.
    EXPECT_EQ(reports.back() % (1 << 20), c.GetMemoryUse() % (1 << 20));
    EXPECT_EQ(allocator->AllocatedBytes(), 3u << 20);
    // A slab holds 81 such sample chunks, so 200 waveforms need three sample slabs and a release
    // can free a whole one.
    for (uint64_t id = 2; id <= 200; ++id)
        Append(c, Waveform(id, 10.0 * double(id), {6400}));
    const uint64_t full = c.GetMemoryUse();

    auto reader = c.GetReader();
    // 1.5 s is exactly where waveform 150 starts. Waveform 149 ended at 1496.4 ms, so 150 becomes
    // the first one left.
    c.ReleaseBeforeThisTime(kStart + 1.5);
    // Memory is not dropped while an older reader may still look at the released chunks; the
    // release takes effect once that reader is gone.
    EXPECT_EQ(c.GetMemoryUse(), full);  // the reader still sees everything
    auto first = reader.FindWaveform(1);
    ASSERT_NE(first, reader.WaveformEnd());
    EXPECT_TRUE(std::equal(first.FirstChunk()->mSamples.begin(), first.FirstChunk()->mSamples.end(), codes.begin()));
    EXPECT_EQ(first.GetStats({0, 6400}), first.FirstChunk().GetStats({0, 6400}));

    reader = c.GetReader();  // the old registration goes; releases apply
    EXPECT_LT(c.GetMemoryUse(), full);
    // The drop is a whole number of slabs: a slab that still holds a remaining chunk stays in
    // full, and the index rings do not shrink.
    EXPECT_EQ((full - c.GetMemoryUse()) % (1 << 20), 0u);
    EXPECT_EQ(reports.back(), c.GetMemoryUse());
    EXPECT_EQ(reader.Begin()->mWaveformId, 150u);
}

TEST(WaveformCollectionTest, FrontReleasesGiveBackThePagesOfTheSlabsTheyCutInPiecesOfTheMinimum)
{
    // Four times the minimum leaves room to give back part of a slab while the slab itself stays
    // allocated.
    constexpr uint64_t kSlab = 4 * DequeArena::kMinGiveBackBytes;
    constexpr uint64_t kWaveforms = 300;
    auto memory = std::make_shared<CountingVirtualMemory>();
    auto allocator = std::make_shared<Slab::Manager>(kSlab, memory);
    Collection c(Collection::Configuration{allocator}, 4096);
    // Waveforms 3 ms apart, of one 2,560-sample chunk each: all in one slab per arena.
    for (uint64_t id = 1; id <= kWaveforms; ++id)
        Append(c, Waveform(id, 3.0 * double(id), {2560}));
    const uint64_t sampleBytes = 2560 * 2;
    // The samples' arena gives back once that many waveforms' samples lie released; the
    // statistics and headers, being smaller, wait for more.
    const uint64_t perPiece = (DequeArena::kMinGiveBackBytes + sampleBytes - 1) / sampleBytes;
    // These two checks guard the numbers the test is built on. perPiece is rounded up: if the
    // minimum were 10241 bytes, 5120 bytes per waveform would give 3. Enough waveforms must remain
    // after that release, and the statistics and headers together must stay under the minimum, or
    // the expected byte count would include them.
    ASSERT_LT(perPiece, kWaveforms - 3);
    ASSERT_LT(perPiece * (WaveformStatsBytes(2560) + sizeof(PackedWaveformData)), DequeArena::kMinGiveBackBytes);
    const auto givenBack = [&] { return memory->Bytes(CountingVirtualMemory::Operation::Reset); };
    // This is the start of waveform `id`. A waveform lasts 2.56 ms of its 3 ms, so a front release
    // at this time drops exactly the waveforms with lower ids.
    const auto before = [](uint64_t id) { return kStart + 3e-3 * double(id); };
    ASSERT_EQ(givenBack(), 0u);

    c.ReleaseBeforeThisTime(before(2));  // waveform 1
    EXPECT_EQ(givenBack(), 0u) << "less than the minimum stays resident";
    // The count includes waveform 1, whose pages were held back by the first release, so the whole
    // released stretch is given back at once.
    c.ReleaseBeforeThisTime(before(perPiece + 1));
    EXPECT_EQ(givenBack(), perPiece * sampleBytes) << "the samples of every waveform released";
    // The time is the start of waveform 298, and a back release includes a chunk starting right
    // there, so 298, 299 and 300 go and 297 is the last one left.
    c.ReleaseAfterThisTime(before(kWaveforms - 2));  // the last three: the back keeps its pages
    EXPECT_EQ(givenBack(), perPiece * sampleBytes);
    EXPECT_EQ(allocator->AllocatedBytes(), 3 * kSlab) << "the slabs stay";
    EXPECT_EQ(WaveformIds(c.GetReader()).front(), perPiece + 1);
    EXPECT_EQ(WaveformIds(c.GetReader()).back(), kWaveforms - 3);
}

TEST(WaveformCollectionTest, ReleasesAroundEmptyChunks)
{
    auto allocator = std::make_shared<Slab::Manager>(1 << 16);
    Collection c(Collection::Configuration{allocator}, 4096);
    // Fill a few slabs, with empty chunks at the places the hooks free relative to.
    // (every third waveform is two empty chunks, half a millisecond after a gap).
    for (uint64_t id = 1; id <= 60; ++id)
    {
        // A waveform with samples lasts exactly 1 ms and its empty second chunk sits at its end.
        // Waveform 29 thus ends at 30 ms, and the empty waveform 30 follows at 30.5 ms.
        if (id % 3 == 0)
            Append(c, Waveform(id, double(id) + 0.5, {0, 0}));
        else
            Append(c, Waveform(id, double(id), {1000, 0}));
    }
    // 30.2 ms falls into the gap between waveforms 29 and 30. The release at 45.5 ms hits the
    // start of the empty waveform 45, so 44 is the last to stay.
    c.ReleaseBeforeThisTime(kStart + 30.2e-3);  // the first remaining chunk is empty
    c.ReleaseAfterThisTime(kStart + 45.5e-3);   // and so is the first released one
    auto r = c.GetReader();
    EXPECT_EQ(r.Begin()->mWaveformId, 30u);
    EXPECT_EQ(WaveformIds(r).back(), 44u);
    c.ReleaseBeforeThisTime(kStart + 1.0);
    EXPECT_TRUE(c.GetReader().Empty());
}

// Empty chunks appended while no slab is open (first in the collection, and first after
// everything was released) carry no block at all; releases at them must still free the
// right slabs.
TEST(WaveformCollectionTest, ReleasesAtEmptyChunksWithoutASlab)
{
    auto allocator = std::make_shared<Slab::Manager>(1 << 16);
    {
        // Each collection has its own scope, so it has returned its slabs before the allocator is
        // checked at the end.
        Collection c(Collection::Configuration{allocator}, 1024);
        Append(c, Waveform(1, 0, {0}));
        // Five chunks of 12000 bytes fit into a 65536-byte slab, so these 19 waveforms spread over
        // four sample slabs.
        for (uint64_t id = 2; id <= 20; ++id)
            Append(c, Waveform(id, 10.0 * double(id), {6000}));
        c.ReleaseBeforeThisTime(kStart - 1.0);  // nothing before the empty chunk
        c.ReleaseAfterThisTime(kStart);         // the empty chunk is the first released: all slabs go
        EXPECT_TRUE(c.GetReader().Empty());
        // Samples and statistics gave every slab back; the index keeps the header slab that
        // holds the first released header.
        EXPECT_EQ(allocator->AllocatedBytes(), 1u << 16);
    }
    {
        Collection c(Collection::Configuration{allocator}, 1024);
        for (uint64_t id = 1; id <= 10; ++id)
            Append(c, Waveform(id, 10.0 * double(id), {6000}));
        c.ReleaseBeforeThisTime(kStart + 1.0);  // everything: the arenas close
        Append(c, Waveform(20, 200, {0}));
        Append(c, Waveform(21, 210, {6000}));
        Append(c, Waveform(22, 220, {6000}));
        c.ReleaseBeforeThisTime(kStart + 199e-3);  // the empty chunk stays first
        EXPECT_EQ(WaveformIds(c.GetReader()), (std::vector<uint64_t>{20, 21, 22}));
        // The empty chunk lies at 200 ms and goes now; waveform 21 starts exactly at 210 ms and
        // stays. Its samples must still be readable after the cut.
        c.ReleaseBeforeThisTime(kStart + 210e-3);
        EXPECT_EQ(WaveformIds(c.GetReader()), (std::vector<uint64_t>{21, 22}));
        EXPECT_EQ(c.GetReader().Begin()->mSamples.size(), 6000u);
    }
    // Both collections are gone here, so a slab missed by a release at an empty chunk would show
    // up as bytes left.
    EXPECT_EQ(allocator->AllocatedBytes(), 0u);
}

TEST(WaveformCollectionTest, MemoryAfterTheFirstAppend)
{
    // The two sizes lie on either side of the first whole statistics block.
    for (size_t samples : {255, 256})
    {
        auto allocator = std::make_shared<Slab::Manager>(1 << 20);
        Collection c(Collection::Configuration{allocator}, 1024);
        std::vector<uint64_t> reports;
        auto handle = c.RegisterMemoryCallback([&](uint64_t bytes) { reports.push_back(bytes); });
        Append(c, Waveform(1, 0, {samples}));
        // Headers and samples take a slab each; statistics only from 256 samples on.
        const uint64_t slabs = samples < 256 ? 2 : 3;
        EXPECT_EQ(allocator->AllocatedBytes(), slabs << 20) << samples;
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0], c.GetMemoryUse());
        EXPECT_GT(reports[0], slabs << 20);  // plus the committed index rings
        // What remains after the slabs is the index, which is committed in multiples of 4096
        // bytes.
        EXPECT_EQ((reports[0] - (slabs << 20)) % 4096, 0u);
    }
}

// A small index ring: appending and releasing far past its capacity wraps it around, and
// searches still find every chunk.
TEST(WaveformCollectionTest, IndexRingWrapsAround)
{
    Collection c(Collection::Configuration{std::make_shared<Slab::Manager>(1 << 20)}, 64);
    // 1000 chunk headers pass through in all, but the releases keep at most 22 waveforms, or 44
    // chunks, stored at once.
    for (uint64_t id = 1; id <= 500; ++id)
    {
        Append(c, Waveform(id, double(id), {50, 50}));
        // After waveform 500 the release time is 480 ms. Waveform 479 ended at 479.1 ms and goes,
        // which leaves the 21 waveforms 480 to 500.
        if (id > 20)
            c.ReleaseBeforeThisTime(kStart + double(id - 20) * 1e-3);
    }
    auto r = c.GetReader();
    EXPECT_EQ(WaveformIds(r).size(), 21u);
    for (uint64_t id = 480; id <= 500; ++id)
    {
        auto w = r.FindWaveform(id);
        ASSERT_NE(w, r.WaveformEnd()) << id;
        EXPECT_EQ(w.FirstChunk()->mWaveformId, id);
        EXPECT_EQ(std::distance(&*w.FirstChunk(), &*w.FirstChunk()), 0);
        EXPECT_EQ(w.EndChunk().Index() - w.FirstChunk().Index(), 2);
        // Sample 70 lies in the second chunk, [50, 100). The index must step by one there even
        // where the ring has wrapped.
        EXPECT_EQ(w.FindChunk(70).Index(), w.FirstChunk().Index() + 1);
    }
    EXPECT_EQ(r.FindWaveform(479), r.WaveformEnd());
}

}  // namespace
}  // namespace Zelkor::Testing
