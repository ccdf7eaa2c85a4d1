// Random recordings exported and read back by an independent reader: every level change,
// gap and sample that was recorded in the interval is found in the files, and nothing else.

#include "ExportReader.h"
#include "export_node/testing/ExportTestSupport.h"

#include "export_node/DigitalBinaryWriter.h"
#include "export_node/DigitalCsvWriter.h"
#include "export_node/WaveformBinaryWriter.h"
#include "export_node/WaveformCsvWriter.h"

#include <gtest/gtest.h>

#include <charconv>
#include <set>

namespace Zelkor::Testing {

using namespace Graph;

namespace {

// One digital channel as recorded: its pieces, and its state per sample ('0', '1', 'X' in a gap).
struct DigitalModel
{
    // The same recording in two forms: mPieces goes into the recording under test, mStates is the
    // plain answer the files are compared with. Both have to be filled in step, as neither is
    // derived from the other later.
    std::vector<DigitalPiece> mPieces;
    std::string mStates;

    int64_t Total() const { return static_cast<int64_t>(mStates.size()); }
    // Positions before the first sample and from Total() on read as a gap, so callers may pass k -
    // 1 at sample 0 or the exclusive end. With mStates "0011", At(-1) and At(4) are both 'X'.
    char At(int64_t k) const { return k < 0 || k >= Total() ? 'X' : mStates[static_cast<size_t>(k)]; }
    // Sample 0 counts as a change when it holds a level, and so does Total() when the data ends in
    // a level. Data that ends in a gap has no change at Total().
    bool Changes(int64_t k) const { return At(k) != At(k - 1); }
};

// Adds whole pieces until at least `samples` samples exist. The result can be longer: a last piece
// of 12 runs of 60 overshoots by up to 719, so callers take the length from Total().
DigitalModel RandomDigital(std::mt19937& rng, int64_t samples)
{
    DigitalModel model;
    std::uniform_int_distribution<int> percent(0, 99);
    std::uniform_int_distribution<int64_t> runLength(1, 60);
    std::uniform_int_distribution<int> runCount(1, 12);
    // Starting as if after a gap makes the first piece one of levels, and 'X' matches no level, so
    // its random level is kept.
    char last = 'X';
    bool lastWasGap = true;
    while (model.Total() < samples)
    {
        DigitalPiece piece;
        // Two gaps in a row would be a single gap in mStates but two pieces in mPieces, so a gap
        // is only drawn after a piece of levels.
        const bool gap = !lastWasGap && percent(rng) < 15;
        piece.initial = percent(rng) < 50 ? H : L;
        // A piece that continues the level before it would make one run of two.
        if (!gap && (piece.initial == H ? '1' : '0') == last)
            piece.initial = piece.initial == H ? L : H;
        piece.kind = gap ? 2 : 0;
        const int runs = gap ? 1 : runCount(rng);
        char level = piece.initial == H ? '1' : '0';
        // Runs alternate in level from piece.initial on: initial H with runs {3, 2} appends
        // "11100", while a gap with the run {4} appends "XXXX".
        for (int r = 0; r < runs; ++r)
        {
            const int64_t length = runLength(rng);
            piece.runs.push_back(length);
            model.mStates.append(static_cast<size_t>(length), gap ? 'X' : level);
            // Keeps the level of the run just added, before the flip for the next run, because the
            // next piece is compared with it.
            last = gap ? 'X' : level;
            level = level == '1' ? '0' : '1';
        }
        lastWasGap = gap;
        model.mPieces.push_back(std::move(piece));
    }
    return model;
}

// Turns written times back into sample positions. Both overloads round to the nearest sample and
// convert that sample forward again, so a time merely close to a sample fails. The position is
// returned even then, and the test goes on.
struct TimeAxis
{
    SamplingConfiguration mSampling;
    // The instant written as 0. It may lie after the start of the recording, so times can be
    // negative.
    GraphTime mZero;
    double Seconds(int64_t k) const { return ToGraphTime(k, mSampling).GetDifferenceSeconds(mZero); }
    // The sample whose time was written as `seconds`; the text must be exactly its time.
    int64_t Sample(double seconds) const
    {
        // With the start at kT0 + 0.25 and zero at kT0 + 0.2 the offset is 0.05, and at 1e6
        // samples per second the time 0.05001 is sample 10. Rounding absorbs the floating point
        // error of this estimate; the comparison below does not.
        const double offset = mSampling.mStartTime.GetDifferenceSeconds(mZero);
        const int64_t k = std::llround((seconds - offset) * mSampling.mSampleRate);
        EXPECT_EQ(Seconds(k), seconds) << "a time that is no sample's time";
        return k;
    }
    // The sample of a CSV time cell, which must be its time in fixed notation.
    int64_t Sample(const std::string& cell) const
    {
        const double offset = mSampling.mStartTime.GetDifferenceSeconds(mZero);
        // A cell with nine decimals is off by up to 5e-10 s, far less than the half sample of 5e-7
        // s at a rate of 1e6. Near 1e9 the nearest sample would no longer be certain.
        const int64_t k = std::llround((std::stod(cell) - offset) * mSampling.mSampleRate);
        // Fixed notation spells out all integer digits. The largest double has 309 of them, which
        // fits together with a sign, the point and nine decimals.
        char text[400];
        const auto end = std::to_chars(text, text + sizeof(text), Seconds(k), std::chars_format::fixed, 9).ptr;
        EXPECT_EQ(cell, std::string(text, end)) << "a time cell that is no sample's time";
        return k;
    }
};

// Derives the expected result sample by sample from mStates, without the pieces the recording was
// built from. There has to be one chunk per stretch of levels between gaps, and the transitions of
// all chunks together have to be exactly the level changes inside the interval.
TEST(RoundTrip, DigitalBinaryHoldsEveryRecordedChange)
{
    for (uint32_t seed = 1; seed <= 30; ++seed)
    {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        const DigitalModel model = RandomDigital(rng, 3000);
        // Zero moves between 0, 0.2 and 0.4 s after kT0 while the recording starts at 0.25 s, so
        // both positive and negative times are written.
        const TimeAxis axis{{seed % 2 == 0 ? 1e6 : 3.125e6, kT0 + 0.25}, kT0 + 0.2 * (seed % 3)};
        // Total() can be picked too, as s1 is exclusive. Equal picks make an empty interval, for
        // which no transition and no chunk is expected.
        std::uniform_int_distribution<int64_t> pick(0, model.Total());
        int64_t s0 = pick(rng);
        int64_t s1 = pick(rng);
        if (s0 > s1)
            std::swap(s0, s1);
        DigitalRecording recording(axis.mSampling, model.mPieces);
        const DigitalChannelInfo info = recording.Info("LA 1.2");
        DigitalBinaryWriter writer(info, ZelkorDigitalBinaryVersion::GapSupport);
        const auto chunks = ParseDigitalBinary(WriteToString(
            writer, Context({ToGraphTime(s0, axis.mSampling), ToGraphTime(s1, axis.mSampling)}, axis.mZero), 4096));

        std::set<int64_t> expected;
        // A change at s0 only sets the level the first chunk begins with, and a change next to a
        // gap is the border of a chunk. For "0011X11" with s0 = 0 and s1 = 7, sample 2 alone is
        // expected.
        for (int64_t k = s0 + 1; k < s1; ++k)
            if (model.Changes(k) && model.At(k) != 'X' && model.At(k - 1) != 'X')
                expected.insert(k);
        // Counts the starts of stretches, at s0 or right after a gap: "0011X11" taken whole has
        // two, at 0 and at 5.
        int64_t stretches = 0;
        for (int64_t k = s0; k < s1; ++k)
            stretches += model.At(k) != 'X' && (k == s0 || model.At(k - 1) == 'X');
        ASSERT_EQ(static_cast<int64_t>(chunks.size()), stretches);

        std::set<int64_t> found;
        for (const auto& chunk : chunks)
        {
            EXPECT_EQ(chunk.rate, axis.mSampling.mSampleRate);
            const int64_t begin = axis.Sample(chunk.begin);
            EXPECT_GE(begin, s0);
            EXPECT_EQ(model.At(begin), chunk.level == 1 ? '1' : '0') << "level at the chunk's begin " << begin;
            EXPECT_TRUE(begin == s0 || model.At(begin - 1) == 'X') << "a chunk begins at the interval or after a gap";
            // The end is not held to s1. When s1 falls inside a run, the end still has to be at a
            // change of the model, which can lie past the interval. Total() qualifies if the data
            // ends in a level.
            const int64_t end = axis.Sample(chunk.end);
            EXPECT_NE(model.At(end - 1), 'X');
            EXPECT_TRUE(model.Changes(end)) << "a chunk ends where its last run ends: " << end;
            // The strict order is checked here because the set would hide a transition written
            // twice. Starting at the chunk's begin also rejects a transition at the begin itself.
            double previous = chunk.begin;
            for (double t : chunk.transitions)
            {
                EXPECT_GT(t, previous);
                previous = t;
                found.insert(axis.Sample(t));
            }
        }
        EXPECT_EQ(found, expected);
    }
}

TEST(RoundTrip, DigitalCsvShowsEveryChannelsStateAtEveryChange)
{
    for (uint32_t seed = 1; seed <= 30; ++seed)
    {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        const TimeAxis axis{{1e6, kT0}, kT0 + 0.001};
        const size_t count = 1 + seed % 4;
        std::vector<DigitalModel> models;
        // Held by pointer, so a recording stays at one address while the vector grows after its
        // channel info was taken.
        std::vector<std::unique_ptr<DigitalRecording>> recordings;
        std::vector<DigitalChannelInfo> channels;
        int64_t longest = 0;
        for (size_t c = 0; c < count; ++c)
        {
            // Lengths differ and the interval is picked from the longest channel, so a shorter one
            // may have ended already; its cells are then expected to be X.
            models.push_back(RandomDigital(rng, 500 + static_cast<int64_t>(rng() % 1500)));
            recordings.push_back(std::make_unique<DigitalRecording>(axis.mSampling, models.back().mPieces));
            channels.push_back(recordings.back()->Info("digial derived " + std::to_string(c)));
            longest = std::max(longest, models.back().Total());
        }
        std::uniform_int_distribution<int64_t> pick(0, longest);
        int64_t s0 = pick(rng);
        int64_t s1 = pick(rng);
        if (s0 > s1)
            std::swap(s0, s1);
        DigitalCsvWriter writer(channels);
        const auto rows = ParseCsv(WriteToString(
            writer, Context({ToGraphTime(s0, axis.mSampling), ToGraphTime(s1, axis.mSampling)}, axis.mZero)));

        // An empty interval needs its header, a row at s0 and a row at s1 as well; the indexing
        // below relies on them.
        ASSERT_GE(rows.size(), 3u);
        EXPECT_EQ(rows[0][0], "Time [s]");
        EXPECT_EQ(rows[0][count], "digial derived " + std::to_string(count - 1));
        auto statesAt = [&](int64_t k) {
            std::vector<std::string> states;
            for (const auto& model : models)
                states.push_back(std::string(1, model.At(k)));
            return states;
        };
        // Strips the time cell. The size check cannot be an ASSERT, which GoogleTest allows only
        // in functions that return void.
        auto cellsOf = [&](const std::vector<std::string>& row) {
            EXPECT_EQ(row.size(), count + 1);
            return std::vector<std::string>(row.begin() + 1, row.end());
        };
        EXPECT_EQ(axis.Sample(rows[1][0]), s0);
        EXPECT_EQ(cellsOf(rows[1]), statesAt(s0));
        EXPECT_EQ(axis.Sample(rows.back()[0]), s1);
        // As s1 is exclusive, the closing row shows the state of sample s1 - 1. An empty interval
        // has no such sample, so only the time of its closing row is checked.
        if (s1 > s0)
        {
            EXPECT_EQ(cellsOf(rows.back()), statesAt(s1 - 1));
        }

        std::set<int64_t> expected;
        // Unlike in the binary test, entering or leaving a gap counts, since the cell changes to
        // or from X. Channels that change at the same sample share one row.
        for (int64_t k = s0 + 1; k < s1; ++k)
            for (const auto& model : models)
                if (model.Changes(k))
                    expected.insert(k);
        std::set<int64_t> found;
        int64_t previous = s0;
        for (size_t r = 2; r + 1 < rows.size(); ++r)
        {
            const int64_t k = axis.Sample(rows[r][0]);
            EXPECT_GT(k, previous);
            previous = k;
            found.insert(k);
            EXPECT_EQ(cellsOf(rows[r]), statesAt(k)) << "at sample " << k;
        }
        std::vector<int64_t> missing;
        std::set_difference(expected.begin(), expected.end(), found.begin(), found.end(), std::back_inserter(missing));
        std::vector<int64_t> extra;
        std::set_difference(found.begin(), found.end(), expected.begin(), expected.end(), std::back_inserter(extra));
        // A run boundary without a visible change: a channel whose data ends inside a gap.
        std::erase_if(extra, [&](int64_t k) {
            return std::any_of(models.begin(), models.end(), [k](const DigitalModel& m) { return m.Total() == k; });
        });
        // Only extra was relaxed: a row where a channel's data ends in a gap is tolerated but not
        // demanded.
        EXPECT_TRUE(missing.empty() && extra.empty())
            << "missing " << ::testing::PrintToString(missing) << " extra " << ::testing::PrintToString(extra) << " s0 "
            << s0 << " s1 " << s1;
    }
}

// Waveforms of random chunk sizes, one second apart, with codes from a generator.
struct WaveformModel
{
    std::vector<std::vector<int16_t>> mWaveforms;  // codes per waveform
    std::vector<ChunkShape> mChunks;
    double mRate = 1e6;

    // One second keeps waveforms apart: the longest made here, 4 chunks of 40000 samples at 1e6
    // per second, lasts 0.16 s.
    GraphTime Start(size_t w) const { return kT0 + static_cast<double>(w); }
};

// The codes of a waveform's chunks are also joined into one entry of mWaveforms, so the tests can
// index by sample position without regard to chunk borders.
WaveformModel RandomWaveforms(std::mt19937& rng, size_t count, int16_t offset, int maxChunk = 300)
{
    WaveformModel model;
    std::uniform_int_distribution<int> chunkSize(1, maxChunk);
    std::uniform_int_distribution<int> chunkCount(1, 4);
    std::uniform_int_distribution<int> code(-2048, 2047);
    for (size_t w = 0; w < count; ++w)
    {
        const int chunks = chunkCount(rng);
        std::vector<int16_t> codes;
        for (int c = 0; c < chunks; ++c)
        {
            // firstSample is the number of codes collected so far, so chunks adjoin: sizes 120 and
            // 80 give 0 and 120. The trigger, a quarter sample after sample 7, can lie past the
            // data, as a waveform may have fewer than eight samples.
            ChunkShape chunk{.waveformId = w + 1,
                             .index = static_cast<uint64_t>(c),
                             .total = static_cast<uint64_t>(chunks),
                             .firstSample = static_cast<int64_t>(codes.size()),
                             .rate = model.mRate,
                             .start = model.Start(w),
                             .triggerSample = 7,
                             .triggerFraction = 0.25f,
                             .transform = {0.00125, -0.75}};
            const int size = chunkSize(rng);
            // Halved codes lie within -1024 and 1023, so with offset 0 they can be negated without
            // leaving int16_t.
            for (int i = 0; i < size; ++i)
                chunk.codes.push_back(static_cast<int16_t>(code(rng) / 2 + offset));
            codes.insert(codes.end(), chunk.codes.begin(), chunk.codes.end());
            model.mChunks.push_back(std::move(chunk));
        }
        model.mWaveforms.push_back(std::move(codes));
    }
    return model;
}

// An interval from inside the first waveform to inside the last, as sample positions.
struct WaveformSpan
{
    size_t mFirst;
    int64_t mBegin;  // in the first waveform
    size_t mLast;
    int64_t mEnd;  // in the last waveform, exclusive
};

TEST(RoundTrip, WaveformFilesHoldEveryDthSample)
{
    for (uint32_t seed = 1; seed <= 30; ++seed)
    {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        const WaveformModel a = RandomWaveforms(rng, 4, 0);
        WaveformModel b = a;  // the second channel: the same chunks, other codes
        for (auto& chunk : b.mChunks)
            for (auto& c : chunk.codes)
                c = static_cast<int16_t>(-c);
        for (auto& w : b.mWaveforms)
            for (auto& c : w)
                c = static_cast<int16_t>(-c);
        const WaveformRecording recordingA(a.mChunks);
        const WaveformRecording recordingB(b.mChunks);

        WaveformSpan span;
        // The first waveform is 0 or 1 and the last 2 or 3, so at least two are spanned. mBegin is
        // at most size - 1 and mEnd at least 1, which leaves a sample in both outer waveforms.
        span.mFirst = rng() % 2;
        span.mLast = 2 + rng() % 2;
        span.mBegin = static_cast<int64_t>(rng() % a.mWaveforms[span.mFirst].size());
        span.mEnd = 1 + static_cast<int64_t>(rng() % a.mWaveforms[span.mLast].size());
        const GraphInterval interval{ToGraphTime(span.mBegin, a.mRate, a.Start(span.mFirst)),
                                     ToGraphTime(span.mEnd, a.mRate, a.Start(span.mLast))};
        const int64_t d = 1 + static_cast<int64_t>(seed % 5);
        const GraphTime zero = kT0 + 1.5;
        auto rangeOf = [&](size_t w) {
            const int64_t n = static_cast<int64_t>(a.mWaveforms[w].size());
            return std::pair<int64_t, int64_t>{w == span.mFirst ? span.mBegin : 0, w == span.mLast ? span.mEnd : n};
        };

        const WaveformChannelInfo info = recordingA.Info("analog 0");
        for (bool codes : {true, false})
        {
            WaveformBinaryWriter writer(info, codes ? ZelkorBinaryDataType::WaveformAdc : ZelkorBinaryDataType::Analog);
            const auto parsed = ParseWaveformBinary(WriteToString(writer, Context(interval, zero, d)), codes);
            ASSERT_EQ(parsed.size(), span.mLast - span.mFirst + 1);
            for (size_t w = span.mFirst; w <= span.mLast; ++w)
            {
                const auto& file = parsed[w - span.mFirst];
                const auto [from, to] = rangeOf(w);
                EXPECT_EQ(file.begin, ToGraphTime(from, a.mRate, a.Start(w)).GetDifferenceSeconds(zero));
                // The trigger does not depend on the cut: it is expected even if mBegin lies after
                // it.
                EXPECT_EQ(file.trigger,
                          (ToGraphTime(7, a.mRate, a.Start(w)) + 0.25 / a.mRate).GetDifferenceSeconds(zero));
                EXPECT_EQ(file.rate, a.mRate);
                EXPECT_EQ(file.downsample, d);
                std::vector<int16_t> expected;
                // The step starts anew at each waveform's first sample in the interval: from 4 to
                // 12 with d = 3 gives 4, 7 and 10.
                for (int64_t k = from; k < to; k += d)
                    expected.push_back(a.mWaveforms[w][static_cast<size_t>(k)]);
                if (codes)
                {
                    EXPECT_EQ(file.codes, expected);
                    EXPECT_EQ(file.scale, 0.00125);
                    EXPECT_EQ(file.translation, -0.75);
                }
                else
                {
                    ASSERT_EQ(file.volts.size(), expected.size());
                    // The comparison is exact, against a value computed in double and narrowed to
                    // float once. Code 100 gives -0.625.
                    for (size_t i = 0; i < expected.size(); ++i)
                        EXPECT_EQ(file.volts[i], static_cast<float>(expected[i] * 0.00125 - 0.75));
                }
            }
        }

        std::vector<WaveformChannelInfo> channels = {recordingA.Info("analog 0"), recordingB.Info("analog 1")};
        WaveformCsvWriter writer(channels);
        const auto rows = ParseCsv(WriteToString(writer, Context(interval, zero, d)));
        ASSERT_FALSE(rows.empty());
        EXPECT_EQ(rows[0], (std::vector<std::string>{"Trigger [s]", "Time [s]", "analog 0", "analog 1"}));
        // Runs on across the waveforms, so their rows must follow each other without a break, and
        // the check after the loops rules out rows left over.
        size_t r = 1;
        for (size_t w = span.mFirst; w <= span.mLast; ++w)
        {
            const auto [from, to] = rangeOf(w);
            const GraphTime trigger = ToGraphTime(7, a.mRate, a.Start(w)) + 0.25 / a.mRate;
            for (int64_t k = from; k < to; k += d, ++r)
            {
                ASSERT_LT(r, rows.size());
                const auto& row = rows[r];
                ASSERT_EQ(row.size(), 4u);
                const GraphTime t = ToGraphTime(k, a.mRate, a.Start(w));
                // 5e-13 leaves room for rounding to twelve decimals, and the 5e-7 for the voltages
                // for rounding to six.
                EXPECT_NEAR(std::stod(row[0]), t.GetDifferenceSeconds(trigger), 5e-13);
                EXPECT_NEAR(std::stod(row[1]), t.GetDifferenceSeconds(zero), 5e-13);
                const auto code = static_cast<size_t>(k);
                EXPECT_NEAR(std::stod(row[2]), a.mWaveforms[w][code] * 0.00125 - 0.75, 5e-7);
                EXPECT_NEAR(std::stod(row[3]), b.mWaveforms[w][code] * 0.00125 - 0.75, 5e-7);
            }
        }
        EXPECT_EQ(r, rows.size());
    }
}

// Rows formatted on worker threads in pieces come out byte for byte as the single walk writes them.
TEST(RoundTrip, WorkerThreadsWriteTheSameText)
{
    // Each export is written twice by the same writer, first with the default thread count and
    // then with mFormatThreads at 3, so state left over from the first write would show as a
    // difference too.
    for (uint32_t seed = 1; seed <= 4; ++seed)
    {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        const SamplingConfiguration sampling{1e6, kT0};
        std::vector<DigitalModel> models;
        std::vector<std::unique_ptr<DigitalRecording>> recordings;
        std::vector<DigitalChannelInfo> channels;
        for (size_t c = 0; c < 1 + seed % 3; ++c)
        {
            // Every channel has at least 1,300,000 samples, so the interval below, which ends
            // there at the latest, stays inside all of them.
            models.push_back(RandomDigital(rng, 1'300'000 + static_cast<int64_t>(rng() % 200'000)));
            recordings.push_back(std::make_unique<DigitalRecording>(sampling, models.back().mPieces));
            channels.push_back(recordings.back()->Info("LA 0." + std::to_string(c)));
        }
        const GraphInterval interval{ToGraphTime(static_cast<int64_t>(rng() % 5000), sampling),
                                     ToGraphTime(1'300'000 - static_cast<int64_t>(rng() % 5000), sampling)};
        for (const auto& channel : channels)
        {
            DigitalBinaryWriter binary(channel, ZelkorDigitalBinaryVersion::GapSupport);
            ExportContext context = Context(interval, kT0 + 0.5);
            const std::string alone = WriteToString(binary, context);
            context.mFormatThreads = 3;
            EXPECT_EQ(WriteToString(binary, context), alone);
        }
        // Without gaps, the binary writer shares the transitions out too.
        DigitalRecording plain(sampling, {{L, std::vector<int64_t>(100'000, 17)}});
        const DigitalChannelInfo plainInfo = plain.Info("LA 4.0");
        // The 100,000 runs of 17 make 1,700,000 samples: the first interval ends inside the
        // recording, the second covers it whole.
        for (const GraphInterval& part : {interval, plain.Info("x").mReader.GetGraphInterval()})
        {
            DigitalBinaryWriter binary(plainInfo, ZelkorDigitalBinaryVersion::GapSupport);
            ExportContext context = Context(part, kT0);
            const std::string alone = WriteToString(binary, context);
            context.mFormatThreads = 3;
            EXPECT_EQ(WriteToString(binary, context), alone);
        }

        DigitalCsvWriter digital(channels);
        for (bool iso : {false, true})
        {
            // Made anew for each time format, so that the first write has the default thread count
            // again.
            ExportContext context = Context(interval, kT0 + 0.5);
            context.mIsoTime = iso;
            const std::string single = WriteToString(digital, context);
            context.mFormatThreads = 3;
            EXPECT_EQ(WriteToString(digital, context), single) << "ISO times: " << iso;
        }

        const WaveformModel model = RandomWaveforms(rng, 5, 0, 40000);
        const WaveformRecording a(model.mChunks);
        const WaveformRecording b(model.mChunks);
        std::vector<WaveformChannelInfo> waveforms = {a.Info("analog 0"), b.Info("analog 1")};
        WaveformCsvWriter writer(waveforms);
        // Ten seconds take in all five waveforms, which start at 0 to 4 s. The seeds give steps of
        // 2, 3, 1 and 2.
        ExportContext analog = Context({kT0, kT0 + 10.0}, kT0, 1 + seed % 3);
        const std::string alone = WriteToString(writer, analog);
        analog.mFormatThreads = 3;
        EXPECT_EQ(WriteToString(writer, analog), alone);
    }
}

}  // namespace
}  // namespace Zelkor::Testing
