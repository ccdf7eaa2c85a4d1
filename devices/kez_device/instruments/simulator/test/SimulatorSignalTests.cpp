// CSV signals: loading (LF and CR LF files, each parse error, the files the signal cannot
// repeat), interpolation, sampling in ticks, and the trigger and arming searches; the
// Newton search on a sine.

#include "kez_device/instruments/simulator/SimulatorSignalCsvRepeating.h"
#include "kez_device/instruments/simulator/SimulatorSignalNewton.h"

#include "zelkor_base/testing/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace Zelkor::Testing {
namespace {

using Graph::GraphInterval;
using Graph::GraphTime;

// Tests feed text through a real file: Write stores it in a scratch folder and LoadError loads it
// into mSignal. GoogleTest builds a new fixture per test, so each test starts with an unloaded
// signal, while the loops inside one test load file after file into that same signal.
class CsvSignal : public ::testing::Test
{
protected:
    std::filesystem::path Write(const std::string& name, const std::string& text)
    {
        const auto path = mFolder / name;
        // Binary mode keeps LF and CR LF exactly as the test spelled them; text mode on Windows
        // would turn each LF into CR LF. The stream is a temporary, so it is flushed and closed at
        // the end of this statement, before anything loads the file.
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    // The load's failure text with the path taken out, or "" after a successful load.
    std::string LoadError(const std::string& text)
    {
        // The same name is used on each call, and opening the stream truncates it, so nothing of
        // an earlier case is left in the file.
        const auto path = Write("signal.csv", text);
        const auto error = mSignal.TryLoadFile(path);
        if (!error)
            return "";
        std::string message = *error;
        const std::string shown = path.string();
        // The scratch path differs from run to run, so it is swapped for a fixed marker that the
        // expected texts can contain. A message without the path makes find return npos, and
        // replace then throws std::out_of_range, which fails the test.
        message.replace(message.find(shown), shown.size(), "<path>");
        return message;
    }

    static KezDeviceConstants Constants()
    {
        return GetKezDeviceConstants(KezPodPartNumber::KezPod_4ch_200Mhz_12b_1000Ms);
    }

    // Must stay declared before mFolder, which is initialised from it; members are built in
    // declaration order and destroyed in reverse, so the folder object outlives the rest.
    TemporaryFolder mScratch{"csv-signal"};
    const std::filesystem::path mFolder = mScratch.Path();
    SimulatorSignalCsvRepeating mSignal{Constants()};
};

TEST_F(CsvSignal, LoadsLfAndCrLfFiles)
{
    // The period is the time of the last complete point, here 1.0. A last line holding just a
    // time, 2.5, adds no point and does not lengthen the period. Blanks are accepted before the
    // time and before the voltage, and one file may mix both kinds of line end.
    const std::pair<const char*, const char*> files[] = {
        {"lf", "0,0\n0.5,1\n1,0\n"},
        {"crlf", "0,0\r\n0.5,1\r\n1,0\r\n"},
        {"no final line end", "0,0\n0.5,1\n1,0"},
        {"blank lines and spaces", "\n 0,0\n\n  0.5, 1\r\n\t1,0\n\n"},
        {"last line only a time", "0,0\n0.5,1\n1,0\n2.5"},
    };
    // All five files go into one signal, so this also shows that a successful load replaces the
    // earlier points instead of adding to them.
    for (const auto& [name, text] : files)
    {
        EXPECT_EQ(LoadError(text), "") << name;
        // Exact comparison is fine here because 0, 0.5 and 1 have exact binary forms.
        EXPECT_EQ(mSignal.GetSampleTimes(), (std::vector<double>{0.0, 0.5, 1.0})) << name;
        EXPECT_EQ(mSignal.GetVoltages(), (std::vector<float>{0.0f, 1.0f, 0.0f})) << name;
        EXPECT_EQ(mSignal.GetPeriod(), 1.0) << name;
    }
}

TEST_F(CsvSignal, ParseErrorsNameTheLineAndTheProblem)
{
    // Line numbers in these messages count from 0, so an error in the first line reads ":0". A
    // blank before the comma is an error, unlike one after it. 1e99 is a well-formed number but
    // exceeds the float range (about 3.4e38), and it is reported like a missing voltage.
    const std::pair<const char*, const char*> files[] = {
        {"1.0;2.0\n", "failed loading CSV file at <path>:0: expected comma"},
        {"0,0\n1.0,2.0x\n", "failed loading CSV file at <path>:1: expected EOL"},
        {"0,0\n0.5,1\n1.0,2.0\rx", "failed loading CSV file at <path>:2: expected newline after CR"},
        {"0,0\nabc,1\n", "failed loading CSV file at <path>:1: expected floating point time value"},
        {"0,0\n1, x\n", "failed loading CSV file at <path>:1: expected floating point voltage value"},
        {"0 ,1\n", "failed loading CSV file at <path>:0: expected comma"},
        {"0,\n", "failed loading CSV file at <path>:0: expected floating point voltage value"},
        {"0,1e99\n", "failed loading CSV file at <path>:0: expected floating point voltage value"},
    };
    for (const auto& [text, message] : files)
        EXPECT_EQ(LoadError(text), message) << text;
}

TEST_F(CsvSignal, RefusesPointsItCannotRepeat)
{
    // These files parse, but their points cannot form a repeating signal, so the messages name a
    // point, counted from 1, instead of a line counted from 0. Equal times are refused just like
    // descending ones. A single point at time 0 fails because the last time is the period, and a
    // period of 0 cannot repeat.
    const std::pair<const char*, const char*> files[] = {
        {"", "failed loading CSV file at <path>: the file has no points"},
        {"\r\n\n  \n", "failed loading CSV file at <path>: the file has no points"},
        {"1.5", "failed loading CSV file at <path>: the file has no points"},
        {"0,1\n0.5,2\n0.25,3\n", "failed loading CSV file at <path>: times must ascend: 0.25 after 0.5 at point 3"},
        {"0,1\n0.5,2\n0.5,3\n", "failed loading CSV file at <path>: times must ascend: 0.5 after 0.5 at point 3"},
        {"-0.5,1\n0.5,2\n", "failed loading CSV file at <path>: times must not be negative: -0.5 at point 1"},
        {"0,1\n", "failed loading CSV file at <path>: the last time (the period) must be positive: 0"},
        // 2^24 s is 2^64 ticks.
        {"0,0\n1e7,1\n2e7,0\n",
         "failed loading CSV file at <path>: times must be below 16777216 s (2^64 ticks of 2^-40 s): 20000000 at "
         "point 3"},
        {"0,0\n16777216,1\n", "failed loading CSV file at <path>: times must be below 16777216 s (2^64 ticks of "
                              "2^-40 s): 16777216 at point 2"},
    };
    for (const auto& [text, message] : files)
        EXPECT_EQ(LoadError(text), message) << text;
}

TEST_F(CsvSignal, TimesTooLongForTheTicksLeaveTheSignalAsItWas)
{
    // 1e7 s lies below the limit of 16777216 s and 2e7 s above it, so the third point is the one
    // refused. The signal had no points before, and after the failure it still yields zero
    // samples.
    EXPECT_FALSE(mSignal.LoadFile(Write("long.csv", "0,0\n1e7,1\n2e7,0\n")));
    EXPECT_EQ(mSignal.GenerateSamples(1e6, {0.001, 0.0}, GraphTime(), 100)->GetSampleCount(), 0u);
    ASSERT_TRUE(mSignal.LoadFile(Write("good.csv", "0,0\n2,1\n")));
    // The same refusal on a loaded signal must leave the 2 s period and the points usable, which
    // the full count of 100 samples confirms.
    EXPECT_FALSE(mSignal.LoadFile(Write("long.csv", "0,0\n1e7,1\n2e7,0\n")));
    EXPECT_EQ(mSignal.GetPeriod(), 2.0);
    EXPECT_EQ(mSignal.GenerateSamples(1e6, {0.001, 0.0}, GraphTime(), 100)->GetSampleCount(), 100u);
}

TEST_F(CsvSignal, FailedLoadKeepsThePreviousPointsAndReturnsFalse)
{
    ASSERT_TRUE(mSignal.LoadFile(Write("good.csv", "0,1\n2,3\n")));
    // The first line of this file is valid and the error comes in the second, so a loader that
    // stored points while parsing would leave a mixture behind.
    EXPECT_FALSE(mSignal.LoadFile(Write("bad.csv", "0,1\n1,x\n")));
    EXPECT_FALSE(mSignal.LoadFile(mFolder / "missing.csv"));
    EXPECT_EQ(mSignal.GetSampleTimes(), (std::vector<double>{0.0, 2.0}));
    EXPECT_EQ(mSignal.GetPeriod(), 2.0);
    const auto error = mSignal.TryLoadFile(mFolder / "missing.csv");
    ASSERT_TRUE(error.has_value());
    EXPECT_NE(error->find(":0: cannot open the file"), std::string::npos) << *error;
}

TEST_F(CsvSignal, ReadErrorsAreReportedAsSuch)
{
    // A folder opens, but reading it fails.
    const auto error = mSignal.TryLoadFile(mFolder);
    ASSERT_TRUE(error.has_value());
    // rfind with position 0 tests for a prefix. The rest of the text is left unchecked, and the
    // leading "IO" sets a failed read apart from the parse errors above.
    EXPECT_EQ(error->rfind("IO failed loading CSV file at " + mFolder.string() + ": ", 0), 0u) << *error;
    EXPECT_FALSE(mSignal.LoadFile(mFolder));
}

// With no points loaded, sampling still returns a data object, which just holds no samples, and
// the trigger search returns no time. Callers can use the first result without a null check.
TEST_F(CsvSignal, EmptySignalGivesNothing)
{
    SimulatorSignalTriggerState state;
    EXPECT_EQ(mSignal.GenerateSamples(1e6, {}, GraphTime(), 100)->GetSampleCount(), 0u);
    EXPECT_FALSE(mSignal.FindTrigger({}, {}, {GraphTime(), GraphTime() + 1.0}, state).has_value());
}

// A triangle 0 -> 1 V -> 0 over one second.
SimulatorSignalCsvRepeating Triangle()
{
    // The slope is 2 V/s both ways, so a level v is passed upward at phase v / 2 and downward at 1
    // - v / 2; for 0.25 V that is 0.125 and 0.875. The expected times in the trigger tests follow
    // from this. The first and last voltages agree, so there is no jump at the wrap.
    return SimulatorSignalCsvRepeating(GetKezDeviceConstants(KezPodPartNumber::KezPod_4ch_200Mhz_12b_1000Ms),
                                       {0.0, 0.5, 1.0}, {0.0f, 1.0f, 0.0f});
}

TriggerConfiguration Trigger(EdgeType edge, double threshold, double hysteresis)
{
    TriggerConfiguration trigger;
    trigger.mEnabled = true;
    trigger.mType = TriggerType_Edge{edge};
    trigger.mThreshold = threshold;
    trigger.mHysteresis = hysteresis;
    return trigger;
}

// The triangle and the sine both repeat every second, so an offset added to this time is also the
// phase within the first period.
const GraphTime kStart(1'700'000'000'000, 0.0);  // a whole number of seconds: phase 0

TEST(CsvSignalTrigger, RisingOnTheTriangle)
{
    auto signal = Triangle();
    SimulatorSignalTriggerState state;
    const auto found = signal.FindTrigger(Trigger(EdgeType::Rising, 0.25, 0.0), {}, {kStart, kStart + 10.0}, state);
    ASSERT_TRUE(found.has_value());
    // 0.25 V at 2 V/s is reached after 0.125 s.
    EXPECT_NEAR(*found - kStart, 0.125, 1e-9);
    // With zero hysteresis the signal is still armed after a trigger; the hysteresis test below
    // shows the opposite for 0.2 V.
    EXPECT_TRUE(state.mArmed);
}

TEST(CsvSignalTrigger, DirectionsAndWraps)
{
    struct Case
    {
        EdgeType mEdge;
        double mThreshold;
        double mBeginPhase;
        double mExpected;  // seconds after the window begin
    };
    // Expected times are relative to the window begin. In the second case the begin phase is 0.5
    // and the next upward crossing of 0.25 V is at 1.125, which gives 0.625. In the third, the
    // signal starts at 0.5 V, rises through 0.75 V without a trigger and falls through it at phase
    // 0.625, which gives 0.375.
    const Case cases[] = {
        {EdgeType::Falling, 0.25, 0.0, 0.875},   // down through 0.25 at phase 0.875
        {EdgeType::Rising, 0.25, 0.5, 0.625},    // past the top: down, then up next period
        {EdgeType::Falling, 0.75, 0.25, 0.375},  // below 0.75, up first, then down at 0.625
        {EdgeType::Either, 0.75, 0.5, 0.125},    // v = 1 above: the next point at or below
        {EdgeType::Either, 0.75, 0.0, 0.375},
    };
    for (const auto& c : cases)
    {
        auto signal = Triangle();
        // A search reads and updates the arming state, so each case gets a new one and cannot
        // depend on the case before.
        SimulatorSignalTriggerState state;
        const GraphTime begin = kStart + c.mBeginPhase;
        const auto found = signal.FindTrigger(Trigger(c.mEdge, c.mThreshold, 0.0), {}, {begin, begin + 10.0}, state);
        ASSERT_TRUE(found.has_value()) << c.mThreshold << " " << c.mBeginPhase;
        EXPECT_NEAR(*found - begin, c.mExpected, 1e-6) << c.mThreshold << " " << c.mBeginPhase;
    }
}

TEST(CsvSignalTrigger, PulseTriggersSearchAsEdges)
{
    // The trigger starts as a rising edge so that the first check, which expects Falling, can pass
    // only if the direction comes from the pulse type set afterwards. The direction is that of the
    // edge ending the pulse: a positive pulse ends falling, a negative one rising.
    TriggerConfiguration trigger = Trigger(EdgeType::Rising, 0.25, 0.0);
    trigger.mType = TriggerType_Pulse{PulseType::PositivePulse, PulseTriggerCondition_Min{}};
    EXPECT_EQ(GetTriggerDirection(trigger), EdgeType::Falling);
    trigger.mType = TriggerType_Pulse{PulseType::NegativePulse, PulseTriggerCondition_Min{}};
    EXPECT_EQ(GetTriggerDirection(trigger), EdgeType::Rising);
    trigger.mType = TriggerType_Pulse{PulseType::EitherPulse, PulseTriggerCondition_Min{}};
    EXPECT_EQ(GetTriggerDirection(trigger), EdgeType::Either);
}

TEST(CsvSignalTrigger, TriggerBeyondTheWindowGivesNothingAndStaysArmed)
{
    auto signal = Triangle();
    SimulatorSignalTriggerState state;
    // The crossing is at 0.125 s and the window ends at 0.1 s.
    EXPECT_FALSE(signal.FindTrigger(Trigger(EdgeType::Rising, 0.25, 0.0), {}, {kStart, kStart + 0.1}, state));
    EXPECT_TRUE(state.mArmed);
}

TEST(CsvSignalTrigger, HysteresisMustBePassedAgainAfterATrigger)
{
    auto signal = Triangle();
    SimulatorSignalTriggerState state;
    const auto trigger = Trigger(EdgeType::Rising, 0.5, 0.2);  // arms at or below 0.3 V
    // Trigger at 0.25 s; the signal next falls to 0.3 V at 0.85 s, after this window.
    auto found = signal.FindTrigger(trigger, {}, {kStart, kStart + 0.8}, state);
    ASSERT_TRUE(found.has_value());
    EXPECT_NEAR(*found - kStart, 0.25, 1e-6);
    // After the trigger at 0.25 s the signal climbs to 1 V and is back at 0.4 V when the window
    // ends, so it has not come down to the arming level of 0.3 V.
    EXPECT_FALSE(state.mArmed);
    // The next window ends before the arming level: nothing, still unarmed.
    EXPECT_FALSE(signal.FindTrigger(trigger, {}, {kStart + 0.3, kStart + 0.8}, state));
    EXPECT_FALSE(state.mArmed);
    // A window that passes 0.3 V arms at 0.85 s and triggers at 1.25 s.
    found = signal.FindTrigger(trigger, {}, {kStart + 0.8, kStart + 2.0}, state);
    ASSERT_TRUE(found.has_value());
    EXPECT_NEAR(*found - kStart, 1.25, 1e-6);
}

TEST(CsvSignalTrigger, HysteresisIsLimitedToTheChannelSpan)
{
    auto signal = Triangle();
    // Starting above the threshold matters: a rising trigger with hysteresis has to wait here for
    // the signal to fall before it is armed.
    const GraphInterval window{kStart + 0.5, kStart + 10.0};  // at the top, 1 V
    AnalogChannelConfiguration channel;
    channel.mAfeConfig = AfeConfig_VoltageScale{-0.1, 0.1};  // span 0.2 V
    // Rising at 0.5 V: hysteresis 5 V limited to 0.2 arms at 0.3 V, 0.35 s after the top.
    auto armed = signal.FindHysteresisArming(Trigger(EdgeType::Rising, 0.5, 5.0), channel, window);
    ASSERT_TRUE(armed.has_value());
    EXPECT_NEAR(*armed - window.mBegin, 0.35, 1e-6);
    // With raw hardware settings the limit is 1.0 V: arms at -0.5 V, which the triangle never reaches.
    channel.mAfeConfig = AfeConfig_RawHardware{};
    EXPECT_FALSE(signal.FindHysteresisArming(Trigger(EdgeType::Rising, 0.5, 5.0), channel, window));
    // Exactly 0 arms at once.
    armed = signal.FindHysteresisArming(Trigger(EdgeType::Rising, 0.5, 0.0), channel, window);
    // The signal stands at 1 V, well above 0.5 V, yet the window begin itself is returned: with
    // zero hysteresis the voltage plays no part in arming.
    EXPECT_EQ(armed, window.mBegin);
}

TEST(CsvSignalSamples, TriangleCodesThroughTheTransform)
{
    auto signal = Triangle();
    // 1 mV per code: the triangle's codes climb to 1000 and back, 8 samples per period.
    const auto data = signal.GenerateSamples(8.0, {0.001, 0.0}, kStart, 10);
    const std::vector<int16_t> expected{0, 250, 500, 750, 1000, 750, 500, 250, 0, 250};
    EXPECT_EQ(data->GetSamples(), expected);
}

TEST(CsvSignalSamples, SaturatesAtTheAdcCodeRange)
{
    auto signal = Triangle();
    // With an offset of -0.1 V and 0.1 mV per code, 0 V gives (0 + 0.1) / 1e-4 = 1000.
    const auto data = signal.GenerateSamples(4.0, {1e-4, -0.1}, kStart, 4);
    // 0 V gives code 1000; 0.5 V 6000 and 1 V 11000, both clamped to 2047.
    EXPECT_EQ(data->GetSamples(), (std::vector<int16_t>{1000, 2047, 2047, 2047}));
    // A negative scale inverts the codes: 0.5 V / -1 mV is -500.
    const auto negative = signal.GenerateSamples(4.0, {-1e-3, 0.0}, kStart, 3);
    EXPECT_EQ(negative->GetSamples(), (std::vector<int16_t>{0, -500, -1000}));
    // 1 V / -0.1 mV would be -10000. The signed 12-bit range is not symmetric, so the lower clamp
    // is -2048 against 2047 at the top.
    const auto low = signal.GenerateSamples(4.0, {-1e-4, 0.0}, kStart + 0.5, 1);
    EXPECT_EQ(low->GetSamples(), (std::vector<int16_t>{-2048}));
}

TEST(CsvSignalSamples, FirstTimeAfterZeroStartsFromTheLastVoltage)
{
    // The first point lies at 0.1 s, so the stretch from 0 to 0.1 s has no voltage of its own. The
    // signal puts a point at tick 0 with the last voltage, 0.5 V, which keeps the wrap continuous.
    // The second sample, at 0.05 s, is halfway between 0.5 V and 1 V: code 750.
    SimulatorSignalCsvRepeating signal(GetKezDeviceConstants(KezPodPartNumber::KezPod_4ch_200Mhz_12b_1000Ms),
                                       {0.1, 0.6, 1.0}, {1.0f, 1.0f, 0.5f});
    EXPECT_EQ(signal.GetTickTimes().front(), 0u);
    EXPECT_FLOAT_EQ(signal.GetVoltageAt(kStart), 0.5f);
    const auto data = signal.GenerateSamples(20.0, {0.001, 0.0}, kStart, 2);
    EXPECT_EQ(data->GetSamples(), (std::vector<int16_t>{500, 750}));
}

TEST(CsvSignalSamples, StepIsAWholeNumberOfTicks)
{
    // At 1 GHz a sample is 1099 ticks of 2^-40 s, not 1099.51: sample 2,000,000 of a 1 V/s
    // ramp lies at 1.999069 ms, not 2 ms. 0.1 uV per code around 1.999 mV shows the difference.
    SimulatorSignalCsvRepeating ramp(GetKezDeviceConstants(KezPodPartNumber::KezPod_4ch_200Mhz_12b_1000Ms), {0.0, 1.0},
                                     {0.0f, 1.0f});
    // One sample more than 2,000,000, so that back() is the sample with that index. The offset of
    // 1.999 mV moves it into the code range; the first samples, near 0 V, would be about -19990
    // and are clamped. The fraction of 0.51 ticks dropped per sample adds up to roughly 0.93 us
    // here, or 9 codes.
    const auto data = ramp.GenerateSamples(1e9, {1e-7, 1.999e-3}, kStart, 2'000'001);
    const double seconds = 2'000'000.0 * 1099.0 / std::pow(2.0, 40);
    EXPECT_EQ(data->GetSamples().back(), static_cast<int16_t>(std::round((seconds - 1.999e-3) / 1e-7)));
    EXPECT_EQ(data->GetSamples().back(), 1);  // 10 with exact steps
}

TEST(CsvSignalSamples, StepsOfAnyLengthStayInThePeriod)
{
    // Steps longer than 2^64 ticks, and a period and step whose sum passes 2^64 ticks: the
    // phase still advances by the step, modulo the period.
    const auto constants = GetKezDeviceConstants(KezPodPartNumber::KezPod_4ch_200Mhz_12b_1000Ms);
    // The first step is 2^25 s plus a quarter second, which is more than 2^65 ticks, and moves the
    // 1 s phase by 0.25. The second is three quarters of a 1.6e7 s period; the two add up to 2.8e7
    // s, above the 2^24 s that 64 bits of ticks can hold. Its phases run 0, 0.75, 0.5, 0.25, 0, so
    // both cases give the same codes.
    const struct
    {
        std::vector<double> mTimes;
        std::vector<float> mVoltages;
        double mStepSeconds;  // the phase advances by a quarter or three quarters of the period
        std::vector<int16_t> mCodes;
    } cases[] = {
        {{0.0, 0.5, 1.0}, {0.0f, 1.0f, 0.0f}, 33554432.25, {0, 500, 1000, 500, 0}},
        {{0.0, 8e6, 1.6e7}, {0.0f, 1.0f, 0.0f}, 1.2e7, {0, 500, 1000, 500, 0}},
    };
    for (const auto& c : cases)
    {
        SimulatorSignalCsvRepeating signal(constants, c.mTimes, c.mVoltages);
        // The rate is the reciprocal of the step. Rounding it moves the long step by some
        // nanoseconds at most, far less than one code.
        const auto data = signal.GenerateSamples(1.0 / c.mStepSeconds, {0.001, 0.0}, GraphTime(), 5);
        EXPECT_EQ(data->GetSamples(), c.mCodes) << c.mStepSeconds;
    }
}

TEST(CsvSignalSamples, LongWaveformsMatchDirectInterpolation)
{
    // Random points, many samples per segment and many segments per sample.
    std::mt19937 random(3);
    std::uniform_real_distribution<float> volts(-1.0f, 1.0f);
    std::vector<double> times;
    std::vector<float> voltages;
    for (int i = 1; i <= 1000; ++i)
    {
        times.push_back(i * 1e-6);
        voltages.push_back(volts(random));
    }
    SimulatorSignalCsvRepeating signal(GetKezDeviceConstants(KezPodPartNumber::KezPod_4ch_200Mhz_12b_1000Ms), times,
                                       voltages);
    // Segments are 1 us long and the period is 1 ms. The three rates give 1000 samples per
    // segment, about 3.3 samples per segment, and one sample per 10 segments; the last run spans
    // 200 periods.
    for (double rate : {1e9, 3.3e6, 1e5})
    {
        const GraphTime start = kStart + 0.0004567;
        const auto data = signal.GenerateSamples(rate, {1e-3, 0.0}, start, 20000);
        // Since 97 does not divide 1000, the checked samples fall at changing places within the
        // segments.
        for (int i = 0; i < 20000; i += 97)
        {
            // Samples advance by whole ticks of 2^-40 s.
            const double step = std::floor(std::pow(2.0, 40) / rate) / std::pow(2.0, 40);
            const double expected = signal.GetVoltageAt(start + i * step) * 1000.0;
            // On the steepest possible segment, 2 V in 1 us, two codes correspond to 1 ns.
            EXPECT_NEAR(data->GetSamples()[i], expected, 2.0) << rate << " " << i;
        }
    }
}

// 1 Hz sine of 1 V, pieces at its quarter periods (where it turns).
class Sine : public SimulatorSignalNewton
{
public:
    Sine() : SimulatorSignalNewton(GetKezDeviceConstants(KezPodPartNumber::KezPod_4ch_200Mhz_12b_1000Ms)) {}
    // The time is reduced to its phase before the multiplication. It counts seconds from a distant
    // origin, and a sine of the full value would lose most of its precision.
    double GetVoltage(const GraphTime& time) const override { return std::sin(2 * M_PI * (time % 1.0)); }
    double GetDerivative(const GraphTime& time) const override { return 2 * M_PI * std::cos(2 * M_PI * (time % 1.0)); }
    std::optional<GraphTime> GetNextSegmentBoundary(const GraphInterval& interval) const override
    {
        const double phase = interval.mBegin % 1.0;
        // Gives the next quarter strictly after the begin: phase 0.3 gives (1 + 1) / 4 = 0.5, and
        // phase 0.25 also gives 0.5, not itself. A boundary equal to the begin would leave the
        // search standing still. Between quarters the sine is monotonic, so a piece crosses a
        // level at most once.
        const GraphTime next = interval.mBegin + (std::floor(phase * 4.0) + 1.0) / 4.0 - phase;
        if (next >= interval.mEnd)
            return std::nullopt;
        return next;
    }
};

TEST(NewtonSignal, FindsEachDirection)
{
    Sine sine;
    SimulatorSignalTriggerState state;
    // At phase 0.3 the sine is at about 0.95 V and falling. It passes 0.5 V at 5/12 (150 degrees)
    // and -0.5 V at 7/12 (210 degrees); the upward pass at 1/12 is already over, so the rising
    // result comes from the next period.
    const GraphInterval window{kStart + 0.3, kStart + 5.0};
    auto rising = sine.FindTrigger(Trigger(EdgeType::Rising, 0.5, 0.0), {}, window, state);
    ASSERT_TRUE(rising.has_value());
    // Newton's method stops within 1e-4 V. The slope at 0.5 V is about 5.4 V/s, so the time is
    // good to roughly 2e-5 s.
    EXPECT_NEAR(*rising - kStart, 1.0 + 1.0 / 12.0, 1e-4);
    auto falling = sine.FindTrigger(Trigger(EdgeType::Falling, 0.5, 0.0), {}, window, state);
    ASSERT_TRUE(falling.has_value());
    EXPECT_NEAR(*falling - kStart, 5.0 / 12.0, 1e-4);
    auto either = sine.FindTrigger(Trigger(EdgeType::Either, -0.5, 0.0), {}, window, state);
    ASSERT_TRUE(either.has_value());
    EXPECT_NEAR(*either - kStart, 7.0 / 12.0, 1e-4);
    // 1.5 V is above the amplitude. The window holds 19 pieces, fewer than the limit of 100, so
    // the search runs to the window's end.
    EXPECT_FALSE(sine.FindTrigger(Trigger(EdgeType::Rising, 1.5, 0.0), {}, window, state));
}

TEST(NewtonSignal, SamplesTheFormula)
{
    Sine sine;
    // Four samples per period land on the zeros and the peaks, and the fifth is one full period
    // after the first.
    const auto data = sine.GenerateSamples(4.0, {1e-3, 0.0}, kStart, 5);
    EXPECT_EQ(data->GetSamples(), (std::vector<int16_t>{0, 1000, 0, -1000, 0}));
}

}  // namespace
}  // namespace Zelkor::Testing
