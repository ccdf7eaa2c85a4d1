#pragma once
// Small helpers shared by the oscilloscope's configuration, data and waveform-request files.

#include "kez_device/models/OscilloscopeConfigurationState.h"

#include "graph_time/GraphTime.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>

namespace Zelkor::KezOscilloscopeDetail {

inline bool AnyAnalogEnabled(const OscilloscopeConfiguration& configuration)
{
    return std::any_of(configuration.mChannelConfigurations.begin(), configuration.mChannelConfigurations.end(),
                       [](const auto& c) { return c.mAnalogSettings.mEnabled; });
}

inline std::array<bool, 4> AnalogEnables(const OscilloscopeConfiguration& configuration)
{
    std::array<bool, 4> result{};
    for (size_t i = 0; i < 4; ++i)
        result[i] = configuration.mChannelConfigurations[i].mAnalogSettings.mEnabled;
    return result;
}

// How far `time` lies ahead of the wall clock now, in milliseconds (negative: behind).
inline int64_t WallClockOffsetMs(const Graph::GraphTime& time)
{
    const auto difference = time.ToSystemTime() - std::chrono::system_clock::now();
    return std::chrono::duration_cast<std::chrono::microseconds>(difference).count() / 1000;
}

}  // namespace Zelkor::KezOscilloscopeDetail
