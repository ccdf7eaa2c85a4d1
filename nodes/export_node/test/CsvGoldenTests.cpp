// The CSV files against golden files in test/data (CR LF line ends, written by hand), and
// the rules that are clearer as a few lines of code.

#include "export_node/testing/ExportTestSupport.h"

#include "export_node/AnalogCsvWriter.h"
#include "export_node/DigitalCsvWriter.h"
#include "export_node/WaveformCsvWriter.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sstream>

namespace Zelkor::Testing {

using namespace Graph;

namespace {

// The text is compared whole, line ends included, so an editor or a checkout that turns CR LF into
// LF makes these tests fail.
std::string Golden(const std::string& name) { return ReadFile(std::filesystem::path(EXPORT_TEST_DATA_DIR) / name); }

// The order of the channels is the order of the columns. The context comes in ready made, so a
// test can set further options on it, such as mIsoTime.
std::string DigitalCsv(const std::vector<DigitalChannelInfo>& channels, const ExportContext& context)
{
    DigitalCsvWriter writer(channels);
    return WriteToString(writer, context);
}

TEST(DigitalCsvFile, SimultaneousChangesShareALineAndTheIntervalIsTrimmed)
{
    // This channel changes at 10 and 15, the derived one at 10 and 20. Both change at 10, which
    // must give one line and not two.
    DigitalRecording la(kSampling, {{L, {10, 5, 20}}});
    DigitalRecording derived(kSampling, {{H, {10, 10, 15}}});
    std::vector<DigitalChannelInfo> channels;
    // Channel names end up in the header line, so a name changed here must be changed in the
    // golden file too.
    channels.push_back(la.Info("LA 0.0"));
    channels.push_back(derived.Info("digial derived 1"));
    // The interval reaches beyond the data on both sides: the first and last lines lie at
    // the data's ends.
    EXPECT_EQ(DigitalCsv(channels, Context({At(-10), At(50)}, kT0)), Golden("digital_two_channels.csv"));
}

TEST(DigitalCsvFile, ChannelsWithoutDataShowX)
{
    // Covers the whole interval, with changes at 10 and 15, so each line has a level for this
    // channel even where the other one shows "X".
    DigitalRecording early(kSampling, {{L, {10, 5, 20}}});
    // Starts 12 samples later and ends at 28: "X" until its first run ends, and after its end.
    DigitalRecording late({kRate, At(12)}, {{H, {6, 10}}});
    // The second channel's runs of 6 and 10 samples count from its own start: 12 + 6 = 18 is its
    // only change, and 18 + 10 = 28 its end.
    std::vector<DigitalChannelInfo> channels;
    channels.push_back(early.Info("LA 0.0"));
    channels.push_back(late.Info("LA 2.3"));
    EXPECT_EQ(DigitalCsv(channels, Context({At(0), At(35)}, kT0)), Golden("digital_late_and_early_end.csv"));
}

TEST(DigitalCsvFile, GapShowsXAndTimesBeforeZeroAreNegative)
{
    // High 0 to 4, low 4 to 10, a gap 10 to 18, low 18 to 21, high 21 to 26. With the zero time at
    // sample 16 the gap begins at -6 / 1024 s and ends at 2 / 1024 s, so the sign changes within
    // it.
    DigitalRecording derived(kSampling, {{H, {4, 6}}, {L, {8}, 2}, {L, {3, 5}}});
    std::vector<DigitalChannelInfo> channels;
    channels.push_back(derived.Info("digial derived 0"));
    EXPECT_EQ(DigitalCsv(channels, Context({At(0), At(26)}, At(16))), Golden("digital_gap_negative_times.csv"));
}

TEST(DigitalCsvFile, EmptyIntervalIsoTimeAndHalfSecondBeforeZero)
{
    DigitalRecording la(kSampling, {{L, {10, 5, 20}}});
    std::vector<DigitalChannelInfo> channels;
    channels.push_back(la.Info("LA 0.0"));
    // Sample 5 is 5 / 1024 - 0.5 = -0.4951171875 s, rounded to nine decimals. The minus sign must
    // survive although the whole seconds are 0. Even an empty interval gives a first and a last
    // line, here with the same time.
    EXPECT_EQ(DigitalCsv(channels, Context({At(5), At(5)}, kT0 + 0.5)),
              "Time [s],LA 0.0\r\n-0.495117188,0\r\n-0.495117188,0\r\n");

    // Only the first and last data lines are checked. They hold the absolute times of the
    // interval's two ends in place of seconds from zero, while the header keeps its "Time [s]".
    // Both ends lie in low runs, hence the level 0.
    ExportContext iso = Context({At(0), At(35)}, kT0);
    iso.mIsoTime = true;
    const std::string text = DigitalCsv(channels, iso);
    EXPECT_TRUE(text.starts_with("Time [s],LA 0.0\r\n" + kT0.ToIso8601String() + ",0\r\n")) << text;
    EXPECT_TRUE(text.ends_with(At(35).ToIso8601String() + ",0\r\n")) << text;
}

// The first channel has both chunks of the waveform and the second only the later one, so the
// second has no value for samples 0 to 4 and its cells there stay empty.
TEST(WaveformCsvFile, ChannelsShareLinesAndLeaveEmptyCells)
{
    std::vector<int16_t> codes0(12);
    for (int i = 0; i < 12; ++i)
        codes0[static_cast<size_t>(i)] = static_cast<int16_t>(10 * i);
    ChunkShape first{.waveformId = 1,
                     .index = 0,
                     .total = 2,
                     .firstSample = 0,
                     .codes = {codes0.begin(), codes0.begin() + 5},
                     .rate = kRate,
                     .triggerSample = 3,
                     .triggerFraction = 0.5f};
    ChunkShape second = first;
    second.index = 1;
    second.firstSample = 5;
    second.codes = {codes0.begin() + 5, codes0.end()};
    ChunkShape onlySecond = second;
    // Seven codes, as many as in the chunk it was copied from. The last digits name the sample:
    // 506 belongs to sample 6 and 509 to sample 9.
    onlySecond.codes = {505, 506, 507, 508, 509, 510, 511};

    WaveformRecording analog0({first, second});
    WaveformRecording analog1({onlySecond});
    std::vector<WaveformChannelInfo> channels = {analog0.Info("analog 0"), analog1.Info("analog 1")};
    WaveformCsvWriter writer(channels);
    // d = 3 over chunks of 5 and 7 samples: samples 0, 3, 6 and 9 of the waveform.
    EXPECT_EQ(WriteToString(writer, Context({At(0), At(12)}, kT0, 3)), Golden("waveform_two_channels.csv"));
}

TEST(WaveformCsvFile, ChannelWithoutWaveformKeepsTheOthers)
{
    // Codes 500 and 600 give 0.0 and 0.1 V. No trigger is set on the shape, and the two time
    // columns come out equal.
    ChunkShape chunk{.waveformId = 4, .codes = {500, 600}, .rate = kRate};
    WaveformRecording analog0({chunk});
    WaveformRecording empty({});
    // The channel without data comes first, so its empty cell lies between two commas and a
    // missing one would shift the other channel's values.
    std::vector<WaveformChannelInfo> channels = {empty.Info("analog 0"), analog0.Info("analog 1")};
    WaveformCsvWriter writer(channels);
    EXPECT_EQ(WriteToString(writer, Context({At(0), At(2)}, kT0)), "Trigger [s],Time [s],analog 0,analog 1\r\n"
                                                                   "0.000000000000,0.000000000000,,0.000000\r\n"
                                                                   "0.000976562500,0.000976562500,,0.100000\r\n");
}

// The cells of each channel column, in file order, with the empty ones left out.
std::vector<std::vector<std::string>> ChannelCells(const std::string& csv, size_t channels)
{
    // Dropping the empty cells also drops which line a value was on. The result shows that no
    // sample is lost, repeated or out of order, but not how the channels line up.
    std::vector<std::vector<std::string>> cells(channels);
    std::istringstream lines(csv);
    std::string line;
    std::getline(lines, line);  // header
    while (std::getline(lines, line))
    {
        // getline splits at LF and leaves the CR. If it stayed, an empty last cell would read as
        // "\r" and be taken for a value.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        std::vector<std::string> row;
        std::istringstream fields(line);
        std::string field;
        while (std::getline(fields, field, ','))
            row.push_back(field);
        // Splitting yields no field after a trailing comma: "0.1,0.1,0.2," gives three fields, not
        // four. Padding to the two time columns plus the channels keeps the index below in range.
        row.resize(2 + channels);
        for (size_t i = 0; i < channels; ++i)
            if (!row[2 + i].empty())
                cells[i].push_back(row[2 + i]);
    }
    return cells;
}

// Volts text of the codes first, first + d, ... below end (the tests' transform).
std::vector<std::string> VoltsOf(int first, int end, int d)
{
    // VoltsOf(102, 107, 3) takes the codes 102 and 105 and gives "-0.398000" and "-0.395000". The
    // six decimals must match the writer's, as the cells are compared as text.
    std::vector<std::string> text;
    for (int code = first; code < end; code += d)
        text.push_back(fmt::format("{:.6f}", code * 0.001 - 0.5));
    return text;
}

TEST(WaveformCsvFile, ChannelsWithOtherChunkRangesKeepEverySample)
{
    // Chunk {index, first sample, first code, samples}; codes rise by one per sample.
    struct Piece
    {
        uint64_t index;
        int64_t first;
        int code;
        int samples;
    };
    struct Case
    {
        const char* name;
        std::vector<Piece> analog0;
        std::vector<Piece> analog1;
        // The interval's end in samples, passed to At() and itself excluded; d is the downsampling
        // step.
        double end;
        int d;
        std::vector<std::string> expected0;
        std::vector<std::string> expected1;
    };
    // Codes are 100 or 200 plus the sample number. In the third case the step runs over samples 0,
    // 3, 6 and 9 and crosses the boundary at 5 in one channel only. In the last case the grid
    // begins at sample 2, so the second channel gives 202 and 205, and its samples 0 and 1 are not
    // written.
    const Case cases[] = {
        {"one key, 5 and 7 samples",
         {{0, 0, 100, 5}},
         {{0, 0, 200, 7}},
         7,
         1,
         VoltsOf(100, 105, 1),
         VoltsOf(200, 207, 1)},
        {"two chunks against one",
         {{0, 0, 100, 5}, {1, 5, 105, 5}},
         {{0, 0, 200, 10}},
         10,
         1,
         VoltsOf(100, 110, 1),
         VoltsOf(200, 210, 1)},
        {"two chunks against one, every third sample",
         {{0, 0, 100, 5}, {1, 5, 105, 5}},
         {{0, 0, 200, 10}},
         10,
         3,
         VoltsOf(100, 110, 3),
         VoltsOf(200, 210, 3)},
        // The second channel's chunk starts earlier than the first's: rows stay on the
        // grid of the waveform's first written sample (2, 5).
        {"later chunk first", {{0, 2, 102, 5}}, {{0, 0, 200, 7}}, 7, 3, VoltsOf(102, 107, 3), VoltsOf(202, 207, 3)},
    };
    for (const Case& c : cases)
    {
        auto chunks = [](const std::vector<Piece>& pieces) {
            std::vector<ChunkShape> shapes;
            for (const Piece& piece : pieces)
            {
                // All shapes share one waveform id, which makes the two channels parts of the same
                // waveform. The total is 2 even where a channel has only the chunk with index 0,
                // so these cases also cover a channel whose second chunk is absent.
                ChunkShape shape{
                    .waveformId = 1, .index = piece.index, .total = 2, .firstSample = piece.first, .rate = kRate};
                for (int k = 0; k < piece.samples; ++k)
                    shape.codes.push_back(static_cast<int16_t>(piece.code + k));
                shapes.push_back(shape);
            }
            return shapes;
        };
        WaveformRecording analog0(chunks(c.analog0));
        WaveformRecording analog1(chunks(c.analog1));
        std::vector<WaveformChannelInfo> channels = {analog0.Info("analog 0"), analog1.Info("analog 1")};
        WaveformCsvWriter writer(channels);
        const auto cells = ChannelCells(WriteToString(writer, Context({At(0), At(c.end)}, kT0, c.d)), 2);
        // EXPECT lets the remaining cases run after a failure, and the name tells which case
        // failed.
        EXPECT_EQ(cells[0], c.expected0) << c.name;
        EXPECT_EQ(cells[1], c.expected1) << c.name;
    }
}

// With a step of 2 the first channel could give samples 0, 2 and 4, but the second ends after
// sample 2. The file therefore stops after two lines instead of leaving a cell empty.
TEST(AnalogCsvFile, StopsAtTheShortestChannel)
{
    AnalogDataCollection a;
    AnalogDataCollection b;
    a.SetSamplingConfiguration(kSampling);
    b.SetSamplingConfiguration(kSampling);
    ASSERT_TRUE(a.PushBack(
        std::make_shared<AnalogData>(std::make_shared<std::vector<int16_t>>(std::vector<int16_t>{0, 1, 2, 3, 4, 5}))));
    ASSERT_TRUE(b.PushBack(
        std::make_shared<AnalogData>(std::make_shared<std::vector<int16_t>>(std::vector<int16_t>{10, 11, 12}))));
    std::vector<AnalogChannelInfo> channels;
    // The transforms turn codes 0 and 2 into 0 * 0.25 - 1 = -1.0 and 2 * 0.25 - 1 = -0.5, while
    // the second channel's codes 10 and 12 pass through unchanged.
    channels.push_back({"a", {}, LinearTransform(0.25, -1.0), kSampling, a.GetReader()});
    channels.push_back({"b", {}, LinearTransform(1.0, 0.0), kSampling, b.GetReader()});
    AnalogCsvWriter writer(channels);
    EXPECT_EQ(WriteToString(writer, Context({At(0), At(6)}, kT0, 2)),
              "Time [s],a,b\r\n0.000000000,-1.000,10.000\r\n0.001953125,-0.500,12.000\r\n");
}

}  // namespace
}  // namespace Zelkor::Testing
