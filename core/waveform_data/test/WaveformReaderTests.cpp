/*
 * Checks what readers return: waveform and chunk searches, statistics, bins, value sets and sample
 * iterators. The fixture's Add appends waveforms of random codes and keeps a copy of the codes per
 * waveform id; Expected merges that copy one code at a time as the reference for the stored
 * statistics. Times are given to At in milliseconds and intervals are half open, so many cases sit
 * exactly on a chunk boundary. The death tests cover empty intervals and cursors that do not fit
 * the waveform or the interval.
 */
#include "waveform_data/WaveformDataCollection.h"
#include "waveform_data/testing/WaveformTestData.h"
#include "zelkor_base/Logging.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

namespace Zelkor::Testing {

using namespace Graph;

namespace {

using Collection = WaveformDataCollection;
using ChunkIt = Collection::ChunkIterator;

// At one sample per microsecond, 0.1 ms is 100 samples, so At(0.29) is sample 290 of a waveform
// that starts at 0.
const GraphTime kReaderStart(1'700'000'000'000, 0.0);
constexpr double kReaderRate = 1e6;

// Waveforms stored with their codes kept aside for comparison.
class WaveformReaderTest : public ::testing::Test
{
protected:
    // Appends waveform `id` of chunks with these lengths, starting `startMs` after kReaderStart.
    void Add(uint64_t id, double startMs, const std::vector<size_t>& lengths, size_t published = SIZE_MAX,
             ChunkRecipe::Stats stats = ChunkRecipe::Stats::None)
    {
        auto writer = mCollection.GetWriter();
        int64_t next = 0;
        // `published` stops the appends early while `total` still states the full count, which
        // gives a waveform whose last chunks have not arrived.
        for (size_t i = 0; i < lengths.size() && i < published; ++i)
        {
            ChunkRecipe shape{.waveformId = id,
                              .index = i,
                              .total = lengths.size(),
                              .firstSample = next,
                              .samples = Testing::RandomCodes(lengths[i], mRng),
                              .rate = kReaderRate,
                              .start = kReaderStart + startMs / 1000.0,
                              .stats = stats};
            // Codes are kept only for the chunks really pushed, so the index here is the sample
            // number. Calling Add twice with one id would join both code lists.
            auto& codes = mCodes[id];
            codes.insert(codes.end(), shape.samples.begin(), shape.samples.end());
            next += static_cast<int64_t>(lengths[i]);
            writer.PushBack(MakeChunk(shape));
        }
    }

    // The reference every statistics result is compared with. The range must lie within the codes
    // kept for `id`, since the index is not checked; an empty range gives the empty statistics.
    AnalogStats Expected(uint64_t id, int64_t begin, int64_t end)
    {
        AnalogStats s;
        for (int64_t i = begin; i < end; ++i)
            s.Merge(mCodes[id][size_t(i)]);
        return s;
    }

    static GraphTime At(double ms) { return kReaderStart + ms / 1000.0; }

    // The fixture is built anew for each test, so the codes depend only on the order of draws
    // within that test. Tests that pick random intervals draw from the same generator after their
    // Add calls.
    std::mt19937 mRng{11};
    std::map<uint64_t, std::vector<int16_t>> mCodes;
    // Tests hold their readers as local variables, so these are gone before the collection is
    // destroyed.
    Collection mCollection;
};

TEST_F(WaveformReaderTest, FindWaveformAndItsChunks)
{
    Add(1, 0, {100, 100, 100, 100});
    // The waveform ends where the stored chunks of the next one begin, not where its stated total
    // of four would put it, so its range is 0 to 300.
    Add(2, 1, {100, 100, 100, 100}, 3);  // the last chunk not published yet
    Add(4, 2, {100});
    auto r = mCollection.GetReader();

    auto w1 = r.FindWaveform(1);
    EXPECT_EQ(w1.EndChunk().Index() - w1.FirstChunk().Index(), 4);
    auto w2 = r.FindWaveform(2);
    EXPECT_EQ(w2.EndChunk().Index() - w2.FirstChunk().Index(), 3);
    EXPECT_EQ(w2.GetSampleRange(), (SampleInterval{0, 300}));
    // The three misses differ: 3 falls between stored ids, 5 lies after the last and 0 before the
    // first.
    EXPECT_EQ(r.FindWaveform(3), r.WaveformEnd());
    EXPECT_EQ(r.FindWaveform(5), r.WaveformEnd());
    EXPECT_EQ(r.FindWaveform(0), r.WaveformEnd());

    // From any chunk, its waveform.
    for (auto it = r.Begin(); it != r.End(); ++it)
    {
        // Starting from a middle or last chunk must lead back to the same first chunk that the
        // search by id finds.
        const auto w = it.GetWaveformIterator();
        EXPECT_EQ(w, r.FindWaveform(it->mWaveformId));
        EXPECT_EQ(w.EndChunk(), r.FindWaveform(it->mWaveformId).EndChunk());
    }

    std::vector<uint64_t> visited;
    for (auto w = r.WaveformBegin(); w != r.WaveformEnd(); ++w)
        visited.push_back(w.FirstChunk()->mWaveformId);
    EXPECT_EQ(visited, (std::vector<uint64_t>{1, 2, 4}));
}

TEST_F(WaveformReaderTest, WaveformWithReleasedFirstChunks)
{
    Add(1, 0, {100, 100, 100, 100});
    Add(2, 1, {100});
    // Chunks 0 and 1 end at 0.1 and 0.2 ms, so both go. The waveform now starts with chunk index 2
    // at sample 200, and its sample numbers are not shifted.
    mCollection.ReleaseBeforeThisTime(At(0.2));
    auto r = mCollection.GetReader();
    auto w = r.FindWaveform(1);
    ASSERT_NE(w, r.WaveformEnd());
    EXPECT_EQ(w.FirstChunk()->mWaveformChunkIndex, 2u);
    EXPECT_EQ(w.GetSampleRange(), (SampleInterval{200, 400}));
    // The second stored chunk is chunk 3 of the waveform; going back from it must stop at chunk 2,
    // the first one left.
    EXPECT_EQ(r.Begin().Next().GetWaveformIterator(), w);
    EXPECT_EQ(r.WaveformBegin(), w);
}

TEST_F(WaveformReaderTest, WaveformsInInterval)
{
    Add(1, 0, {100, 100, 100});    // [0, 0.3) ms
    Add(2, 0.5, {100, 100, 100});  // [0.5, 0.8) ms
    Add(3, 1, {100});              // [1, 1.1) ms
    auto r = mCollection.GetReader();
    // Touching is not overlapping: {0.29, 1.0} leaves out waveform 3, which starts at 1.0, and
    // {1.1, 2} finds nothing because waveform 3 ends at 1.1.
    struct Case
    {
        double from, to;
        std::vector<uint64_t> ids;
    };
    const Case cases[] = {
        {0.25, 0.5, {1}},  // ends exactly where waveform 2 begins
        {0.3, 0.5, {}},    // only the gap
        {0.7, 0.75, {2}},  // inside waveform 2's third chunk: the whole waveform
        {0.29, 1.0, {1, 2}}, {-5, 50, {1, 2, 3}}, {1.1, 2, {}},
    };
    for (const auto& t : cases)
    {
        const auto [first, end] = r.FindWaveformsInInterval({At(t.from), At(t.to)});
        std::vector<uint64_t> ids;
        for (auto w = first; w != end; ++w)
            ids.push_back(w.FirstChunk()->mWaveformId);
        EXPECT_EQ(ids, t.ids) << t.from << " " << t.to;
        if (!t.ids.empty())
        {
            // The result starts at the first chunk of the waveform, even when the interval only
            // meets its third.
            EXPECT_EQ(first.FirstChunk()->mWaveformChunkIndex, 0u);
        }
    }
}

TEST_F(WaveformReaderTest, ChunkStatsThroughThePyramid)
{
    // Two whole blocks cover samples 0 to 511. The last 88 samples belong to no block and can only
    // be scanned.
    Add(1, 0, {600});
    auto r = mCollection.GetReader();
    const auto chunk = r.Begin();
    // Level-4 entry 0 partly, entry 1 partly: the same as scanning the 295 codes.
    EXPECT_EQ(chunk.GetStats({5, 300}), Expected(1, 5, 300));
    // One whole block is exactly the stored entry.
    EXPECT_EQ(chunk.GetStats({256, 512}), WaveformStatsEntry(chunk->mAnalogStats, 2, 4, 1));
    // For a single sample the minimum and the maximum are both that code.
    EXPECT_EQ(chunk.GetStats({42, 43}), AnalogStats(mCodes[1][42], mCodes[1][42]));
    // After the last whole block the codes are scanned.
    EXPECT_EQ(chunk.GetStats({500, 600}), Expected(1, 500, 600));
    // An interval reaching outside the chunk is cut to it.
    EXPECT_EQ(chunk.GetStats({-50, 10}), Expected(1, 0, 10));
    EXPECT_EQ(chunk.GetStats({590, 5000}), Expected(1, 590, 600));
    // The interval has a length but lies wholly outside the chunk, so the cut leaves nothing and
    // the result is empty. This is not the fatal case of an interval that is empty to begin with.
    EXPECT_EQ(chunk.GetStats({700, 800}), AnalogStats());
}

// Statistics over an empty or reversed interval are the caller's fault; each assertion logs
// its message and condition as written.
using WaveformReaderDeathTest = WaveformReaderTest;

TEST_F(WaveformReaderDeathTest, StatsOverAnEmptyIntervalAreFatal)
{
    Add(1, 0, {300, 300});
    auto r = mCollection.GetReader();
    const auto chunk = r.Begin();
    const auto w = r.FindWaveform(1);
    // The calls are wrapped in functions so that each one runs only inside its death test's child
    // process.
    const struct
    {
        const char* name;
        std::function<void()> call;
        const char* text;
    } cases[] = {
        {"a chunk's stats",
         [&] {
             chunk.GetStats({10, 10});
         },
         "Assert: Cannot GetStats for 0 samples : interval.Length\\(\\) > 0"},
        {"a waveform's stats",
         [&] {
             // Reversed rather than empty, which the same condition refuses. The overload that
             // takes a cursor differs: it answers an empty interval with empty statistics.
             w.GetStats({20, 10});
         },
         "Assert: Invalid SampleInterval : interval.mBegin < interval.mEnd"},
        {"a waveform's value set",
         [&] {
             w.GetValueSet({10, 10});
         },
         "Assert: Invalid SampleInterval : interval.mBegin < interval.mEnd"},
    };
    for (const auto& t : cases)
    {
        // The callback is set in the child process and copies the log to stderr, where the death
        // test looks for the text. The parent's log is left as it was.
        EXPECT_DEATH(
            {
                SetLogCallback([](spdlog::memory_buf_t& line) { fwrite(line.data(), 1, line.size(), stderr); });
                t.call();
            },
            t.text)
            << t.name;
    }
}

TEST_F(WaveformReaderTest, PyramidWalkMatchesScansForEveryLevel)
{
    // 808 samples: three whole blocks, which are the three level-4 entries, and 40 samples beyond
    // them.
    Add(1, 0, {256 * 3 + 40});
    auto r = mCollection.GetReader();
    const auto& h = *r.Begin();
    // The upper bound is included because an interval may end at 808, one past the last sample.
    // Both draws can be equal, and then every entry must yield empty statistics.
    std::uniform_int_distribution<int64_t> pick(0, 256 * 3 + 40);
    for (int trial = 0; trial < 2000; ++trial)
    {
        int64_t a = pick(mRng), b = pick(mRng);
        if (a > b)
            std::swap(a, b);
        for (uint32_t k = 0; k < 3; ++k)
        {
            // Entry k covers samples 256k to 256(k + 1), and the walk must return the part of it
            // inside [a, b). With a = 200 and b = 300, entry 0 answers for 200 to 256, entry 1 for
            // 256 to 300 and entry 2 is empty.
            const int64_t from = std::max<int64_t>(a, 256 * k);
            const int64_t to = std::min<int64_t>(b, 256 * (k + 1));
            const AnalogStats expected = from < to ? Expected(1, from, to) : AnalogStats();
            ASSERT_EQ(PackedWaveformGetStats(h, {a, b}, 4, k, 3), expected) << a << " " << b << " entry " << k;
        }
    }
}

TEST_F(WaveformReaderTest, WaveformStatsCursorAndBins)
{
    Add(1, 0, {300, 300, 300});
    auto r = mCollection.GetReader();
    auto w = r.FindWaveform(1);
    // Touches all three chunks: the end of the first, the whole second and the start of the third.
    EXPECT_EQ(w.GetStats({250, 650}), Expected(1, 250, 650));
    EXPECT_EQ(w.GetStats({-100, 2000}), Expected(1, 0, 900));  // cut to the stored samples
    EXPECT_EQ(w.GetStats({900, 1000}), AnalogStats());

    // The cursor overload starts at the given chunk and leaves the cursor where the next interval
    // would begin, so adjoining intervals can be asked for in turn without a new search.
    auto cursor = w.FindChunk(100);
    EXPECT_EQ(w.GetStats({100, 300}, cursor), Expected(1, 100, 300));
    EXPECT_EQ(cursor->mWaveformChunkIndex, 1u);  // the boundary moves the cursor on
    EXPECT_EQ(w.GetStats({300, 301}, cursor), Expected(1, 300, 301));
    EXPECT_EQ(w.GetStats({301, 301}, cursor), AnalogStats());
    // The cursor is on chunk 1, which holds sample 301, and ends on chunk 2. Sample 899 is the
    // last one stored, so the next call can start there.
    EXPECT_EQ(w.GetStats({301, 899}, cursor), Expected(1, 301, 899));
    EXPECT_EQ(cursor->mWaveformChunkIndex, 2u);
    EXPECT_EQ(w.GetStats({899, 1500}, cursor), Expected(1, 899, 900));

    // Bins of 100 samples from 200 samples before the waveform: the first two are empty.
    const auto bins = w.GetBinnedStats(At(-0.2), 13, 100e-6);
    ASSERT_EQ(bins.size(), 13u);
    // Empty statistics have the minimum at the top of the int16 range and the maximum at the
    // bottom, so the first merged code replaces both.
    EXPECT_EQ(bins[0], AnalogStats(32767, -32768));
    EXPECT_EQ(bins[1], AnalogStats());
    // Bin j starts at sample (j - 2) * 100: bin 2 holds 0 to 100 and bin 10 holds 800 to 900. Bins
    // 5 and 8 begin exactly on the chunk boundaries at 300 and 600, and bins 11 and 12 lie past
    // the end.
    for (int j = 2; j < 11; ++j)
        EXPECT_EQ(bins[size_t(j)], Expected(1, (j - 2) * 100, (j - 1) * 100)) << j;
    EXPECT_EQ(bins[11], AnalogStats());
    EXPECT_EQ(bins[12], AnalogStats());
}

// A chunk without samples is legal; every statistics merge steps over it.
TEST_F(WaveformReaderTest, StatsStepOverChunksWithoutSamples)
{
    // Both waveforms have 32 samples, too few for a whole statistics block. They differ in whether
    // the chunks are made with statistics.
    Add(1, 0, {16, 0, 16});
    Add(2, 1, {16, 0, 16}, SIZE_MAX, ChunkRecipe::Stats::Correct);
    auto r = mCollection.GetReader();
    for (const uint64_t id : {1u, 2u})
    {
        auto w = r.FindWaveform(id);
        const double ms = id == 1 ? 0 : 1;
        EXPECT_EQ(w.GetStats({0, 32}), Expected(id, 0, 32)) << id;
        auto cursor = w.FindChunk(4);
        EXPECT_EQ(w.GetStats({4, 30}, cursor), Expected(id, 4, 30)) << id;
        // Bin 0 ends at sample 16, exactly where the chunk without samples sits, so the walk must
        // pass it to fill bin 1.
        const auto bins = w.GetBinnedStats(At(ms), 2, 16e-6);
        ASSERT_EQ(bins.size(), 2u);
        EXPECT_EQ(bins[0], Expected(id, 0, 16)) << id;
        EXPECT_EQ(bins[1], Expected(id, 16, 32)) << id;
        // 0.004 ms is 4 samples, so this one bin covers samples 4 to 28 and has the empty chunk in
        // its middle.
        const auto one = w.GetBinnedStats(At(ms + 0.004), 1, 24e-6);
        EXPECT_EQ(one[0], Expected(id, 4, 28)) << id;
    }
}

TEST_F(WaveformReaderTest, ValueSetsAndSampleIterators)
{
    Add(1, 0, {300, 300});
    Add(2, 1, {50});
    auto r = mCollection.GetReader();
    auto w = r.FindWaveform(1);
    // 20 samples taken from both sides of the chunk boundary at 300, joined into one vector.
    const auto set = w.GetValueSet({290, 310});
    EXPECT_EQ(set.mSamples, std::vector<int16_t>(mCodes[1].begin() + 290, mCodes[1].begin() + 310));
    EXPECT_EQ(set.mStartTime, At(0.29));
    EXPECT_EQ(set.mSampleRate, kReaderRate);
    // A value set must be complete: reaching past sample 600 throws, whereas statistics are cut to
    // the stored samples.
    EXPECT_THROW(w.GetValueSet({590, 610}), std::out_of_range);

    // The second argument widens the interval by 5 samples on each side: 100 to 200 becomes 95 to
    // 205. Here the result is cut at the end of the waveform, as the next case shows with 545 to
    // 600.
    const auto around = w.GetValueSetInInterval({At(0.1), At(0.2)}, 5);
    EXPECT_EQ(around.mSamples, std::vector<int16_t>(mCodes[1].begin() + 95, mCodes[1].begin() + 205));
    const auto cut = w.GetValueSetInInterval({At(0.55), At(0.7)}, 5);
    EXPECT_EQ(cut.mSamples, std::vector<int16_t>(mCodes[1].begin() + 545, mCodes[1].end()));

    // The sample iterator crosses into the next chunk of the waveform, not into waveform 2.
    auto it = w.GetSampleIterator(298);
    std::vector<int16_t> walked;
    for (; !it.IsAtEnd(); ++it)
        walked.push_back(*it);
    EXPECT_EQ(walked, std::vector<int16_t>(mCodes[1].begin() + 298, mCodes[1].end()));
    EXPECT_EQ(it.GetSampleNumber(), 600);
    // Stepping on at the end has no effect, so the sample number stays 600.
    ++it;
    EXPECT_EQ(it.GetSampleNumber(), 600);
    EXPECT_EQ(w.GetSampleIterator(5000).GetSampleNumber(), 600);
    // Sample 600 is one past the last. The search reports the end of the reader and not the first
    // chunk of waveform 2, which follows in storage.
    EXPECT_EQ(w.FindChunk(600), r.End());
    EXPECT_EQ(w.FindChunk(-1), r.End());
    EXPECT_EQ(w.FindChunk(300)->mWaveformChunkIndex, 1u);
}

TEST_F(WaveformReaderTest, FreeSearches)
{
    Add(1, 0, {100, 100});    // chunks at [0, .1) [.1, .2) ms
    Add(2, 0.5, {100, 100});  // [.5, .6) [.6, .7)
    Add(3, 1, {100});         // [1, 1.1)
    auto r = mCollection.GetReader();
    const auto first = r.Begin(), last = r.End();
    // Turns a result into a chunk position from 0 to 4, or -1 when nothing was found.
    auto index = [&](const OptionalChunk& c) { return c ? c->Index() - first.Index() : -1; };

    // A chunk that ends exactly at the given time does not count as ending after it, so 0.1 ms
    // skips chunk 0. At 1.1 ms not even the last chunk qualifies.
    EXPECT_EQ(index(FindFirstChunkEndingAfter(first, last, At(0.1))), 1);
    EXPECT_EQ(index(FindFirstChunkEndingAfter(first, last, At(0.3))), 2);
    EXPECT_EQ(index(FindFirstChunkEndingAfter(first, last, At(1.1))), -1);
    EXPECT_EQ(index(FindFirstChunkAfterWaveform(first, last, 1)), 2);
    EXPECT_EQ(index(FindFirstChunkAfterWaveform(first, last, 3)), -1);
    EXPECT_EQ(index(FindFirstWaveformStartingAfter(first, last, At(0.05))), 2);
    EXPECT_EQ(index(FindFirstWaveformStartingAfter(first, last, At(0.3))), 2);
    // Waveform 2 is under way at 0.65 ms, so its second chunk does not count and the answer is the
    // first chunk of waveform 3.
    EXPECT_EQ(index(FindFirstWaveformStartingAfter(first, last, At(0.65))), 4);
    // The start is included here: chunk 3 begins exactly at 0.6 ms.
    EXPECT_EQ(index(FindLastChunkStartingAtOrBefore(first, last, At(0.6))), 3);
    EXPECT_EQ(index(FindLastChunkStartingAtOrBefore(first, last, At(-1))), -1);
    EXPECT_EQ(index(FindLastChunkBeforeWaveform(first, last, 2)), 1);
    EXPECT_EQ(index(FindLastChunkBeforeWaveform(first, last, 1)), -1);
    // The result is the last chunk of the waveform found. Waveform 2 ends at 0.7 ms and counts; at
    // 0.65 ms it has not ended, so the answer falls back to chunk 1, the end of waveform 1.
    EXPECT_EQ(index(FindLastWaveformEndingAtOrBefore(first, last, At(0.7))), 3);
    EXPECT_EQ(index(FindLastWaveformEndingAtOrBefore(first, last, At(0.65))), 1);
    EXPECT_EQ(index(FindLastWaveformEndingAtOrBefore(first, last, At(0.05))), -1);

    // Chunk 1 ends at 0.2 ms and is met by the interval; chunk 3 starts exactly at 0.6 ms and is
    // left out. The second iterator is one past the last match.
    const auto [lo, hi] = FindChunksInInterval(first, last, {At(0.15), At(0.6)});
    EXPECT_EQ(lo.Index() - first.Index(), 1);
    EXPECT_EQ(hi.Index() - first.Index(), 3);
    const auto [a, b] = FindChunksOfWaveform(first, last, 2);
    EXPECT_EQ(a.Index() - first.Index(), 2);
    EXPECT_EQ(b.Index() - first.Index(), 4);
    // Searches confined to one waveform's range.
    auto w2 = r.FindWaveform(2);
    // Over the whole reader the answers would be chunks 0 and 4. The range passed in limits them
    // to 2 and 3.
    EXPECT_EQ(index(FindFirstChunkEndingAfter(w2.FirstChunk(), w2.EndChunk(), At(0))), 2);
    EXPECT_EQ(index(FindLastChunkStartingAtOrBefore(w2.FirstChunk(), w2.EndChunk(), At(5))), 3);
    EXPECT_EQ(GetChunkRangeInterval(w2.FirstChunk(), w2.EndChunk()), (GraphInterval{At(0.5), At(0.7)}));
    EXPECT_EQ(GetChunkRangeInterval(first, first), GraphInterval());
    const auto [c0, c1] = w2.FindChunksInInterval({At(0), At(0.55)});
    EXPECT_EQ(c0, w2.FirstChunk());
    EXPECT_EQ(c1.Index() - first.Index(), 3);
}

// Statistics, bins and value sets against plain scans over random waveforms whose chunk
// lengths include 0, 255, 256, 600 and a large one, with and without device statistics.
TEST_F(WaveformReaderTest, MatchesBruteForce)
{
    const std::vector<std::vector<size_t>> layouts = {
        {600, 0, 255, 256, 20000, 7},
        {7680, 7680, 7680},
        {255},
        {256, 256, 600, 1},
    };
    uint64_t id = 1;
    for (const auto& layout : layouts)
    {
        // Waveforms start 100 ms apart, and the longest has 23040 samples or about 23 ms, so they
        // cannot overlap. Odd ids come with device statistics, even ids without.
        Add(id, double(id) * 100, layout, SIZE_MAX, id % 2 ? ChunkRecipe::Stats::Correct : ChunkRecipe::Stats::None);
        ++id;
    }
    auto r = mCollection.GetReader();
    for (uint64_t wid = 1; wid < id; ++wid)
    {
        auto w = r.FindWaveform(wid);
        const int64_t n = static_cast<int64_t>(mCodes[wid].size());
        ASSERT_EQ(w.GetSampleRange(), (SampleInterval{0, n}));
        std::uniform_int_distribution<int64_t> pick(0, n - 1);
        for (int trial = 0; trial < 500; ++trial)
        {
            int64_t a = pick(mRng), b = pick(mRng);
            if (a > b)
                std::swap(a, b);
            // Makes b exclusive: the interval holds at least one sample, as GetStats demands, and
            // can reach n.
            ++b;
            ASSERT_EQ(w.GetStats({a, b}), Expected(wid, a, b)) << wid << " [" << a << ", " << b << ")";
            if (trial % 20 == 0)
            {
                const auto set = w.GetValueSet({a, b});
                ASSERT_TRUE(std::equal(set.mSamples.begin(), set.mSamples.end(), mCodes[wid].begin() + a));
                auto c = w.FindChunk(a);
                ASSERT_TRUE(c->mSampleInterval.Contains(a));
            }
        }
        for (int64_t width : {1, 13, 256, 1000})
        {
            const int64_t from = pick(mRng);
            // Enough bins to run past the end, but no more than 40. With 100 samples left and
            // width 13 this gives 7 + 2 = 9 bins, and the last one, 104 to 117, is empty.
            const uint64_t count = uint64_t(std::min<int64_t>(40, (n - from) / width + 2));
            const auto bins =
                w.GetBinnedStats(ToGraphTime(from, kReaderRate, w.GetStartTime()), count, double(width) / kReaderRate);
            for (uint64_t j = 0; j < count; ++j)
            {
                // Both limits are clamped to n, so a bin past the end has b0 equal to b1 and is
                // expected to be empty.
                const int64_t b0 = std::min(n, from + int64_t(j) * width);
                const int64_t b1 = std::min(n, from + int64_t(j + 1) * width);
                ASSERT_EQ(bins[j], b0 < b1 ? Expected(wid, b0, b1) : AnalogStats()) << wid << " width " << width;
            }
        }
    }
}

}  // namespace
}  // namespace Zelkor::Testing

namespace Zelkor::Testing {
namespace {

// A cursor that is not on one of the waveform's chunks is refused before anything is read
// through it; an empty interval needs no cursor at all.
TEST_F(WaveformReaderTest, CursorStatsRefuseACursorOffTheWaveform)
{
    Add(1, 0, {300, 300});
    Add(2, 1, {300});
    auto r = mCollection.GetReader();
    const auto w1 = r.FindWaveform(1);
    const auto w2 = r.FindWaveform(2);
    auto atEnd = w1.FindChunk(5000);
    ASSERT_EQ(atEnd, r.End());
    // The same cursor is fatal in the first case below; here the empty interval is answered before
    // the cursor is looked at.
    EXPECT_EQ(w1.GetStats({10, 10}, atEnd), AnalogStats());
    auto otherWaveform = w2.FindChunk(0);
    // The wrong cursors lie on both sides of the waveform: one past everything, one in the
    // waveform behind it and one in the waveform ahead of it.
    const struct
    {
        const char* name;
        // Only a reference, so w1 and w2 must outlive the cases.
        const WaveformDataCollection::WaveformIterator& waveform;
        ChunkIt cursor;
    } cases[] = {
        {"the reader's end", w1, atEnd},
        {"a chunk of the next waveform", w1, otherWaveform},
        {"a chunk of the previous waveform", w2, w1.FindChunk(0)},
    };
    for (const auto& t : cases)
    {
        // GetStats moves the cursor it is given, so the child process passes a copy of the
        // constant one in the case.
        EXPECT_DEATH(
            {
                // The assertion reports through the log; death tests read stderr.
                SetLogCallback([](spdlog::memory_buf_t& line) { fwrite(line.data(), 1, line.size(), stderr); });
                auto cursor = t.cursor;
                t.waveform.GetStats({0, 10}, cursor);
            },
            "not on a chunk of this waveform")
            << t.name;
    }
    // On a chunk of the waveform, but not on the one that holds the interval's begin.
    EXPECT_DEATH(
        {
            SetLogCallback([](spdlog::memory_buf_t& line) { fwrite(line.data(), 1, line.size(), stderr); });
            auto second = w1.FindChunk(300);
            w1.GetStats({0, 10}, second);
        },
        "Assert: chunk_interval.Contains\\( interval.mBegin \\)");
}

}  // namespace
}  // namespace Zelkor::Testing
