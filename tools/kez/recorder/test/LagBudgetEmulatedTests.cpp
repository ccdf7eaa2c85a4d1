// The lag budget end to end, as a user sets it (ZELKOR_CLI_MEMORY_BUDGET_MB): the emulated cable's data
// reaches the host six seconds behind the oscilloscope's, and a budget smaller than anything a
// capture holds lets it go as soon as it shows its lag, with a note of how far behind it was.
#include "kez/recorder/DataRecorderSession.h"
#include "kez/recorder/RecordDataCommand.h"
#include "kez/recorder/testing/CaptureWaits.h"
#include "kez/recorder/testing/EmulatedRecording.h"

#include "zelkor_base/testing/ScopedEnvironment.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <string>

namespace Zelkor::Testing::LagBudgetEmulated {
namespace {

class LaggingCableBeyondTheBudget : public testing::Test, public EmulatedRecording
{
protected:
    // Six seconds: more than a loaded sanitizer build delays the oscilloscope's own first data (up
    // to 4.5 s have been seen), which a cable only a second behind then no longer lags. The capture
    // starts once the cable's first data came, six seconds in. Its wait ends once the cable
    // is let go, which the oscilloscope's data coming later still (past 9 s under ThreadSanitizer
    // on two busy cores) delays; the limit is a deadline only a failing test reaches.
    LaggingCableBeyondTheBudget() : EmulatedRecording("kez:program-in-flash,cable-lags=6000")
    {
        mWaits.mTimings.mCompletionMargin = std::chrono::seconds(60);
        mWaits.mTimings.mWaitEndsOnce = OnceLetGoPastTheLagBudget();
        // As the command reads it; Record, unlike the command, takes the wait's end.
        mWaits.mTimings.mMemoryBudgetBytes = Cli::RecordDataWaits::FromEnvironment().mTimings.mMemoryBudgetBytes;
    }

    ScopedEnvironment mBudget{"ZELKOR_CLI_MEMORY_BUDGET_MB", "1"};
};

TEST_F(LaggingCableBeyondTheBudget, IsNoLongerWaitedForAndNoted)
{
    const RecordDataResult result = Record(
        Options({AnalogChannel{0, 0.0, 10.0, ProbeAttenuation::Probe1x}, LogicAnalyzerChannel{0, 0, std::nullopt}},
                TimedCaptureSettings{0.05})
            .Ratio(16)
            .Export(ExportType::Binary));
    SCOPED_TRACE(fmt::format("{}", fmt::join(result.mNotes, "\n")));
    // Then it ends as beside a cable that stopped: short of the cable's data, or complete where the
    // cable came to cover the stretch held for the result (the oscilloscope's first 50 ms) before
    // the data stored was judged.
    if (!result.mSuccessful)
    {
        EXPECT_EQ(result.mErrors, std::vector<RecordDataError>{TimedOutError()});
    }
    // Let go once it lies more than the floor of the lag allowance behind the newest data: about the
    // four seconds it lags the oscilloscope's start, or less where the emulated stream runs slower
    // than the instrument (a loaded sanitizer build).
    const std::regex note(
        R"(logic analyzer channel 0\.0 was no longer waited for once the capture held [0-9.]+ MB, )"
        R"(past its memory budget of 1\.0 MB: it ran ([0-9.]+) s behind the newest data of another )"
        R"(stream, and holding what came in that time would have taken about [0-9.]+ MB \([0-9.]+ MB for each )"
        R"(second behind\))");
    const auto found = std::find_if(result.mNotes.begin(), result.mNotes.end(),
                                    [&](const std::string& text) { return std::regex_match(text, note); });
    // Compared as a condition: gtest would print the iterators as bytes. The notes are traced above.
    ASSERT_TRUE(found != result.mNotes.end()) << "no note says the cable was no longer waited for";
    std::smatch match;
    ASSERT_TRUE(std::regex_match(*found, match, note));
    EXPECT_GT(std::stod(match[1].str()), DataRecorderTimings::kStreamLagSeconds);
}

}  // namespace
}  // namespace Zelkor::Testing::LagBudgetEmulated
