// The fast stream of a channel's test signal against the signal functions evaluated per
// sample, at every analog rate of the two-FPGA models.
#include "pelto_interface/DeviceSettings.h"
#include "pelto_interface/RateUtilities.h"
#include "pelto_interface/two_fpga/TestSignals.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace Zelkor::Testing {
namespace {

// Codes of signal `index` at samples first .. first + count - 1 through the simulators, as
// the device made them before.
std::vector<int16_t> ByFunction(uint32_t w, uint32_t rate, size_t index, size_t count, uint64_t first = 0)
{
    const std::vector<SignalFunction> signals = TestSignals(w);
    AnalogSimulator simulator(signals[index % signals.size()], 0.0, -10.0, 10.0);
    AnalogSimulationGenerator generator(rate, 12);
    generator.Add(&simulator);
    std::vector<int16_t> codes(count);
    for (size_t s = 0; s < count; ++s)
        codes[s] = generator.ValueAtSample(first + s);
    return codes;
}

std::vector<int16_t> ByStream(uint32_t w, uint32_t rate, size_t index, size_t count, uint64_t first = 0,
                              TestSignalStream::RandomSource random = TestSignalStream::RandomSource::Shared)
{
    TestSignalStream stream(w, rate, index, random, first);
    std::vector<int16_t> codes(count);
    for (auto& code : codes)
        code = stream.Next();
    return codes;
}

TEST(TwoFpgaTestSignals, StreamGivesTheFunctionsCodesAtEveryAnalogRate)
{
    // 40,000 samples pass 156 seedings and many code boundaries of every signal.
    constexpr size_t kCount = 40'000;
    for (const auto* table : {&LegacyRateTables::kRulanAnalogRates, &LegacyRateTables::kQorvanAnalogRates})
        for (const auto& [physical, delivered] : *table)
            for (size_t index = 0; index < TestSignalStream::kSignals; ++index)
            {
                SCOPED_TRACE(testing::Message() << "rate " << physical << "/" << delivered << " signal " << index);
                SeedLegacyRandom(17);
                const std::vector<int16_t> expected = ByFunction(delivered, physical, index, kCount);
                SeedLegacyRandom(17);
                const std::vector<int16_t> codes = ByStream(delivered, physical, index, kCount);
                if (index != 3)
                {
                    ASSERT_EQ(codes, expected);
                    continue;
                }
                // Frequency modulation sums the modulator into its phase: a rounding apart
                // now and then, never more than a code.
                size_t differing = 0;
                for (size_t s = 0; s < kCount; ++s)
                {
                    ASSERT_LE(std::abs(codes[s] - expected[s]), 1) << "sample " << s;
                    differing += codes[s] != expected[s] ? 1 : 0;
                }
                EXPECT_LE(differing, kCount / 1000);
            }
}

// Frequency modulation sums the modulator into its phase: a rounding apart now and then,
// never more than a code, in at most one sample of `per`.
void ExpectNearlyTheSame(const std::vector<int16_t>& codes, const std::vector<int16_t>& expected, size_t per)
{
    ASSERT_EQ(codes.size(), expected.size());
    size_t differing = 0;
    for (size_t s = 0; s < codes.size(); ++s)
    {
        ASSERT_LE(std::abs(codes[s] - expected[s]), 1) << "sample " << s;
        differing += codes[s] != expected[s] ? 1 : 0;
    }
    EXPECT_LE(differing, codes.size() / per);
}

TEST(TwoFpgaTestSignals, StreamGivesTheFunctionsCodesOverALongStretchAndHoursIntoACapture)
{
    struct Case
    {
        uint32_t physical;
        uint32_t delivered;
        uint64_t first;
        size_t count;
    };
    // A million samples at the fastest rate; then 20,000 an hour and ten hours in, where the
    // angles are large and their roundings with them.
    const std::vector<Case> cases = {
        {50'000'000, 50'000'000, 0, 1'000'000},
        {50'000'000, 50'000'000, 3600ull * 50'000'000, 20'000},
        {10'000'000, 10'000'000, 36000ull * 10'000'000, 20'000},
        {3'125'000, 125'000, 3600ull * 3'125'000, 20'000},
        {781'250, 781'250, 36000ull * 781'250, 20'000},
    };
    for (const Case& c : cases)
        for (size_t index = 0; index < TestSignalStream::kSignals; ++index)
        {
            if (index == 5)
                continue;  // random: the next test
            SCOPED_TRACE(testing::Message()
                         << "rate " << c.physical << "/" << c.delivered << " from " << c.first << " signal " << index);
            const std::vector<int16_t> expected = ByFunction(c.delivered, c.physical, index, c.count, c.first);
            const std::vector<int16_t> codes = ByStream(c.delivered, c.physical, index, c.count, c.first);
            // Hours in, the modulator's roundings, which grow with its angle, move the
            // carrier's phase a little more.
            if (index == 3)
                ExpectNearlyTheSame(codes, expected, c.first == 0 ? 1000 : 200);
            else
                ASSERT_EQ(codes, expected);
        }
}

TEST(TwoFpgaTestSignals, RandomCodeIsTheSimulatorsCodeOfEveryDraw)
{
    for (int32_t draw = 0; draw <= kLegacyRandMax; ++draw)
    {
        const AnalogSimulator simulator([draw](double) { return draw / 32767.0; }, 0.0, -10.0, 10.0);
        ASSERT_EQ(TestSignalStream::RandomCode(draw), static_cast<int32_t>(simulator.GetValue(0)) - 2048)
            << "draw " << draw;
    }
}

TEST(TwoFpgaTestSignals, OwnRandomSourceIsSeededOnceFromTheSharedOneAndDrawsUniformly)
{
    constexpr size_t kCount = 1 << 20;
    // Three draws of the shared source when made, none while running.
    SeedLegacyRandom(17);
    for (int i = 0; i < 3; ++i)
        LegacyRand();
    const int32_t fourth = LegacyRand();
    SeedLegacyRandom(17);
    const std::vector<int16_t> first =
        ByStream(1'000'000, 1'000'000, 5, kCount, 0, TestSignalStream::RandomSource::Own);
    EXPECT_EQ(LegacyRand(), fourth);

    // The same seeding gives the same codes; the next stream from the shared source others.
    SeedLegacyRandom(17);
    EXPECT_EQ(ByStream(1'000'000, 1'000'000, 13, kCount, 0, TestSignalStream::RandomSource::Own), first);
    const std::vector<int16_t> second =
        ByStream(1'000'000, 1'000'000, 5, kCount, 0, TestSignalStream::RandomSource::Own);
    EXPECT_NE(second, first);

    // Levels spread evenly over the codes, as the shared source's do: 64 bins of 64 codes,
    // each within 5 % (about 6 standard deviations) of its share.
    for (const std::vector<int16_t>* codes : {&first, &second})
    {
        std::vector<size_t> bins(64);
        for (const int16_t code : *codes)
            ++bins[static_cast<size_t>(code + 2048) / 64];
        for (size_t b = 0; b < bins.size(); ++b)
            EXPECT_NEAR(static_cast<double>(bins[b]), kCount / 64.0, kCount / 64.0 * 0.05) << "bin " << b;
    }
}

}  // namespace
}  // namespace Zelkor::Testing
