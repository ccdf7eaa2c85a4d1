#include "signal_generator/FastSimulatedClock.h"

#include "digital/Rle.h"
#include "graph_time/GraphInterval.h"

#include <vector>

namespace Zelkor {

namespace {

// Floor division and its non-negative remainder, so that blocks starting before the
// origin still change level at multiples of the half period.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0); }

}  // namespace

std::shared_ptr<Graph::DigitalData> FastSimulatedClockBlock(int64_t firstSample, int64_t count, double sampleRate)
{
    if (count <= 0)
        return std::make_shared<Graph::DigitalData>();

    constexpr int64_t half = kFastSimulatedClockHalfPeriodSamples;
    const int64_t quotient = FloorDiv(firstSample, half);
    const int64_t remainder = firstSample - quotient * half;  // 0 .. half - 1
    const auto firstLevel = (quotient % 2 != 0) ? Digital::BitState::High : Digital::BitState::Low;
    const int64_t first = half - remainder;  // 1 .. half

    // A run of at most 1024 samples takes at most two bytes.
    const int64_t fullRuns = count > first ? (count - first) / half : 0;
    auto bytes = std::make_shared<std::vector<uint8_t>>(static_cast<size_t>(2 * fullRuns + 4));
    int64_t position = 0;
    if (count <= first)
    {
        Digital::AppendRle(bytes->data(), position, count);
    }
    else
    {
        Digital::AppendRle(bytes->data(), position, first);
        for (int64_t i = 0; i < fullRuns; ++i)
            Digital::AppendRle(bytes->data(), position, half);
        const int64_t rest = (count - first) % half;
        if (rest != 0)
            Digital::AppendRle(bytes->data(), position, rest);
    }

    // The vector lives as long as the ByteArray's release function holds it.
    const uint8_t* data = bytes->data();
    Digital::ByteArray runs(data, static_cast<uint64_t>(position),
                            [keep = std::move(bytes)](const uint8_t*, uint64_t) {});
    Digital::DigitalSequence sequence(std::move(runs), firstLevel, Digital::Ratio(static_cast<int64_t>(sampleRate), 1));
    return std::make_shared<Graph::DigitalData>(std::move(sequence));
}

std::shared_ptr<Graph::DigitalData> FastSimulatedClock(const Graph::GraphTime& origin, const Graph::GraphTime& end,
                                                       const Graph::SamplingConfiguration& sampling, int64_t count)
{
    const Graph::SampleInterval span = Graph::GraphInterval{origin, end}.ToSampleInterval(sampling);
    const int64_t firstSample = span.mEnd - span.mBegin - count;
    return FastSimulatedClockBlock(firstSample, count, sampling.mSampleRate);
}

}  // namespace Zelkor
