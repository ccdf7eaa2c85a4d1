/*
 * Checks the waveform functions, the generators that combine them, the simulator that turns a
 * level into a 12-bit code, and the CSV loader that fills the channel table. Levels nominally run
 * from 0 to 1, a simulator maps them to codes from 0 to 4095, and the simulation generator moves
 * those to signed samples by subtracting 2048. The random source and the loaded channels are
 * shared state, so the tests that use them seed or clear it first.
 */
#include "pelto_interface/simulation/AnalogSignals.h"
#include "pelto_interface/simulation/CsvAnalogReader.h"

#include "pelto_interface/RateUtilities.h"

#include "zelkor_base/testing/DeathTestLog.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace Zelkor::Testing {
namespace {

TEST(AnalogSignals, SignalFunctionsAtTheirTellingPoints)
{
    struct Case
    {
        const char* name;
        double value;
        double expected;
    };
    // The waves are shifted and scaled so that 0.5 is the midpoint: a sine at its lowest point
    // gives 0.0, not -1.0.
    const Case cases[] = {
        {"sine at a quarter period", SineWave(1, 0.25), 1.0},
        {"sine at three quarters", SineWave(1, 0.75), 0.0},
        {"cosine at zero", CosineWave(1, 0), 1.0},
        {"square at a zero of the sine", SquareWave(1, 0), 0.5},
        {"square while positive", SquareWave(1, 0.25), 1.0},
        {"square while negative", SquareWave(1, 0.75), 0.0},
        {"sawtooth at zero", SawtoothWave(1, 0), 0.5},
        {"sawtooth at a quarter", SawtoothWave(1, 0.25), 0.75},
        {"triangle at zero", TriangleWave(1, 0), 0.5},
        {"triangle at a quarter", TriangleWave(1, 0.25), 1.0},
        {"triangle at a half", TriangleWave(1, 0.5), 0.5},
        {"modulated sine at zero", ModulatedSineWave(1, 0), 0.5},
    };
    for (const Case& c : cases)
        EXPECT_NEAR(c.value, c.expected, 1e-9) << c.name;
}

TEST(AnalogSignals, RandomLevelDrawsFromTheSharedSource)
{
    // Seeding twice with the same number makes RandomLevel() take the very draw LegacyRand()
    // returned. Without the second seed it would take the next one.
    SeedLegacyRandom(7);
    const int32_t draw = LegacyRand();
    SeedLegacyRandom(7);
    EXPECT_DOUBLE_EQ(RandomLevel(), draw / 32767.0);
}

TEST(AnalogSignals, GeneratorsCombineTheirFunctions)
{
    AmplitudeModulationGenerator am([](double) { return 1.0; }, [](double) { return 0.5; });
    EXPECT_DOUBLE_EQ(am(3), 0.75);

    // The expected value is about 1.547, so this generator does not hold its output within 0 to 1.
    HarmonicGenerator harmonics([](double t) { return t; }, {3});
    // (t - 0.5 + (3t - 0.5) / 3) * pi / 4 + 0.5 at t = 1: (0.5 + 2.5 / 3) * pi / 4 + 0.5
    EXPECT_NEAR(harmonics(1), (0.5 + 2.5 / 3) * std::acos(-1.0) / 4 + 0.5, 1e-12);

    // A constant modulator of 0.5 advances the phase by the elapsed time exactly.
    FrequencyModulationGenerator fm([](double t) { return t; }, [](double) { return 0.5; });
    // The generator keeps state between calls, so their order matters: going from 2.0 to 2.5 gives
    // a phase of 0.5, and going on to 4.0 adds 1.5.
    EXPECT_DOUBLE_EQ(fm(2.0), 2.0);  // first call: the carrier at t
    EXPECT_DOUBLE_EQ(fm(2.5), 0.5);
    EXPECT_DOUBLE_EQ(fm(4.0), 2.0);
}

TEST(AnalogSignals, SimulatorLimitsTheLevelAndScalesToTwelveBits)
{
    const auto code = [](double level) {
        return AnalogSimulator([=](double) { return level; }, 0, -10, 10).GetValue(0);
    };
    EXPECT_EQ(code(1.7), 4095u);
    EXPECT_EQ(code(-0.2), 0u);
    // NaN compares false with any bound, so it needs its own check to end up as 0.
    EXPECT_EQ(code(std::nan("")), 0u);
    // 0.5 x 4095 is 2047.5, and the fraction is dropped.
    EXPECT_EQ(code(0.5), 2047u);
    // Equal bounds leave no span to scale over, and the code is then 0.
    EXPECT_EQ(AnalogSimulator([](double) { return 0.5; }, 0, 1, 1).GetValue(0), 0u);
}

TEST(AnalogSignals, GeneratorAnswersFromTheLastStartedSimulator)
{
    // At 1000 samples per second, sample 200 is at 0.2 s, before this simulator starts, and sample
    // 700 is at 0.7 s, after it.
    AnalogSimulator late([](double) { return 1.0; }, 0.5, -10, 10);
    AnalogSimulator early([](double) { return 0.5; }, 0.0, -10, 10);
    AnalogSimulationGenerator onlyLate(1000, 12);
    onlyLate.Add(&late);
    EXPECT_EQ(onlyLate.ValueAtSample(200), 0);
    EXPECT_EQ(onlyLate.ValueAtSample(700), 2047);

    AnalogSimulationGenerator both(1000, 12);
    // The later start is added first, yet it still wins at sample 700, so the start time decides
    // and not the order of adding.
    both.Add(&late);
    both.Add(&early);
    EXPECT_EQ(both.ValueAtSample(200), -1);  // 2047 - 2048
    EXPECT_EQ(both.ValueAtSample(700), 2047);
    EXPECT_EQ(AnalogSimulationGenerator(1000, 12).ValueAtSample(5), 0);
}

TEST(AnalogSignalsDeathTest, NullSimulatorIsACallerError)
{
    AnalogSimulationGenerator generator(1000, 12);
    ZELKOR_EXPECT_DEATH(generator.Add(nullptr), "invalid analog simulator");
}

TEST(CsvAnalogReader, LinesOfEveryShapeGiveTheirScaledValue)
{
    // The scale puts 0.5 at 1361, so 1.0 would land near 2722 and is held at 2047, the top of a
    // signed 12-bit sample.
    EXPECT_EQ(CsvAnalogReader::ParseLine("0.001, 0.5"), 1361);
    EXPECT_EQ(CsvAnalogReader::ParseLine("0.001,0.5"), 1361);
    EXPECT_EQ(CsvAnalogReader::ParseLine("0.5"), 1361);
    EXPECT_EQ(CsvAnalogReader::ParseLine("0.5\r"), 1361);
    EXPECT_EQ(CsvAnalogReader::ParseLine("1.0"), 2047);
    EXPECT_EQ(CsvAnalogReader::ParseLine("-1.0"), -2048);
    EXPECT_EQ(CsvAnalogReader::ParseLine("-0.5"), -1361);
    EXPECT_EQ(CsvAnalogReader::ParseLine("time, volts"), 0);
}

TEST(CsvAnalogReader, FilesBecomeChannelsFromZero)
{
    // The process id in the name keeps test processes running at the same time out of each other's
    // folder.
    const auto folder = std::filesystem::temp_directory_path() / ("csv-analog-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    // The temporary stream closes at the end of the statement, so the data is written before
    // LoadFiles reads it.
    std::ofstream(folder / "ch1.csv") << "0, 0.5\n0, 1.0\n";
    std::ofstream(folder / "ch2.csv") << "0.25\n";
    LoadedAnalogChannels::Clear();
    EXPECT_TRUE(CsvAnalogReader::LoadFiles(2, folder));
    EXPECT_EQ(LoadedAnalogChannels::Get(0), (std::vector<int16_t>{1361, 2047}));
    EXPECT_EQ(LoadedAnalogChannels::Get(1), (std::vector<int16_t>{680}));
    // Position 3 in a channel of two samples wraps round to index 1.
    EXPECT_EQ(LoadedAnalogChannels::SampleCyclic(0, 3), 2047);
    EXPECT_TRUE(LoadedAnalogChannels::Get(5).empty());
    // There is no ch3.csv in the folder, so asking for three files throws.
    EXPECT_THROW(CsvAnalogReader::LoadFiles(3, folder), std::runtime_error);
    std::filesystem::remove_all(folder);
    LoadedAnalogChannels::Clear();
}

}  // namespace
}  // namespace Zelkor::Testing
