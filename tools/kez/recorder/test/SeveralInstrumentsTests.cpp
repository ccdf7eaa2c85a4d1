// record-data with several instruments on the emulated bus: the one it programs is the one it
// records from, whatever the others show, and the log names it.
#include "kez/cli/CliCommandContext.h"
#include "kez/cli/testing/CliLogCapture.h"
#include "kez/cli/testing/EmulatedCommandContextFixture.h"
#include "kez/recorder/RecordDataCommand.h"

#include "kez_device/emulated/EmulatedKezInstrument.h"
#include "zelkor_base/testing/ScopedEnvironment.h"

#include <gtest/gtest.h>

#include <unistd.h>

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

class SeveralInstrumentsTest : public testing::TestWithParam<SeveralInstrumentsCase>
{
protected:
    SeveralInstrumentsTest() { fs::remove_all(mDir); }
    ~SeveralInstrumentsTest() override { fs::remove_all(mDir); }

    // Generous: the emulated stream runs slower under the sanitizers.
    ScopedEnvironment mCableStart{"ZELKOR_CLI_CABLE_START_TIMEOUT_MS", "30000"};
    ScopedEnvironment mMargin{"ZELKOR_CLI_COMPLETION_MARGIN_MS", "60000"};
    EmulatedCommandContextFixture mBench{GetParam().devices, CliContextOptions{5000, 10000}};
    const fs::path mDir = fs::temp_directory_path() / ("kez_several_" + std::to_string(::getpid()));
};

TEST_P(SeveralInstrumentsTest, RecordsFromTheInstrumentItProgrammedAndNamesIt)
{
    CliLogCapture log;
    RecordDataOptions options;
    options.mEnabledChannels = {AnalogChannel{0, 0.0, 10.0, ProbeAttenuation::Probe1x},
                                LogicAnalyzerChannel{0, 1, std::nullopt}};
    options.mAnalogSettings = AnalogSettings{1000};
    options.mCaptureSettings = TimedCaptureSettings{0.01};
    options.mOutputPath = mDir;

    const RecordDataResult result = RunRecordData(options);
    ASSERT_TRUE(result.mSuccessful) << (result.mErrors.empty() ? "" : result.mErrors.front().mMessage);
    EXPECT_EQ(result.mExportedFiles, (std::vector<fs::path>{mDir / "digital.csv", mDir / "analog.csv"}));

    // The first instrument on the bus got the program and was brought up; the others were
    // left as they were.
    const auto& instruments = mBench.Instruments();
    ASSERT_GE(instruments.size(), 2u);
    EXPECT_EQ(instruments[0]->Stage(), EmulatedKezStage::Running);
    EXPECT_TRUE(instruments[0]->FpgaConfigured());
    for (size_t i = 1; i < instruments.size(); ++i)
        EXPECT_FALSE(instruments[i]->FpgaConfigured()) << i;
    log.Sync();
    EXPECT_EQ(log.Count("Using the instrument at 2-4, serial ZK00000001"), 1u);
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
