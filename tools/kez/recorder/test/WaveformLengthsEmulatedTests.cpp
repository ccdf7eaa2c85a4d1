// Waveforms of any length, odd sample counts included, record end to end on the healthy
// emulated instrument: a packet holds whole words, so the last chunk of an odd-length waveform
// carries one sample more than the waveform has, and the exported files hold exactly the
// samples asked for, not that one.
#include "kez/recorder/testing/EmulatedRecording.h"
#include "kez/recorder/testing/ExportedFiles.h"
#include "kez/recorder/testing/TriggeredSettings.h"

#include "zelkor_base/JsonText.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

namespace Zelkor::Testing {
namespace {

using namespace Cli;

namespace fs = std::filesystem;

// The samples of analog channel `channel` in the capture's export, waveform by waveform: from
// "analog_{channel}.bin", or from "analog.csv" (one row a sample; the first column, the time
// since the waveform's trigger, starts again with every waveform).
std::vector<int64_t> ExportedSampleCounts(const fs::path& dir, ExportType type, int channel)
{
    std::vector<int64_t> counts;
    if (type == ExportType::Binary)
    {
        for (const ExportedWaveform& waveform : ReadWaveformFile(dir / ("analog_" + std::to_string(channel) + ".bin")))
            counts.push_back(static_cast<int64_t>(waveform.mSamples.size()));
        return counts;
    }
    const std::vector<std::string> lines = ReadLines(dir / "analog.csv");
    double previous = 0.0;
    for (size_t i = 1; i < lines.size(); ++i)
    {
        const double sinceTrigger = std::stod(lines[i].substr(0, lines[i].find(',')));
        if (counts.empty() || sinceTrigger <= previous)
            counts.push_back(0);
        previous = sinceTrigger;
        ++counts.back();
    }
    return counts;
}

// A time-out long enough for the first waveform under the sanitizers on a loaded machine: a
// capture that completes does not wait it out.
TriggeredCaptureSettings Triggered(int32_t pre, int32_t post, int32_t minWaveforms, int32_t channel)
{
    return TriggeredSettings(minWaveforms, 30).Samples(pre, post).Channel(channel).Hysteresis(0.05);
}

class WaveformLengthsTest : public testing::Test, public EmulatedRecording
{
};

TEST_F(WaveformLengthsTest, OddAndEvenSampleCountsRecordExactly)
{
    // The emulated inputs at 1 GS/s: channel 1 a square of 2000 samples, channel 3 a sine of
    // 10,000. A timed capture holds floor(rate x duration) samples: the durations below are
    // whole sample counts, so that where the recording ends does not blur the count.
    struct Case
    {
        const char* name;
        int32_t ratio;
        CaptureSettings capture;
        int channel;
        ExportType type;
        int64_t samples;  // timed: in all; triggered: in every waveform
    };
    const Case cases[] = {
        {"timed, one chunk and one odd", 1000, TimedCaptureSettings{0.012345}, 0, ExportType::Csv, 12345},
        {"timed, one odd chunk", 100000, TimedCaptureSettings{0.0123}, 0, ExportType::Csv, 123},
        {"timed, odd, binary", 65536, TimedCaptureSettings{0.0999424}, 2, ExportType::Binary, 1525},
        {"timed, even", 1000, TimedCaptureSettings{0.012346}, 0, ExportType::Binary, 12346},
        {"triggered, pre 10 / post 11", 1000, Triggered(10, 11, 3, 1), 1, ExportType::Binary, 21},
        {"triggered, pre 10 / post 11, CSV", 1000, Triggered(10, 11, 2, 1), 1, ExportType::Csv, 21},
        {"triggered, a whole chunk and one odd", 1000, Triggered(1000, 7681, 2, 3), 3, ExportType::Binary, 8681},
        {"triggered, even", 1000, Triggered(10, 12, 3, 1), 1, ExportType::Binary, 22},
    };
    int index = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const fs::path dir = mFolder.Path() / std::to_string(index++);
        const RecordDataResult result =
            Record(Options({AnalogChannel{c.channel, 0.0, 10.0, ProbeAttenuation::Probe1x}}, c.capture)
                       .Ratio(c.ratio)
                       .Export(c.type)
                       .Output(dir));
        ASSERT_TRUE(result.mSuccessful) << ToJsonText(result).substr(0, 2000);
        const std::vector<int64_t> counts = ExportedSampleCounts(dir, c.type, c.channel);
        if (const auto* triggered = std::get_if<TriggeredCaptureSettings>(&c.capture))
        {
            EXPECT_GE(counts.size(), static_cast<size_t>(triggered->mMinWaveforms));
            for (const int64_t count : counts)
                EXPECT_EQ(count, c.samples);
        }
        else
        {
            int64_t total = 0;
            for (const int64_t count : counts)
                total += count;
            EXPECT_EQ(total, c.samples);
        }
    }
}

}  // namespace
}  // namespace Zelkor::Testing
