// Waveform collection: append rate (chunks/s and samples/s) for the instrument's chunk
// sizes with and without device statistics, bytes per stored sample, and the cost of
// min/max queries against the interval length; a plain std::vector<int16_t> in the same run.

#include "waveform_data/WaveformDataCollection.h"
#include "waveform_data/WaveformStatistics.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <random>

namespace Zelkor::Testing {

using namespace Graph;

namespace {

// At this rate one sample lasts 1 ns, so a chunk of 6400 samples spans 6.4 µs.
constexpr double kRate = 1e9;
const GraphTime kStart(1'700'000'000'000, 0.0);

// One chunk in packet layout: 36 header bytes, the samples, then the device statistics.
RawWaveformData MakePacketChunk(uint32_t samples, bool deviceStats)
{
    // The sample count seeds the generator, so chunks of one size carry the same codes with and
    // without statistics and from run to run. The waveform id, chunk index and start time are not
    // set here; callers fill in the ones they need.
    std::mt19937 rng(samples);
    std::uniform_int_distribution<int> code(-2048, 2047);
    std::vector<int16_t> codes(samples);
    for (auto& c : codes)
        c = static_cast<int16_t>(code(rng));
    std::vector<int16_t> stats;
    if (deviceStats)
    {
        // The pyramid size is in bytes while the vector counts int16 values, hence the halving:
        // 768 samples are 3 blocks, 372 bytes, 186 values. ComputeWaveformStats asserts exactly
        // this size.
        stats.resize(WaveformStatsBytes(samples) / 2);
        ComputeWaveformStats(codes, stats);
    }
    std::vector<uint8_t> bytes(36 + codes.size() * 2 + stats.size() * 2);
    std::memcpy(bytes.data() + 36, codes.data(), codes.size() * 2);
    std::memcpy(bytes.data() + 36 + codes.size() * 2, stats.data(), stats.size() * 2);
    RawWaveformData chunk;
    chunk.mData = MakeSharedSpanList(std::move(bytes));
    chunk.mSamplesOffset = 36;
    if (deviceStats)
    {
        // Offsets count from the start of the packet, header included. For 768 samples the
        // statistics begin at 36 + 1536 = 1572 and take 372 bytes, which ends the packet at 1944.
        chunk.mStatsOffset = static_cast<uint32_t>(36 + codes.size() * 2);
        chunk.mStatsSize = static_cast<uint32_t>(stats.size() * 2);
    }
    chunk.mRequestId = 0;
    chunk.mTotalChunksInWaveform = 1;
    // The interval is half-open, so its length equals the sample count.
    chunk.mSampleInterval = {0, samples};
    chunk.mSampleRate = kRate;
    return chunk;
}

// Appends in batches of 64 chunks per writer, as the recorder does, releasing the front
// every 8192 chunks (outside the timing) so memory stays bounded.
void BM_WaveformAppend(benchmark::State& state)
{
    const auto samples = static_cast<uint32_t>(state.range(0));
    const bool deviceStats = state.range(1) != 0;
    // The packet is built once, before the timed loop. Only the id and start time change per
    // append, so generating codes and statistics does not count towards the append rate.
    RawWaveformData chunk = MakePacketChunk(samples, deviceStats);
    WaveformDataCollection collection;
    const double chunkSeconds = samples / kRate;
    uint64_t id = 0;
    for (auto _ : state)
    {
        {
            // The inner scope ends the writer before the release below runs, and keeps its
            // creation and destruction inside the measured time.
            auto writer = collection.GetWriter();
            for (int i = 0; i < 64; ++i, ++id)
            {
                chunk.mWaveformId = id;
                // Waveforms lie back to back: each starts where the one before ends, 768 ns later
                // for 768 samples.
                chunk.mStartTime = kStart + static_cast<double>(id) * chunkSeconds;
                writer.PushBack(chunk);
            }
        }
        // The id advances by 64 per iteration and 8192 is 128 * 64, so this check hits on every
        // 128th iteration. A batch size that does not divide 8192 would make it hit less often and
        // let memory grow further. The time passed is the end of the last chunk appended.
        if (id % 8192 == 0)
        {
            state.PauseTiming();
            collection.ReleaseBeforeThisTime(kStart + static_cast<double>(id) * chunkSeconds);
            state.ResumeTiming();
        }
    }
    // One iteration appends 64 chunks, so the iteration count must be scaled before the rate
    // counters divide it by the measured time.
    const auto chunks = static_cast<double>(state.iterations()) * 64;
    state.counters["chunks/s"] = benchmark::Counter(chunks, benchmark::Counter::kIsRate);
    state.counters["samples/s"] = benchmark::Counter(chunks * samples, benchmark::Counter::kIsRate);
    state.SetBytesProcessed(static_cast<int64_t>(chunks * samples * 2));
}
BENCHMARK(BM_WaveformAppend)
    ->ArgNames({"samples", "deviceStats"})
    ->ArgsProduct({{768, 6400, 7680}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

// The baseline: the same sample bytes appended to a plain vector (cleared, not shrunk,
// every 8192 chunks).
void BM_VectorAppendBaseline(benchmark::State& state)
{
    const auto samples = static_cast<uint32_t>(state.range(0));
    RawWaveformData chunk = MakePacketChunk(samples, false);
    std::vector<int16_t> codes(samples);
    // The copy length is in bytes, two per sample. Taking the codes from the same packet builder
    // gives the baseline the same data as the collection benchmark.
    chunk.GetSamples().Copy(codes.data(), 0, samples * 2ull);
    std::vector<int16_t> store;
    uint64_t count = 0;
    for (auto _ : state)
    {
        for (int i = 0; i < 64; ++i)
            store.insert(store.end(), codes.begin(), codes.end());
        count += 64;
        // Clearing keeps the capacity, so once the vector has grown to 8192 chunks, later rounds
        // measure copying without reallocation.
        if (count % 8192 == 0)
            store.clear();
        benchmark::DoNotOptimize(store.data());
    }
    const auto chunks = static_cast<double>(state.iterations()) * 64;
    state.counters["chunks/s"] = benchmark::Counter(chunks, benchmark::Counter::kIsRate);
    state.counters["samples/s"] = benchmark::Counter(chunks * samples, benchmark::Counter::kIsRate);
    state.SetBytesProcessed(static_cast<int64_t>(chunks * samples * 2));
}
BENCHMARK(BM_VectorAppendBaseline)->ArgName("samples")->Arg(768)->Arg(6400)->Arg(7680)->Unit(benchmark::kMicrosecond);

// Memory use per stored sample: in total after 20,000 and 40,000 chunks (slab and ring
// granularity included), and at the margin between the two (what each further chunk costs).
// Slabs of 1 MiB here, so that the margin is not hidden in 32 MiB steps.
void BM_WaveformBytesPerSample(benchmark::State& state)
{
    const auto samples = static_cast<uint32_t>(state.range(0));
    RawWaveformData chunk = MakePacketChunk(samples, true);
    constexpr uint64_t kHalf = 20000;
    double atHalf = 0, atFull = 0;
    for (auto _ : state)
    {
        // A new collection per iteration makes the first reading start from an empty store.
        WaveformDataCollection collection(
            WaveformDataCollection::Configuration{std::make_shared<Slab::Manager>(1 << 20)});
        for (uint64_t id = 0; id < 2 * kHalf; ++id)
        {
            // At this point ids 0 to 19,999 are stored and the writer of the previous pass is
            // already gone, so the reading covers exactly kHalf chunks.
            if (id == kHalf)
                atHalf = static_cast<double>(collection.GetMemoryUse());
            auto writer = collection.GetWriter();
            chunk.mWaveformId = id;
            chunk.mStartTime = kStart + static_cast<double>(id) * samples / kRate;
            writer.PushBack(chunk);
        }
        atFull = static_cast<double>(collection.GetMemoryUse());
    }
    state.counters["bytes/sample@20k"] = atHalf / (kHalf * samples);
    state.counters["bytes/sample@40k"] = atFull / (2.0 * kHalf * samples);
    // The difference cancels whatever fixed cost both readings share. As a yardstick, 768 samples
    // with their pyramid are 1536 + 372 bytes, about 2.48 bytes per sample.
    state.counters["marginal bytes/sample"] = (atFull - atHalf) / (kHalf * samples);
}
// One iteration is enough because the results are the memory counters, not the time.
BENCHMARK(BM_WaveformBytesPerSample)
    ->ArgName("samples")
    ->Arg(768)
    ->Arg(6400)
    ->Arg(7680)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// One waveform of 4,194,560 samples in 6,400-sample chunks with statistics.
struct LongWaveform
{
    // All chunks share the bytes of one packet, so the codes repeat every 6400 samples. Index and
    // sample interval advance together and leave no gap: chunk 1 covers samples 6400 up to, but
    // not including, 12,800. The writer ends with the constructor, before a caller can ask for a
    // reader.
    LongWaveform()
    {
        RawWaveformData chunk = MakePacketChunk(6400, true);
        chunk.mTotalChunksInWaveform = kChunks;
        auto writer = collection.GetWriter();
        for (uint64_t i = 0; i < kChunks; ++i)
        {
            chunk.mWaveformChunkIndex = i;
            chunk.mSampleInterval = {static_cast<int64_t>(i * 6400), static_cast<int64_t>((i + 1) * 6400)};
            writer.PushBack(chunk);
        }
    }
    // 656 chunks of 6400 are 4,198,400 samples, so the longest query of 4,000,000 can still start
    // anywhere from 0 to 198,400.
    static constexpr uint64_t kChunks = 656;
    WaveformDataCollection collection;
};

// The waveform is built on the first call and then shared by the query benchmarks. Both call this
// before their timed loop, so the build is not measured.
LongWaveform& Long()
{
    static LongWaveform waveform;
    return waveform;
}

void BM_WaveformGetStats(benchmark::State& state)
{
    const int64_t length = state.range(0);
    auto reader = Long().collection.GetReader();
    const auto waveform = reader.FindWaveform(0);
    const int64_t total = waveform.GetSampleRange().mEnd;
    std::mt19937_64 rng(1);
    // Both bounds are inclusive, so the last possible query ends exactly at the total. The length
    // must not exceed the total, or the range would be invalid.
    std::uniform_int_distribution<int64_t> start(0, total - length);
    for (auto _ : state)
    {
        const int64_t a = start(rng);
        benchmark::DoNotOptimize(waveform.GetStats({a, a + length}));
    }
}
BENCHMARK(BM_WaveformGetStats)->ArgName("samples")->RangeMultiplier(10)->Range(100, 1'000'000)->Arg(4'000'000);

void BM_WaveformGetBinnedStats(benchmark::State& state)
{
    const int64_t length = state.range(0);
    constexpr uint64_t kBins = 1000;
    auto reader = Long().collection.GetReader();
    const auto waveform = reader.FindWaveform(0);
    const int64_t total = waveform.GetSampleRange().mEnd;
    std::mt19937_64 rng(2);
    std::uniform_int_distribution<int64_t> start(0, total - length);
    for (auto _ : state)
    {
        // The random sample index becomes a time because binned queries take a start time and a
        // bin width in seconds. The 1000 bins together span the requested length: 10,000 samples
        // give 10 samples or 10 ns per bin, 4,000,000 give 4000 samples or 4 µs.
        const GraphTime t = ToGraphTime(start(rng), kRate, waveform.GetStartTime());
        benchmark::DoNotOptimize(waveform.GetBinnedStats(t, kBins, static_cast<double>(length) / kBins / kRate));
    }
    state.counters["bins/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kBins, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WaveformGetBinnedStats)->ArgName("samples")->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Arg(4'000'000);

// The baseline: min/max by scanning a plain vector.
void BM_VectorMinMaxBaseline(benchmark::State& state)
{
    const int64_t length = state.range(0);
    std::vector<int16_t> codes(4'194'560);
    std::mt19937 rng(3);
    // The cast keeps the low 16 bits, so the codes spread over the whole int16 range.
    for (auto& c : codes)
        c = static_cast<int16_t>(rng());
    std::mt19937_64 pick(1);
    std::uniform_int_distribution<int64_t> start(0, static_cast<int64_t>(codes.size()) - length);
    for (auto _ : state)
    {
        const auto a = codes.begin() + start(pick);
        // The scan reads each value in the interval, so its cost grows linearly with the length.
        benchmark::DoNotOptimize(std::minmax_element(a, a + length));
    }
}
BENCHMARK(BM_VectorMinMaxBaseline)->ArgName("samples")->RangeMultiplier(10)->Range(100, 1'000'000)->Arg(4'000'000);

}  // namespace
}  // namespace Zelkor::Testing
