// record-data with several instruments on the emulated bus: the one it programs is the one it
// records from, whatever the others show, and the log names it.
#include "kez/cli/testing/CliLogCapture.h"
#include "kez/recorder/testing/EmulatedRecording.h"

#include "kez_device/emulated/EmulatedKezInstrument.h"
#include "zelkor_base/testing/ScopedEnvironment.h"

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <ostream>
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

// ZELKOR_ALLOW_BY_SERIAL beside instruments in their boot loaders, which show no serial: the
// first is programmed and comes back with its own. One that is not the serial asked for is
// passed over at once, the log naming the serial it came back with, and the next instrument
// gets its turn; with none left, the error names each.
struct SerialFilterCase
{
    const char* name;
    const char* devices;                  // ZELKOR_EMULATED_DEVICES
    const char* serial;                   // ZELKOR_ALLOW_BY_SERIAL
    std::optional<size_t> recordsFrom;    // in bus order; none: the recording fails
    std::vector<std::string> passedOver;  // "2-4 came back with serial ZK001", ...
};

void PrintTo(const SerialFilterCase& c, std::ostream* out) { *out << c.name; }

class SerialFilterTest : public testing::TestWithParam<SerialFilterCase>, public EmulatedRecording
{
protected:
    SerialFilterTest() : EmulatedRecording(GetParam().devices)
    {
        mWaits.mInstrumentTimeout = RecordDataWaits{}.mInstrumentTimeout;
    }
    ScopedEnvironment mSerial{"ZELKOR_ALLOW_BY_SERIAL", GetParam().serial};
};

TEST_P(SerialFilterTest, AnInstrumentThatComesBackWithAnotherSerialIsPassedOverAtOnce)
{
    const SerialFilterCase& c = GetParam();
    CliLogCapture log;
    const RecordDataOptions options =
        Options({AnalogChannel{0, 0.0, 10.0, ProbeAttenuation::Probe1x}}, TimedCaptureSettings{0.01}).Ratio(1000);
    const RecordDataResult result = RunCommand(options);
    log.Sync();
    for (const std::string& passed : c.passedOver)
        EXPECT_EQ(log.Count("The instrument at " + passed +
                            " once it had its program, which ZELKOR_ALLOW_BY_SERIAL ('" + c.serial +
                            "') excludes; trying another instrument"),
                  1u)
            << passed;
    EXPECT_EQ(log.Count("excludes; trying another instrument"), c.passedOver.size());

    const auto& instruments = Instruments();
    if (!c.recordsFrom)
    {
        std::string told;
        for (const std::string& passed : c.passedOver)
            told += "the instrument at " + passed + " once it had its program; ";
        ASSERT_EQ(result.mErrors.size(), 1u);
        EXPECT_EQ(
            result.mErrors.front().mMessage,
            std::string("Exception during recording: Failed to initialize KezDevice: Kez not found with serial '") +
                c.serial + "' (ZELKOR_ALLOW_BY_SERIAL): " + told + "no other instrument is left to try");
        for (const auto& instrument : instruments)
            EXPECT_FALSE(instrument->FpgaConfigured());
        return;
    }
    ASSERT_TRUE(result.mSuccessful) << (result.mErrors.empty() ? "" : result.mErrors.front().mMessage);
    for (size_t i = 0; i < instruments.size(); ++i)
        EXPECT_EQ(instruments[i]->FpgaConfigured(), i == *c.recordsFrom) << i;
    EXPECT_EQ(log.Count(fmt::format("Using the instrument at 2-{}, serial {}", 4 + *c.recordsFrom, c.serial)), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    SeveralInstruments, SerialFilterTest,
    testing::Values(SerialFilterCase{"TheFirst", "kez;kez", "ZK001", 0, {}},
                    SerialFilterCase{"TheSecond", "kez;kez", "ZK002", 1, {"2-4 came back with serial ZK001"}},
                    SerialFilterCase{"TheThirdBehindARunningOne",
                                     "kez;kez:program-in-flash;kez",
                                     "ZK003",
                                     2,
                                     {"2-4 came back with serial ZK001"}},
                    SerialFilterCase{"NoneOfThem",
                                     "kez;kez",
                                     "ZK009",
                                     std::nullopt,
                                     {"2-4 came back with serial ZK001", "2-5 came back with serial ZK002"}}),
    [](const testing::TestParamInfo<SerialFilterCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace Zelkor::Testing
