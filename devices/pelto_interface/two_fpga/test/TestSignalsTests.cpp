// The fast stream of a channel's test signal against the signal functions evaluated per
// sample, at every analog rate of the two-FPGA models.
#include "pelto_interface/DeviceSettings.h"
#include "pelto_interface/RateUtilities.h"
#include "pelto_interface/two_fpga/TestSignals.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace Zelkor::Testing {
namespace {

// Codes of signal `index` at samples 0 .. count-1 through the simulators, as the device
// made them before.
std::vector<int16_t> ByFunction(uint32_t w, uint32_t rate, size_t index, size_t count)
{
    const std::vector<SignalFunction> signals = TestSignals(w);
    AnalogSimulator simulator(signals[index % signals.size()], 0.0, -10.0, 10.0);
    AnalogSimulationGenerator generator(rate, 12);
    generator.Add(&simulator);
    std::vector<int16_t> codes(count);
    for (size_t s = 0; s < count; ++s)
        codes[s] = generator.ValueAtSample(s);
    return codes;
}

std::vector<int16_t> ByStream(uint32_t w, uint32_t rate, size_t index, size_t count)
{
    TestSignalStream stream(w, rate, index);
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

}  // namespace
}  // namespace Zelkor::Testing
