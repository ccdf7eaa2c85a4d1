// Cost of writing and reading a typical settings object (a dozen members, a vector of
// tagged variants) through the two-way serialization, text included.
#include "zelkor_base/JsonText.h"
#include "zelkor_base/Serialization.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace Zelkor::Testing {
namespace {

// Both alternatives write a "/channel" member, so member names alone would not tell them apart;
// kVariantTag gives each one a distinct name.
struct Analog
{
    static constexpr VariantTag kVariantTag{"AnalogChannel"};
    int32_t mChannel = 0;
    double mCenterVoltage = 0.5;
    double mVoltageRange = 10;
    // One member list serves both directions, so self is a mutable reference that a read can store
    // into. A member left out of the list is neither written nor read.
    static void Serialize(Analog& self, SerializeData& data)
    {
        SerializeByPointer(self.mChannel, "/channel", data);
        SerializeByPointer(self.mCenterVoltage, "/centerVoltage", data);
        SerializeByPointer(self.mVoltageRange, "/voltageRange", data);
    }
};

struct Digital
{
    static constexpr VariantTag kVariantTag{"LogicAnalyzerChannel"};
    int32_t mPort = 0;
    int32_t mChannel = 0;
    static void Serialize(Digital& self, SerializeData& data)
    {
        SerializeByPointer(self.mPort, "/port", data);
        SerializeByPointer(self.mChannel, "/channel", data);
    }
};

struct Settings
{
    // Empty until MakeSettings fills it; the other members already carry usable defaults.
    std::vector<std::variant<Analog, Digital>> mChannels;
    std::optional<int64_t> mSampleRate = 500'000'000;
    std::string mOutputPath = "/tmp/capture";
    uint64_t mDurationNs = 1'000'000'000;
    bool mTrimmed = true;
    static void Serialize(Settings& self, SerializeData& data)
    {
        SerializeByPointer(self.mChannels, "/enabledChannels", data);
        SerializeByPointer(self.mSampleRate, "/sampleRate", data);
        SerializeByPointer(self.mOutputPath, "/outputPath", data);
        SerializeByPointer(self.mDurationNs, "/durationNs", data);
        SerializeByPointer(self.mTrimmed, "/trimmed", data);
    }
};

Settings MakeSettings()
{
    Settings settings;
    for (int32_t i = 0; i < 4; ++i)
        settings.mChannels.emplace_back(Analog{i, 0.5, 10});
    // i / 4 is the port and i % 4 the channel, so i = 6 gives port 1, channel 2. With the four
    // analog entries that makes 12 channels.
    for (int32_t i = 0; i < 8; ++i)
        settings.mChannels.emplace_back(Digital{i / 4, i % 4});
    return settings;
}

void WriteSettingsText(benchmark::State& state)
{
    // Built before the loop, so the timing covers writing only.
    const Settings settings = MakeSettings();
    for (auto _ : state)
    {
        std::string text = Zelkor::ToJsonText(settings);
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(WriteSettingsText);

void ReadSettingsText(benchmark::State& state)
{
    // The input comes from the writer itself, so it keeps matching Settings when members change.
    const std::string text = Zelkor::ToJsonText(MakeSettings());
    // Reused across iterations: only the first pass reads into an empty channel list, later ones
    // into the list left by the pass before.
    Settings settings;
    for (auto _ : state)
    {
        Zelkor::ReadJsonText(settings, text);
        benchmark::DoNotOptimize(settings);
    }
}
BENCHMARK(ReadSettingsText);

}  // namespace
}  // namespace Zelkor::Testing
