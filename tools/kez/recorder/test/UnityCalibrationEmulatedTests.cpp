// An instrument whose calibration is all unity, accepted through
// ZELKOR_KEZ_ALLOW_UNITY_CALIBRATION, still has no calibration: a channel that chooses its front
// end by voltage cannot be set up and the capture fails saying so, while the channels that need
// no calibration record.
#include "kez/recorder/testing/EmulatedRecording.h"

#include "zelkor_base/testing/ScopedEnvironment.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace Zelkor::Testing {
namespace {

class UnityCalibrationTest : public testing::Test
{
protected:
    // Set before the instrument is brought up, which reads it.
    ScopedEnvironment mAllow{"ZELKOR_KEZ_ALLOW_UNITY_CALIBRATION", std::string("1")};
    EmulatedRecording mRecording{"kez:program-in-flash,unity-calibration"};
};

TEST_F(UnityCalibrationTest, OnlyChannelsThatNeedNoCalibrationRecord)
{
    const struct
    {
        const char* name;
        EnabledChannel channel;
        bool records;
    } cases[] = {
        {"analog", AnalogChannel{0, 0.0, 10.0, ProbeAttenuation::Probe1x}, false},
        {"derived", DerivedDigitalChannel{0, -0.5, 0.5, std::nullopt}, false},
        {"raw analog",
         RawAnalogChannel{0, 17, 0.0, Coupling::DcCoupling, BandwidthLimit::Full, ProbeAttenuation::Probe1x}, true},
        {"smart cable", LogicAnalyzerChannel{0, 1, std::nullopt}, true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const RecordDataResult result =
            mRecording.RunCommand(mRecording.Options({c.channel}, TimedCaptureSettings{0.01}).Ratio(1000));
        EXPECT_EQ(result.mSuccessful, c.records);
        if (c.records)
        {
            EXPECT_TRUE(result.mErrors.empty());
            EXPECT_EQ(result.mExportedFiles.size(), 1u);
            continue;
        }
        ASSERT_EQ(result.mErrors.size(), 1u);
        EXPECT_EQ(result.mErrors[0].mType, RecordDataErrorType::UnknownError);
        EXPECT_EQ(result.mErrors[0].mMessage.rfind(
                      "Exception during recording: The calibration has no usable constants for front-end setting ", 0),
                  0u)
            << result.mErrors[0].mMessage;
        EXPECT_TRUE(result.mExportedFiles.empty());
    }
}

}  // namespace
}  // namespace Zelkor::Testing
