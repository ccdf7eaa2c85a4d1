// The digital collection against a plain model: random runs, chunks that merge across
// their boundaries or join the pending block, gap chunks, trims at both ends and snapshot readers that must keep
// their view, on a small index ring and small slabs so that wrap and slab reuse happen.

#include "digital_data/testing/CollectionTestSupport.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>

namespace Zelkor::Testing {

using namespace Graph;

namespace {

// The runs stay as they were appended: a trim changes only mBegin and mEnd, which the test moves
// itself after each release, and Visible applies them on demand. The model so has no blocks and no
// pending run to get wrong.
class Model
{
public:
    // Levels alternate inside a chunk, but a chunk may start at the level the last one ended on.
    // Such neighbours stay two entries here, and Visible passes them through Joined.
    void Append(BitState initial, const std::vector<std::int64_t>& runs, bool gap)
    {
        BitState level = initial;
        for (const auto length : runs)
        {
            mRuns.push_back({mTotal, length, level, gap});
            mTotal += length;
            level = Digital::Invert(level);
        }
        if (!mRightTrimmed)
            mEnd = mTotal;
    }
    std::vector<WalkedRun> Visible() const
    {
        std::vector<WalkedRun> clipped;
        for (const auto& run : mRuns)
        {
            // Clips the run to [mBegin, mEnd); a run outside gives begin >= end and is dropped.
            // With trims at 5 and 22, the run [0, 10) becomes [5, 10).
            const std::int64_t begin = std::max(run.start, mBegin);
            const std::int64_t end = std::min(run.start + run.length, mEnd);
            if (begin < end)
                clipped.push_back({begin, end - begin, run.level, run.gap});
        }
        return Joined(clipped);
    }
    const WalkedRun& RunAt(std::int64_t sample) const
    {
        // Takes the first run that starts after the sample and steps back one, so the sample must
        // lie in [0, mTotal). With starts 0, 10 and 15, sample 12 gives the run at 10, unclipped.
        auto it = std::upper_bound(mRuns.begin(), mRuns.end(), sample,
                                   [](std::int64_t s, const WalkedRun& run) { return s < run.start; });
        return *(it - 1);
    }

    std::vector<WalkedRun> mRuns;
    std::int64_t mTotal = 0;
    std::int64_t mBegin = 0;
    std::int64_t mEnd = 0;
    bool mRightTrimmed = false;
};

std::vector<std::int64_t> RandomRuns(std::mt19937_64& random)
{
    std::vector<std::int64_t> runs(1 + random() % 30);
    for (auto& run : runs)
    {
        // Each case adds 1, so no run is empty. Lengths from 1 to 3000000 give runs of different
        // encoded sizes.
        switch (random() % 5)
        {
        case 0: run = 1; break;
        case 1: run = 1 + static_cast<std::int64_t>(random() % 64); break;
        case 2: run = 1 + static_cast<std::int64_t>(random() % 9000); break;
        case 3: run = 1 + static_cast<std::int64_t>(random() % 3000000); break;
        default: run = 1 + static_cast<std::int64_t>(random() % 200); break;
        }
    }
    return runs;
}

// What a reader showed when it was taken; later pushes and releases must not change it. While
// held, it also keeps the blocks it covers stored.
struct Snapshot
{
    DigitalDataCollection2::Reader reader;
    SampleInterval interval;
    std::vector<WalkedRun> runs;
};

void CheckReader(const DigitalDataCollection2::Reader& reader, const Model& model, std::mt19937_64& random)
{
    ASSERT_EQ(reader.GetSampleInterval(), (SampleInterval{model.mBegin, model.mEnd}));
    const auto walked = Walk(reader);
    ASSERT_EQ(Joined(walked), model.Visible());
    // Counted against the unjoined walk, so a boundary between two runs of one level counts too.
    // The empty case is apart because size() - 1 would wrap.
    ASSERT_EQ(reader.CountTransitions(), walked.empty() ? 0 : walked.size() - 1);
    // The second condition also keeps the modulo below from dividing by zero on an empty interval.
    for (int probe = 0; probe < 8 && model.mEnd > model.mBegin; ++probe)
    {
        const std::int64_t sample = model.mBegin + static_cast<std::int64_t>(random() % (model.mEnd - model.mBegin));
        const auto it = reader.FindEdge(sample);
        const auto& expected = model.RunAt(sample);
        // Only checks that the run covers the sample: the collection may have joined or trimmed
        // the run, while RunAt returns it as appended, so starts and lengths can differ.
        ASSERT_LE(it.mRunStart, sample);
        ASSERT_GT(it.mRunStart + it.mRunLength, sample);
        ASSERT_EQ(it.mBitState, expected.level) << sample;
        ASSERT_EQ(it.IsInGap(), expected.gap) << sample;
    }
}

}  // namespace

TEST(DigitalCollectionModel, RandomChunksTrimsAndReadersMatchAPlainModel)
{
    // Chunks as blocks of their own, and joined into blocks of up to 300 bytes or a whole slab.
    for (const std::uint64_t join : {0u, 300u, 4096u})
        for (std::uint64_t seed = 1; seed <= 40; ++seed)
        {
            SCOPED_TRACE(testing::Message() << "join " << join << " seed " << seed);
            std::mt19937_64 random(seed);
            auto manager = std::make_shared<Slab::Manager>(4096);
            DigitalDataCollection2 collection(DigitalDataCollection2::Configuration(manager), 128);
            collection.SetSamplingConfiguration(TestSampling());
            collection.JoinChunksUpTo(join);
            Model model;
            std::vector<Snapshot> snapshots;
            bool appending = true;

            for (int step = 0; step < 600; ++step)
            {
                // Actions whose condition fails fall to the next branch: once appending has
                // stopped, those below 60 check readers, and without snapshots 75 to 84 release
                // the front.
                const auto action = random() % 100;
                if (action < 60 && appending)
                {
                    // Keep the live blocks well inside the small index ring.
                    if (collection.GetStoredBlockCount() > 90)
                    {
                        // The snapshots must go before the release, since blocks they cover would
                        // stay stored and the ring of 128 would not get its room back.
                        for (auto& snapshot : snapshots)
                            ASSERT_EQ(Joined(Walk(snapshot.reader)), snapshot.runs);
                        snapshots.clear();
                        const std::int64_t sample = std::max(model.mBegin, model.mEnd - 1);
                        collection.ReleaseBeforeThisSampleNumber(sample);
                        model.mBegin = sample;
                    }
                    auto writer = collection.GetWriter();
                    for (auto chunks = 1 + random() % 3; chunks > 0; --chunks)
                    {
                        const auto runs = RandomRuns(random);
                        const std::uint8_t kind = random() % 12 == 0 ? static_cast<std::uint8_t>(1 + random() % 2) : 0;
                        const BitState initial = random() % 2 ? H : L;
                        writer.PushBack(Chunk(initial, runs, kind));
                        model.Append(initial, runs, kind != 0);
                    }
                }
                else if (action < 75)
                {
                    auto reader = collection.GetReader();
                    CheckReader(reader, model, random);
                    if (snapshots.size() < 3)
                    {
                        auto interval = reader.GetSampleInterval();
                        auto runs = model.Visible();
                        snapshots.push_back({std::move(reader), interval, std::move(runs)});
                    }
                }
                else if (action < 85 && !snapshots.empty())
                {
                    const auto index = random() % snapshots.size();
                    ASSERT_EQ(snapshots[index].reader.GetSampleInterval(), snapshots[index].interval);
                    ASSERT_EQ(Joined(Walk(snapshots[index].reader)), snapshots[index].runs);
                    snapshots.erase(snapshots.begin() + static_cast<std::ptrdiff_t>(index));
                }
                else if (action < 97 && model.mEnd > model.mBegin)
                {
                    // The + 1 lets the sample equal mEnd, which releases everything.
                    const std::int64_t sample =
                        model.mBegin + static_cast<std::int64_t>(random() % (model.mEnd - model.mBegin + 1));
                    collection.ReleaseBeforeThisSampleNumber(sample);
                    model.mBegin = sample;
                    // With [40, 46) left by a right trim at 45, a release before 46 makes both
                    // ends 45, not 46.
                    if (sample >= model.mEnd && model.mRightTrimmed)
                        model.mBegin = model.mEnd = model.mEnd - 1;  // nothing stays: empty at the right trim
                }
                else if (step > 450 && model.mEnd > model.mBegin)
                {
                    // Without the + 1 used for the front, the sample is one of the data. It is
                    // kept itself, so at least one sample stays.
                    const std::int64_t sample =
                        model.mBegin + static_cast<std::int64_t>(random() % (model.mEnd - model.mBegin));
                    collection.ReleaseAfterThisSampleNumber(sample);
                    model.mEnd = sample + 1;
                    model.mRightTrimmed = true;
                    // A collection released at the back refuses further chunks, so from here on
                    // the steps only read and trim.
                    appending = false;
                }
            }
            for (auto& snapshot : snapshots)
                ASSERT_EQ(Joined(Walk(snapshot.reader)), snapshot.runs);
            // Dropping the last old readers lets the releases that waited for them run before the
            // final check.
            snapshots.clear();
            auto reader = collection.GetReader();
            CheckReader(reader, model, random);
        }
}

}  // namespace Zelkor::Testing
