// JSON text read into a settings type that uses every built-in kind of the serialization
// (scalars of each width, optionals, vectors, arrays, maps, paths, durations, enumerations,
// tagged and untagged variants, nested objects): any text reads or throws
// std::runtime_error on one line (a failed read describes itself on one line that keeps its
// text), at any depth, and what was read writes and reads back to the same text.
#include "zelkor_base/Enum.h"
#include "zelkor_base/JsonText.h"
#include "zelkor_base/Serialization.h"
#include "zelkor_base/SerializationVariant.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace Zelkor::Fuzz {

ZELKOR_ENUM(Coupling, Dc, Ac, Ground)

namespace {

struct Analog
{
    static constexpr VariantTag kVariantTag{"AnalogChannel"};
    std::int32_t mChannel = 0;
    double mCenterVoltage = 0.5;
    static void Serialize(Analog& self, SerializeData& data)
    {
        SerializeByPointer(self.mChannel, "/channel", data);
        SerializeByPointer(self.mCenterVoltage, "/centerVoltage", data);
    }
};

struct Digital
{
    static constexpr VariantTag kVariantTag{"LogicAnalyzerChannel"};
    std::uint32_t mPort = 0;
    std::int8_t mChannel = 0;
    static void Serialize(Digital& self, SerializeData& data)
    {
        SerializeByPointer(self.mPort, "/port", data);
        SerializeByPointer(self.mChannel, "/channel", data);
    }
};

struct Settings
{
    std::vector<std::variant<Analog, Digital>> mChannels;
    std::variant<std::int64_t, std::string, bool> mTrigger = std::int64_t{0};
    std::optional<std::int64_t> mSampleRate;
    std::uint64_t mDurationNs = 0;
    float mThreshold = 0;
    std::uint16_t mPort = 0;
    std::string mOutputPath;
    std::filesystem::path mFolder;
    std::chrono::milliseconds mTimeout{0};
    std::array<std::int32_t, 3> mGains{};
    std::map<std::string, double> mScales;
    std::optional<Analog> mReference;
    Coupling mCoupling = Coupling::Dc;
    static void Serialize(Settings& self, SerializeData& data)
    {
        SerializeByPointer(self.mChannels, "/enabledChannels", data);
        SerializeByPointer(self.mTrigger, "/trigger", data);
        SerializeByPointer(self.mSampleRate, "/sampleRate", data);
        SerializeByPointer(self.mDurationNs, "/durationNs", data);
        SerializeByPointer(self.mThreshold, "/threshold", data);
        SerializeByPointer(self.mPort, "/port", data);
        SerializeByPointer(self.mOutputPath, "/outputPath", data);
        SerializeByPointer(self.mFolder, "/folder", data);
        SerializeByPointer(self.mTimeout, "/timeout", data);
        SerializeByPointer(self.mGains, "/gains", data);
        SerializeByPointer(self.mScales, "/scales", data);
        SerializeByPointer(self.mReference, "/reference", data);
        SerializeByPointer(self.mCoupling, "/coupling", data);
    }
};

}  // namespace
}  // namespace Zelkor::Fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Zelkor::Fuzz::Settings settings;
    try
    {
        Zelkor::ReadJsonText(settings, std::string_view(reinterpret_cast<const char*>(data), size));
    }
    catch (const Zelkor::SerializeError& error)
    {
        // The line a user reads: one line that keeps the framework's text.
        const std::string line = error.Describe();
        if (line.find('\n') != std::string::npos || line.find(error.what()) == std::string::npos)
            __builtin_trap();
        return 0;
    }
    catch (const std::runtime_error& error)
    {
        // Malformed text: one line too, at any depth.
        if (std::string_view(error.what()).find('\n') != std::string_view::npos)
            __builtin_trap();
        return 0;
    }
    // What was read writes, and reads back to the same text.
    const std::string text = Zelkor::ToJsonText(settings);
    Zelkor::Fuzz::Settings again;
    Zelkor::ReadJsonText(again, text);
    if (Zelkor::ToJsonText(again) != text)
        __builtin_trap();
    return 0;
}
