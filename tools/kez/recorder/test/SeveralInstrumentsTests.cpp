// record-data with several instruments on the emulated bus: the one it programs is the one it
// records from, whatever the others show, and the log names it.
#include "kez/cli/testing/CliLogCapture.h"
#include "kez/recorder/testing/EmulatedRecording.h"

#include "kez_device/emulated/EmulatedKezInstrument.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace Zelkor::Testing {
namespace {

using namespace Cli;

namespace fs = std::filesystem;

// The first instrument in bus order is taken: it shows its boot loader in every case, and
// the others what `devices` says.
struct SeveralInstrumentsCase
{
    const char* name;
    const char* devices;  // ZELKOR_EMULATED_DEVICES
};

class SeveralInstrumentsTest : public testing::TestWithParam<SeveralInstrumentsCase>, public EmulatedRecording
{
protected:
    SeveralInstrumentsTest() : EmulatedRecording(GetParam().devices)
    {
        // The command's own: the instrument is brought up from its boot loader first.
        mWaits.mInstrumentTimeout = RecordDataWaits{}.mInstrumentTimeout;
    }
};

TEST_P(SeveralInstrumentsTest, RecordsFromTheInstrumentItProgrammedAndNamesIt)
{
    CliLogCapture log;
    const RecordDataOptions options =
        Options({AnalogChannel{0, 0.0, 10.0, ProbeAttenuation::Probe1x}, LogicAnalyzerChannel{0, 1, std::nullopt}},
                TimedCaptureSettings{0.01})
            .Ratio(1000);

    const RecordDataResult result = RunCommand(options);
    ASSERT_TRUE(result.mSuccessful) << (result.mErrors.empty() ? "" : result.mErrors.front().mMessage);
    EXPECT_EQ(result.mExportedFiles, (std::vector<fs::path>{mOut / "digital.csv", mOut / "analog.csv"}));

    // The first instrument on the bus got the program and was brought up; the others were
    // left as they were.
    const auto& instruments = Instruments();
    ASSERT_GE(instruments.size(), 2u);
    EXPECT_EQ(instruments[0]->Stage(), EmulatedKezStage::Running);
    EXPECT_TRUE(instruments[0]->FpgaConfigured());
    for (size_t i = 1; i < instruments.size(); ++i)
        EXPECT_FALSE(instruments[i]->FpgaConfigured()) << i;
    log.Sync();
    EXPECT_EQ(log.Count("Using the instrument at 2-4, serial ZK001"), 1u);
    EXPECT_EQ(log.Count("Using the instrument"), 1u);
}

INSTANTIATE_TEST_SUITE_P(SeveralInstruments, SeveralInstrumentsTest,
                         testing::Values(SeveralInstrumentsCase{"TwoBootLoaders", "kez;kez"},
                                         SeveralInstrumentsCase{"TheOtherRunsItsProgram", "kez;kez:program-in-flash"},
                                         SeveralInstrumentsCase{"ThreeBootLoaders", "kez;kez;kez"}),
                         [](const testing::TestParamInfo<SeveralInstrumentsCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace Zelkor::Testing
