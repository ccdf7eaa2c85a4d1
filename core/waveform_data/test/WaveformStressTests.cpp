// One writer appending batches, readers created and destroyed on other threads that check
// what they see, and front releases during the appends; then a release at the end. Run
// under ThreadSanitizer and AddressSanitizer: a reader must never see freed samples.

#include "waveform_data/WaveformDataCollection.h"
#include "waveform_data/testing/WaveformTestData.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace Zelkor::Testing {

using namespace Graph;

namespace {

const GraphTime kStressStart(1'700'000'000'000, 0.0);

// Every code of waveform w equals w % 4000, so readers can check what they read.
int16_t CodeOf(uint64_t waveformId) { return static_cast<int16_t>(waveformId % 4000); }

TEST(WaveformStressTest, WriterReadersAndReleases)
{
    // Small slabs so that releases return slabs often.
    WaveformDataCollection collection(WaveformDataCollection::Configuration{std::make_shared<Slab::Manager>(1 << 18)},
                                      4096);
    std::atomic<bool> done{false};
    std::atomic<uint64_t> reads{0};

    // Each pass takes a fresh reader, so passes meet the collection at different stages of
    // appending and releasing.
    auto readerLoop = [&](unsigned seed) {
        std::mt19937 rng(seed);
        while (!done.load())
        {
            auto reader = std::make_shared<WaveformDataCollection::Reader>(collection.GetReader());
            for (auto w = reader->WaveformBegin(); w != reader->WaveformEnd(); ++w)
            {
                const uint64_t id = w.FirstChunk()->mWaveformId;
                const SampleInterval range = w.GetSampleRange();
                // The distribution below needs mBegin <= mEnd - 1, which an empty range breaks.
                if (range.Length() == 0)
                    continue;
                std::uniform_int_distribution<int64_t> pick(range.mBegin, range.mEnd - 1);
                const int64_t a = pick(rng);
                // Since a is at most mEnd - 1, [a, b) holds 1 to 700 samples. A window from 700 to
                // 1400 crosses both chunk edges, at 768 and 1023.
                const int64_t b = std::min(range.mEnd, a + 700);
                ASSERT_EQ(w.GetStats({a, b}), AnalogStats(CodeOf(id), CodeOf(id)));
                const auto set = w.GetValueSet({a, b});
                ASSERT_EQ(set.mSamples.front(), CodeOf(id));
                ASSERT_EQ(set.mSamples.back(), CodeOf(id));
            }
            reads.fetch_add(1);
        }
    };
    std::vector<std::thread> readers;
    for (unsigned i = 0; i < 3; ++i)
        readers.emplace_back(readerLoop, 100 + i);

    constexpr uint64_t kWaveforms = 600;
    for (uint64_t id = 1; id <= kWaveforms; ++id)
    {
        {
            auto writer = collection.GetWriter();
            for (uint64_t chunk = 0; chunk < 3; ++chunk)
            {
                // The chunks cover samples 0-767, 768-1022 and 1023-1790. At 1 MHz these 1791
                // samples last 1.791 ms, less than the 2 ms between starts, so neighbouring
                // waveforms do not overlap in time. Only odd ids carry statistics, yet the readers
                // expect right GetStats results for both kinds.
                const std::vector<int16_t> codes(chunk == 1 ? 255 : 768, CodeOf(id));
                writer.PushBack(MakeChunk({.waveformId = id,
                                           .index = chunk,
                                           .total = 3,
                                           .firstSample = chunk == 0 ? 0 : (chunk == 1 ? 768 : 1023),
                                           .samples = codes,
                                           .rate = 1e6,
                                           .start = kStressStart + double(id) * 2e-3,
                                           .stats = id % 2 ? ChunkRecipe::Stats::Correct : ChunkRecipe::Stats::None}));
            }
        }
        // First true at id 50, which cuts at the start of waveform 10. The id > 40 test also keeps
        // the unsigned id - 40 from wrapping.
        if (id > 40 && id % 10 == 0)
            collection.ReleaseBeforeThisTime(kStressStart + double(id - 40) * 2e-3);
    }
    // The passes are summed over the three readers. As done is set only after the release below,
    // that release too runs while readers may be active.
    while (reads.load() < 50)
        std::this_thread::yield();
    collection.ReleaseAfterThisTime(kStressStart + double(kWaveforms - 5) * 2e-3);
    done.store(true);
    for (auto& t : readers)
        t.join();

    auto reader = collection.GetReader();
    // The last front release, at id 600, cut at the start of waveform 560, which itself stays.
    EXPECT_EQ(reader.Begin()->mWaveformId, kWaveforms - 40);
    auto last = reader.End();
    --last;
    // The cut at the start of waveform 595 removes that waveform too, so 594 is the last.
    EXPECT_EQ(last->mWaveformId, kWaveforms - 6);
}

}  // namespace
}  // namespace Zelkor::Testing
