// Speed and size of the digital collection, each beside a plain std::vector<int64_t> of
// edge positions doing the same job: append rate (transitions per second) for short,
// medium and long runs with the bytes kept per transition, FindEdge latency over 10^3 to
// 10^7 blocks, edge iteration rate, and reader create/destroy while a writer appends.

#include "digital_data/DigitalDataCollection2.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <random>
#include <thread>
#include <vector>

namespace Zelkor::Testing {

using namespace Graph;

namespace {

using Digital::BitState;

// Chunks of 4096 runs whose lengths lie in [low, high], all starting high: each ends low,
// so no chunk merges into the one before and every chunk becomes a block of its own.
std::vector<std::shared_ptr<DigitalData>> MakeChunks(std::int64_t low, std::int64_t high, int count)
{
    // The fixed seed gives the same lengths each time, so a vector baseline that uses the same
    // seed and bounds works on the same runs.
    std::mt19937_64 random(1);
    std::vector<std::shared_ptr<DigitalData>> chunks;
    for (int c = 0; c < count; ++c)
    {
        // Ten bytes hold any length: the first carries 6 bits of the value and nine more carry 7
        // each, 69 bits in all.
        std::vector<std::uint8_t> bytes(4096 * 10);
        std::int64_t position = 0;
        for (int r = 0; r < 4096; ++r)
            Digital::AppendRle(bytes.data(), position,
                               low + static_cast<std::int64_t>(random() % static_cast<std::uint64_t>(high - low + 1)));
        const BitState level = BitState::High;
        chunks.push_back(std::make_shared<DigitalData>(Digital::DigitalSequence(
            Digital::CopyToByteArray(bytes.data(), static_cast<std::uint64_t>(position)), level)));
    }
    return chunks;
}

SamplingConfiguration Sampling() { return SamplingConfiguration{1.6e9, GraphTime()}; }

void BM_Append(benchmark::State& state)
{
    const auto chunks = MakeChunks(state.range(0), state.range(1), 64);
    std::int64_t transitions = 0;
    std::uint64_t memory = 0;
    std::int64_t kept = 0;
    for (auto _ : state)
    {
        // Building and destroying the collection is kept out of the measured time; the chunks are
        // made once, before the loop.
        state.PauseTiming();
        auto collection = std::make_unique<DigitalDataCollection2>();
        collection->SetSamplingConfiguration(Sampling());
        state.ResumeTiming();
        {
            // The writer's destructor runs at the end of this scope, while the clock is still on,
            // so whatever it does counts as append time.
            auto writer = collection->GetWriter();
            for (int round = 0; round < 4; ++round)
                for (const auto& chunk : chunks)
                    writer.PushBack(*chunk);
        }
        state.PauseTiming();
        transitions += 4 * 64 * 4096;
        kept += 4 * 64 * 4096;
        // Bytes kept per block: its runs with their 8 reserved bytes, its seek table, its
        // header and its two index slots (slab and granule rounding left out).
        {
            auto reader = collection->GetReader();
            for (auto it = reader.GetHeaderReader().Begin(); it != reader.GetHeaderReader().End(); ++it)
                memory += it->mRleData.size() + 8 + it->mRleMetadata.size_bytes() + sizeof(PackedDigitalData) + 16;
            // The newest block is not in the header map and would be missing from the sum. It
            // counts with its reserved capacity, which already covers the room for its last run to
            // grow.
            if (const auto& pending = reader.GetPendingData())
                memory +=
                    static_cast<std::uint64_t>(pending->mRleDataCapacity) + pending->mHeader.mRleMetadata.size_bytes();
        }
        collection.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(transitions);
    // Both sums grow with each iteration, so their ratio does not depend on the number of
    // iterations.
    state.counters["bytes_per_transition"] = static_cast<double>(memory) / static_cast<double>(kept);
}
// Short runs (1..64 samples, one byte each), medium (65..8192, two bytes), long (to 2^20, three bytes).
BENCHMARK(BM_Append)->Args({1, 64})->Args({65, 8192})->Args({8193, 1 << 20})->Unit(benchmark::kMillisecond);

// Each iteration pushes 4 * 64 * 4096 = 1048576 edge positions, as many as BM_Append has runs. The
// vector starts empty and without a reserve, so its regrowth is part of the measured time.
void BM_AppendVectorBaseline(benchmark::State& state)
{
    std::mt19937_64 random(1);
    std::vector<std::int64_t> lengths(64 * 4096);
    for (auto& length : lengths)
        length = state.range(0) +
                 static_cast<std::int64_t>(random() % static_cast<std::uint64_t>(state.range(1) - state.range(0) + 1));
    std::int64_t transitions = 0;
    for (auto _ : state)
    {
        std::vector<std::int64_t> edges;
        std::int64_t position = 0;
        for (int round = 0; round < 4; ++round)
            for (const auto length : lengths)
            {
                edges.push_back(position);
                position += length;
            }
        benchmark::DoNotOptimize(edges.data());
        transitions += static_cast<std::int64_t>(edges.size());
    }
    state.SetItemsProcessed(transitions);
    // One int64_t per edge; the spare capacity of the vector is not counted.
    state.counters["bytes_per_transition"] = 8;
}
BENCHMARK(BM_AppendVectorBaseline)
    ->Args({1, 64})
    ->Args({65, 8192})
    ->Args({8193, 1 << 20})
    ->Unit(benchmark::kMillisecond);

// A collection of `blocks` blocks of one run of 10 samples each.
struct BlockCollection
{
    explicit BlockCollection(std::int64_t blocks)
    {
        collection.SetSamplingConfiguration(Sampling());
        std::uint8_t run = 9;
        const DigitalData high(Digital::DigitalSequence(Digital::CopyToByteArray(&run, 1), BitState::High));
        const DigitalData low(Digital::DigitalSequence(Digital::CopyToByteArray(&run, 1), BitState::Low));
        auto writer = collection.GetWriter();
        // The level alternates so that a chunk cannot lengthen the run before it and merge with
        // it. Run byte 9 means 10 samples, so block b covers b * 10 up to (b + 1) * 10, counted
        // from the first sample.
        for (std::int64_t b = 0; b < blocks; ++b)
            writer.PushBack(b % 2 ? low : high);
        writer.FlushPendingData();
    }
    DigitalDataCollection2 collection;
};

// Times one lookup per iteration at random samples drawn beforehand, so the generator is not
// measured. Each block holds a single run, which leaves little to decode and puts the weight on
// finding the block.
void BM_FindEdge(benchmark::State& state)
{
    const std::int64_t blocks = state.range(0);
    BlockCollection data(blocks);
    auto reader = data.collection.GetReader();
    std::mt19937_64 random(2);
    std::vector<std::int64_t> samples(4096);
    for (auto& sample : samples)
        sample = static_cast<std::int64_t>(random() % static_cast<std::uint64_t>(blocks * 10));
    std::size_t i = 0;
    for (auto _ : state)
    {
        auto it = reader.FindEdge(samples[i++ & 4095]);
        benchmark::DoNotOptimize(it.mRunStart);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FindEdge)->RangeMultiplier(10)->Range(1000, 10000000);

// Seed and range are those of BM_FindEdge, so both look up the same samples. upper_bound returns
// the first edge after the sample, one past the run that holds it: sample 57 gives the edge at 60,
// while its run starts at 50.
void BM_FindEdgeVectorBaseline(benchmark::State& state)
{
    const std::int64_t blocks = state.range(0);
    std::vector<std::int64_t> edges(static_cast<std::size_t>(blocks));
    for (std::int64_t b = 0; b < blocks; ++b)
        edges[static_cast<std::size_t>(b)] = b * 10;
    std::mt19937_64 random(2);
    std::vector<std::int64_t> samples(4096);
    for (auto& sample : samples)
        sample = static_cast<std::int64_t>(random() % static_cast<std::uint64_t>(blocks * 10));
    std::size_t i = 0;
    for (auto _ : state)
    {
        auto it = std::upper_bound(edges.begin(), edges.end(), samples[i++ & 4095]);
        benchmark::DoNotOptimize(it);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FindEdgeVectorBaseline)->RangeMultiplier(10)->Range(1000, 10000000);

// The collection the edge walk and the transition count read: 64 chunks of 64 runs.
void FillForWalks(DigitalDataCollection2& collection)
{
    collection.SetSamplingConfiguration(Sampling());
    // Each chunk has 4096 runs of 1 to 64 samples, 262144 runs in all, as many as the edges in
    // BM_EdgeIterationVectorBaseline.
    const auto chunks = MakeChunks(1, 64, 64);
    auto writer = collection.GetWriter();
    for (const auto& chunk : chunks)
        writer.PushBack(*chunk);
}

void BM_EdgeIteration(benchmark::State& state)
{
    DigitalDataCollection2 collection;
    FillForWalks(collection);
    auto reader = collection.GetReader();
    std::int64_t runs = 0;
    for (auto _ : state)
    {
        auto it = reader.EdgeBegin();
        // EdgeBegin already stands on the first run, so the count begins at 1 and Advance adds the
        // rest.
        std::int64_t count = 1;
        while (it.Advance())
            ++count;
        benchmark::DoNotOptimize(count);
        runs += count;
    }
    state.SetItemsProcessed(runs);
}
BENCHMARK(BM_EdgeIteration)->Unit(benchmark::kMillisecond);

// The same runs counted from their bytes, as a recording's channel summary does.
void BM_CountTransitions(benchmark::State& state)
{
    DigitalDataCollection2 collection;
    FillForWalks(collection);
    auto reader = collection.GetReader();
    std::int64_t runs = 0;
    for (auto _ : state)
    {
        // CountTransitions leaves out the first run; adding it back makes the item count match
        // that of BM_EdgeIteration.
        const std::uint64_t count = reader.CountTransitions() + 1;
        benchmark::DoNotOptimize(count);
        runs += static_cast<std::int64_t>(count);
    }
    state.SetItemsProcessed(runs);
}
BENCHMARK(BM_CountTransitions)->Unit(benchmark::kMillisecond);

void BM_EdgeIterationVectorBaseline(benchmark::State& state)
{
    std::mt19937_64 random(1);
    std::vector<std::int64_t> edges(64 * 4096);
    std::int64_t position = 0;
    for (auto& edge : edges)
    {
        edge = position;
        position += 1 + static_cast<std::int64_t>(random() % 64);
    }
    std::int64_t runs = 0;
    for (auto _ : state)
    {
        std::int64_t sum = 0;
        // Positions have to be subtracted to get the run lengths that an EdgeIterator holds
        // directly.
        for (std::size_t i = 0; i + 1 < edges.size(); ++i)
            sum += edges[i + 1] - edges[i];
        benchmark::DoNotOptimize(sum);
        runs += static_cast<std::int64_t>(edges.size());
    }
    state.SetItemsProcessed(runs);
}
BENCHMARK(BM_EdgeIterationVectorBaseline)->Unit(benchmark::kMillisecond);

void BM_ReaderCreateDestroyUnderLiveWriter(benchmark::State& state)
{
    DigitalDataCollection2 collection;
    collection.SetSamplingConfiguration(Sampling());
    const auto chunks = MakeChunks(1, 64, 8);
    std::atomic<bool> stop{false};
    // The thread uses collection, chunks and stop by reference, so it has to be joined before they
    // go out of scope.
    std::thread writerThread([&] {
        std::size_t i = 0;
        while (!stop)
        {
            {
                auto writer = collection.GetWriter();
                writer.PushBack(*chunks[i++ % chunks.size()]);
            }
            // A chunk holds about 4096 * 32.5 = 133000 samples, so 64 appends add some 8.5
            // million. Releasing all but about the last million keeps the collection from growing
            // with the length of the benchmark. The index is already incremented here, so the
            // first release follows the 64th append.
            if (i % 64 == 0)
            {
                const std::int64_t end = collection.GetReader().GetSampleInterval().mEnd;
                collection.ReleaseBeforeThisSampleNumber(end - 1000000);
            }
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
    });
    for (auto _ : state)
    {
        // The reader dies at the end of the loop body, so each iteration times one creation and
        // one destruction.
        auto reader = collection.GetReader();
        benchmark::DoNotOptimize(reader.GetSampleInterval());
    }
    stop = true;
    writerThread.join();
    state.SetItemsProcessed(state.iterations());
}
// Wall-clock time includes any waiting on the writer thread, which CPU time would leave out.
BENCHMARK(BM_ReaderCreateDestroyUnderLiveWriter)->UseRealTime();

}  // namespace
}  // namespace Zelkor::Testing
