// The binary files byte for byte, built by hand from their layouts. A rate of 1024 Hz
// makes every time an exact binary fraction, so the expected doubles are plain k / 1024.

#include "export_node/testing/ExportTestSupport.h"

#include "export_node/AnalogBinaryWriter.h"
#include "export_node/DigitalBinaryWriter.h"
#include "export_node/WaveformBinaryWriter.h"

#include <gtest/gtest.h>

namespace Zelkor::Testing {

using namespace Graph;

namespace {

// k counts samples and may be negative or fall between two samples: Sec(3.5) is 3.5 / 1024 s. The
// result has to match the writer's double bit for bit, because the files are compared as bytes and
// not within a tolerance.
double Sec(double k) { return k / kRate; }

// These numbers go into the expected headers as literals, apart from the enum value handed to the
// writer, so renumbering the enum cannot change the expected bytes along with the output.
constexpr int32_t kGapSupport = 1;
constexpr int32_t kLegacy = 0;

std::string DigitalFile(const std::vector<DigitalPiece>& pieces, ZelkorDigitalBinaryVersion version,
                        GraphInterval interval, GraphTime zero = kT0)
{
    // Each call builds its own recording and writer, so the two layouts checked in one test start
    // from equal data.
    DigitalRecording recording(kSampling, pieces);
    const DigitalChannelInfo info = recording.Info("LA 0.0");
    DigitalBinaryWriter writer(info, version);
    // A small buffer, so that the patches also reach bytes already handed to the sink.
    return WriteToString(writer, Context(interval, zero), 4096);
}

// The runs of 10, 5 and 20 samples begin low, so the level changes at 10 and at 10 + 5 = 15. The
// data ends at 35, which is stored as the chunk's end and not counted as a transition.
TEST(DigitalBinaryFile, OneChunkWithItsTransitions)
{
    const std::vector<DigitalPiece> pieces = {{L, {10, 5, 20}}};
    // After the header comes the 64-bit chunk count. A chunk then holds its start level (0 for L),
    // the rate, begin, end, the 64-bit transition count and the transition times. Field widths
    // matter as much as values: a 32-bit count here would shift all the bytes behind it.
    const auto expected = Bytes()
                              .Header(kGapSupport, 0)
                              .Put<int64_t>(1)
                              .Put<int32_t>(0)
                              .Put(kRate)
                              .Put(Sec(0))
                              .Put(Sec(35))
                              .Put<int64_t>(2)
                              .Put(Sec(10))
                              .Put(Sec(15));
    EXPECT_EQ(DigitalFile(pieces, ZelkorDigitalBinaryVersion::GapSupport, {At(0), At(35)}), expected.Text());

    // The legacy layout has neither a chunk count nor a rate: the start level follows the header
    // directly.
    const auto legacy =
        Bytes().Header(kLegacy, 0).Put<int32_t>(0).Put(Sec(0)).Put(Sec(35)).Put<int64_t>(2).Put(Sec(10)).Put(Sec(15));
    EXPECT_EQ(DigitalFile(pieces, ZelkorDigitalBinaryVersion::Legacy, {At(0), At(35)}), legacy.Text());
}

TEST(DigitalBinaryFile, IntervalInsideTheData)
{
    // With the zero time at sample 16, the begin 2 becomes -14 / 1024 s and the change at 10
    // becomes -6 / 1024 s. The interval's end 12 lies in the run from 10 to 15, so the chunk ends
    // at -1 / 1024 s. The change at 15 falls on that end and is not listed.
    const std::vector<DigitalPiece> pieces = {{L, {10, 5, 20}}};
    // Begins inside the first run (clamped to the interval) and ends where the run holding
    // the interval's end ends; times count from a zero time inside the data.
    const auto expected = Bytes()
                              .Header(kGapSupport, 0)
                              .Put<int64_t>(1)
                              .Put<int32_t>(0)
                              .Put(kRate)
                              .Put(Sec(2 - 16))
                              .Put(Sec(15 - 16))
                              .Put<int64_t>(1)
                              .Put(Sec(10 - 16));
    EXPECT_EQ(DigitalFile(pieces, ZelkorDigitalBinaryVersion::GapSupport, {At(2), At(12)}, At(16)), expected.Text());
}

TEST(DigitalBinaryFile, GapSplitsChunks)
{
    // In samples: high 0 to 4, low 4 to 10, a gap 10 to 18, low 18 to 21, high 21 to 26. The piece
    // with a third value is the gap; its length still moves the later pieces on.
    const std::vector<DigitalPiece> pieces = {{H, {4, 6}}, {L, {8}, 2}, {L, {3, 5}}};
    // The signal is low on both sides of the gap. Its return at 18 is no transition: it shows only
    // as the second chunk's start level 0, and the first change counted there is the one at 21.
    const auto expected = Bytes()
                              .Header(kGapSupport, 0)
                              .Put<int64_t>(2)
                              .Put<int32_t>(1)
                              .Put(kRate)
                              .Put(Sec(0))
                              .Put(Sec(10))  // the gap's first sample
                              .Put<int64_t>(1)
                              .Put(Sec(4))
                              .Put<int32_t>(0)
                              .Put(kRate)
                              .Put(Sec(18))  // the first sample after it
                              .Put(Sec(26))
                              .Put<int64_t>(1)
                              .Put(Sec(21));
    EXPECT_EQ(DigitalFile(pieces, ZelkorDigitalBinaryVersion::GapSupport, {At(0), At(26)}), expected.Text());

    // The legacy layout has no room for a second chunk: the data ends at the gap.
    const auto legacy = Bytes().Header(kLegacy, 0).Put<int32_t>(1).Put(Sec(0)).Put(Sec(10)).Put<int64_t>(1).Put(Sec(4));
    EXPECT_EQ(DigitalFile(pieces, ZelkorDigitalBinaryVersion::Legacy, {At(0), At(26)}), legacy.Text());

    // A gap before the first run gives no chunk.
    const std::vector<DigitalPiece> leading = {{L, {8}, 1}, {H, {3, 5}}};
    // The gap covers samples 0 to 8, so the chunk begins at 8 although the interval begins at 0.
    // The high run of 3 samples puts the only transition at 8 + 3 = 11.
    const auto skipped = Bytes()
                             .Header(kGapSupport, 0)
                             .Put<int64_t>(1)
                             .Put<int32_t>(1)
                             .Put(kRate)
                             .Put(Sec(8))
                             .Put(Sec(16))
                             .Put<int64_t>(1)
                             .Put(Sec(11));
    EXPECT_EQ(DigitalFile(leading, ZelkorDigitalBinaryVersion::GapSupport, {At(0), At(16)}), skipped.Text());
}

TEST(DigitalBinaryFile, NoDataAndEmptyIntervals)
{
    // The runs begin at 0, 10 and 15, and the data ends at 35. The two empty intervals below
    // differ only in where they fall: 3 is inside the first run, 10 is the boundary between two
    // runs.
    const std::vector<DigitalPiece> pieces = {{L, {10, 5, 20}}};
    // Outside the data: header and a count of 0; the legacy layout is the header alone.
    EXPECT_EQ(DigitalFile(pieces, ZelkorDigitalBinaryVersion::GapSupport, {At(100), At(200)}),
              Bytes().Header(kGapSupport, 0).Put<int64_t>(0).Text());
    // Without a chunk count, this layout has no field that could hold the zero.
    EXPECT_EQ(DigitalFile(pieces, ZelkorDigitalBinaryVersion::Legacy, {At(100), At(200)}),
              Bytes().Header(kLegacy, 0).Text());
    // An empty interval inside a run: one chunk without transitions up to the run's end.
    EXPECT_EQ(DigitalFile(pieces, ZelkorDigitalBinaryVersion::GapSupport, {At(3), At(3)}), Bytes()
                                                                                               .Header(kGapSupport, 0)
                                                                                               .Put<int64_t>(1)
                                                                                               .Put<int32_t>(0)
                                                                                               .Put(kRate)
                                                                                               .Put(Sec(3))
                                                                                               .Put(Sec(10))
                                                                                               .Put<int64_t>(0)
                                                                                               .Text());
    // On the first sample of a run: no chunk.
    EXPECT_EQ(DigitalFile(pieces, ZelkorDigitalBinaryVersion::GapSupport, {At(10), At(10)}),
              Bytes().Header(kGapSupport, 0).Put<int64_t>(0).Text());
}

// One waveform of two chunks (5 and 7 samples, codes 10 x sample), trigger at 3.5 samples.
WaveformRecording TwoChunkWaveform(uint64_t requestId = 0)
{
    // Codes 0, 10, ... 110 make a value name its sample, so a wrong or shifted sample shows up
    // directly in a failed comparison.
    std::vector<int16_t> codes(12);
    for (int i = 0; i < 12; ++i)
        codes[static_cast<size_t>(i)] = static_cast<int16_t>(10 * i);
    // waveformId and total tie the two chunks into one waveform, while index and firstSample place
    // each within it. The trigger is split into the whole sample 3 and the fraction 0.5.
    ChunkShape first{.waveformId = 1,
                     .index = 0,
                     .total = 2,
                     .firstSample = 0,
                     .codes = {codes.begin(), codes.begin() + 5},
                     .rate = kRate,
                     .triggerSample = 3,
                     .triggerFraction = 0.5f,
                     .requestId = requestId};
    // The copy keeps the waveform id, total, rate, trigger and request id equal in both chunks;
    // only the position and the codes change.
    ChunkShape second = first;
    second.index = 1;
    // This must equal the number of codes in the first chunk, or the waveform would have a hole or
    // an overlap at the boundary.
    second.firstSample = 5;
    second.codes = {codes.begin() + 5, codes.end()};
    return WaveformRecording({first, second});
}

std::string WaveformFile(const WaveformRecording& recording, ZelkorBinaryDataType type, GraphInterval interval,
                         int64_t downsample, std::optional<uint64_t> requestLimit = std::nullopt)
{
    const WaveformChannelInfo info = recording.Info("analog 0");
    WaveformBinaryWriter writer(info, type);
    ExportContext context = Context(interval, kT0, downsample);
    // Set on each call: a test that passes no limit stores nullopt here, and its waveform is
    // exported whatever its request id.
    context.mRequestIdLimit = requestLimit;
    return WriteToString(writer, context);
}

// The arithmetic runs in double and is rounded to float once, at the end. Doing it in float could
// change the last bit, which a comparison of bytes would report.
float Volts(int16_t code) { return static_cast<float>(code * 0.001 - 0.5); }

TEST(WaveformBinaryFile, AdcCodesAndVoltsAcrossChunks)
{
    const auto recording = TwoChunkWaveform();
    // d = 2 takes the samples 0, 2, 4, 6, 8, 10 of the waveform, across the chunk boundary.
    auto codes = Bytes()
                     .Header(1, 0x100000)
                     .Put<int64_t>(1)
                     .Put(Sec(0))
                     .Put(Sec(3.5))
                     .Put(kRate)
                     .Put<int64_t>(2)
                     .Put(0.001)
                     .Put(-0.5)
                     .Put<int16_t>(-2048)
                     .Put<int16_t>(2047)
                     .Put<int64_t>(6);
    // The loop variable's type selects the 16-bit Put. With int, each code would take four bytes.
    for (int16_t code : {0, 20, 40, 60, 80, 100})
        codes.Put(code);
    EXPECT_EQ(WaveformFile(recording, ZelkorBinaryDataType::WaveformAdc, {At(0), At(12)}, 2), codes.Text());

    // The volts layout leaves out the factor, the offset and the two code values, since its
    // samples are already converted to floats.
    auto volts =
        Bytes().Header(1, 1).Put<int64_t>(1).Put(Sec(0)).Put(Sec(3.5)).Put(kRate).Put<int64_t>(2).Put<int64_t>(6);
    for (int16_t code : {0, 20, 40, 60, 80, 100})
        volts.Put(Volts(code));
    EXPECT_EQ(WaveformFile(recording, ZelkorBinaryDataType::Analog, {At(0), At(12)}, 2), volts.Text());
}

TEST(WaveformBinaryFile, IntervalCutsTheWaveform)
{
    // The step counts from the first sample inside the interval and not from the waveform's start,
    // which would give 4, 6 and 8. Sample 9 is left out because the interval's end is exclusive.
    // The trigger keeps its place at 3.5, half a sample after the first one written.
    const auto recording = TwoChunkWaveform();
    // Samples [3, 9) with d = 2: 3, 5, 7.
    auto expected =
        Bytes().Header(1, 1).Put<int64_t>(1).Put(Sec(3)).Put(Sec(3.5)).Put(kRate).Put<int64_t>(2).Put<int64_t>(3);
    for (int16_t code : {30, 50, 70})
        expected.Put(Volts(code));
    EXPECT_EQ(WaveformFile(recording, ZelkorBinaryDataType::Analog, {At(3), At(9)}, 2), expected.Text());
}

TEST(WaveformBinaryFile, RequestLimitAndNoWaveform)
{
    // The waveform has request id 5 and the limit is 4, so it is dropped although the interval
    // covers it completely.
    const auto recording = TwoChunkWaveform(5);
    // Limit below the waveform's request id: no waveform, a valid file with a count of 0.
    EXPECT_EQ(WaveformFile(recording, ZelkorBinaryDataType::Analog, {At(0), At(12)}, 1, 4),
              Bytes().Header(1, 1).Put<int64_t>(0).Text());
    // No limit is passed here: the waveform is missing because the interval begins at 100, long
    // after its last sample, 11.
    EXPECT_EQ(WaveformFile(recording, ZelkorBinaryDataType::WaveformAdc, {At(100), At(200)}, 1),
              Bytes().Header(1, 0x100000).Put<int64_t>(0).Text());
    // A recording without a single chunk must still give a channel info that the writer can work
    // with.
    const WaveformRecording empty({});
    EXPECT_EQ(WaveformFile(empty, ZelkorBinaryDataType::Analog, {At(0), At(12)}, 1),
              Bytes().Header(1, 1).Put<int64_t>(0).Text());
}

TEST(AnalogBinaryFile, DownsampledVoltsAndWholeRate)
{
    // The rate has a fraction on purpose: the file stores it as a whole number, and 1562500
    // instead of 1562501 shows that the fraction is cut off, not rounded.
    const SamplingConfiguration sampling{1562500.7, kT0};
    AnalogDataCollection collection;
    collection.SetSamplingConfiguration(sampling);
    auto samples = std::make_shared<std::vector<int16_t>>();
    // Each code is twice its sample's index, so the samples 0, 3, 6 and 9 carry the codes 0, 6, 12
    // and 18.
    for (int16_t i = 0; i < 10; ++i)
        samples->push_back(static_cast<int16_t>(i * 2));
    ASSERT_TRUE(collection.PushBack(std::make_shared<AnalogData>(samples)));
    // Volts are code * 0.5 + 1.0 here, giving 1, 4, 7 and 10. A float holds these exactly, so
    // rounding plays no part in this test.
    const AnalogChannelInfo info{"analog 0", {}, LinearTransform(0.5, 1.0), sampling, collection.GetReader()};
    AnalogBinaryWriter writer(info);
    // The interval comes from sample indices at this test's own rate. At() would not fit, as it
    // counts in samples of kRate.
    const GraphInterval interval = ToGraphInterval({0, 10}, sampling);
    // d = 3 over 10 samples: 0, 3, 6, 9.
    auto expected = Bytes().Header(0, 1).Put(0.0).Put<int64_t>(1562500).Put<int64_t>(3).Put<int64_t>(4);
    for (int code : {0, 6, 12, 18})
        expected.Put(static_cast<float>(code * 0.5 + 1.0));
    EXPECT_EQ(WriteToString(writer, Context(interval, kT0, 3)), expected.Text());
}

}  // namespace
}  // namespace Zelkor::Testing
