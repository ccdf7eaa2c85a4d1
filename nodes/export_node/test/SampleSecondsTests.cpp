/*
 * Compares SampleSeconds, built once for a sampling and a zero time, with the two-step path
 * through ToGraphTime and SecondsFromZero. Each of the 9 rates is combined with 36 pairs of start
 * and zero, and each combination is tried on 215 samples. The results have to agree bit for bit,
 * not just within a tolerance.
 */
#include "export_node/ExportWriter.h"
#include "export_node/SampleSeconds.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace Zelkor::Testing {

using namespace Graph;

namespace {

// The writers' loops must write exactly the doubles the time conversion gives.
TEST(SampleSeconds, SameBitsAsTheTimeConversion)
{
    const double rates[] = {1e8, 12.5e6, 3.0, 7.0, 44100.0, 1.0 / 3.0, 0.3, 2.6e9, 1e-3};
    const GraphTime times[] = {
        GraphTime{},
        GraphTime(1765700000123, 0.123456789),
        GraphTime(1765700000123, -0.999999999),
        GraphTime(-5, -0.25),
        GraphTime(0, 1e-13),
        GraphTime(std::numeric_limits<int64_t>::max() - 10, 0.5),
    };
    // 2^53 + 1 has no exact double, and the last values are the limits of int64_t.
    std::vector<int64_t> samples = {0,
                                    1,
                                    -1,
                                    2,
                                    3,
                                    10,
                                    999'999,
                                    1'000'000,
                                    110'000'000,
                                    int64_t{1} << 31,
                                    int64_t{1} << 40,
                                    (int64_t{1} << 53) + 1,
                                    std::numeric_limits<int64_t>::max() / 3,
                                    std::numeric_limits<int64_t>::max(),
                                    std::numeric_limits<int64_t>::min()};
    // Shifting by 0 to 62 bits spreads the samples over all magnitudes; unshifted values can
    // become negative in the cast.
    std::mt19937_64 random(31);
    for (int i = 0; i < 200; ++i)
        samples.push_back(static_cast<int64_t>(random() >> (random() % 63)));
    for (double rate : rates)
        for (const GraphTime& start : times)
            for (const GraphTime& zero : times)
            {
                const SamplingConfiguration sampling{rate, start};
                ExportContext context;
                context.mZeroTime = zero;
                const SampleSeconds seconds(sampling, zero);
                for (int64_t sample : samples)
                {
                    const double expected = context.SecondsFromZero(ToGraphTime(sample, sampling));
                    // Comparing bits also tells 0.0 from -0.0, which compare equal as doubles.
                    ASSERT_EQ(std::bit_cast<uint64_t>(seconds(sample)), std::bit_cast<uint64_t>(expected))
                        << "sample " << sample << " rate " << rate << " start " << start << " zero " << zero;
                }
            }
}

}  // namespace

}  // namespace Zelkor::Testing
