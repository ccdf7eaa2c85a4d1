// Throughput of the recorder's intake and storage: digital messages of 4096 runs each,
// handed to the smart-cable callback of one port (four channels) while the processing
// thread stores them, measured from the first message to the last one stored. Reported as
// runs (transitions) per second and samples per second.

#include "kez/recorder/DataRecorderSession.h"

#include "digital/ByteArray.h"
#include "digital/Rle.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

namespace Zelkor::Testing {
namespace {

constexpr int kRunsPerMessage = 4096;

std::shared_ptr<Graph::DigitalData> MakeRuns(int64_t low, int64_t high, int64_t& samples)
{
    std::mt19937_64 random(7);
    std::vector<uint8_t> bytes(kRunsPerMessage * Digital::kMaxRunBytes);
    int64_t position = 0;
    samples = 0;
    for (int r = 0; r < kRunsPerMessage; ++r)
    {
        const int64_t run = low + static_cast<int64_t>(random() % static_cast<uint64_t>(high - low + 1));
        Digital::AppendRle(bytes.data(), position, run);
        samples += run;
    }
    return std::make_shared<Graph::DigitalData>(Digital::DigitalSequence(
        Digital::CopyToByteArray(bytes.data(), static_cast<uint64_t>(position)), Digital::BitState::Low));
}

void BM_SmartCableIntakeAndStorage(benchmark::State& state)
{
    const int messagesPerChannel = static_cast<int>(state.range(0));
    int64_t samplesPerMessage = 0;
    // Even run count: every message ends high, the next starts low, so runs never merge.
    const auto data = MakeRuns(20, 2000, samplesPerMessage);
    RecordDataOptions options;
    for (int32_t channel = 0; channel < 4; ++channel)
        options.mEnabledChannels.push_back(LogicAnalyzerChannel{0, channel, std::nullopt});
    // Never complete: every message is taken in.
    options.mCaptureSettings = TimedCaptureSettings{1e9};

    for (auto _ : state)
    {
        DataRecorderSession session(options);
        auto& port = session.PortRecorders().at(0);
        for (int32_t channel = 0; channel < 4; ++channel)
            port.mCollections.try_emplace(channel);
        session.ExpectPortConfiguration(0, 1);
        session.StartProcessing();
        for (int m = 0; m < messagesPerChannel; ++m)
        {
            auto batch = std::make_shared<Graph::VectorKezDigitalMessage>();
            for (int32_t channel = 0; channel < 4; ++channel)
            {
                KezDigitalMessage element;
                element.mId = 1;
                element.mChannel = channel;
                element.mIsStart = m == 0;
                element.mSamplingConfiguration = {1e9, Graph::GraphTime()};
                element.mData = data;
                batch->mMessages.push_back(element);
            }
            session.OnLogicAnalyzerData(port, batch);
        }
        session.FinishProcessing();
        benchmark::DoNotOptimize(port.mCollections.at(3).GetStoredBlockCount());
    }
    const int64_t messages = state.iterations() * messagesPerChannel * 4;
    state.counters["runs/s"] =
        benchmark::Counter(static_cast<double>(messages * kRunsPerMessage), benchmark::Counter::kIsRate);
    state.counters["samples/s"] =
        benchmark::Counter(static_cast<double>(messages * samplesPerMessage), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SmartCableIntakeAndStorage)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace Zelkor::Testing
