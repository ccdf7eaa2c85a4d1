#pragma once
// RecordDataOptions built a member at a time, for the tests and benchmarks that record:
//
//     RecordingOptions({analog0, cable01}, TriggeredSettings(3, 1.0)).Ratio(8).Threshold(1.2)

#include "kez/recorder/RecordDataOptions.h"

#include <cstdint>
#include <filesystem>
#include <vector>

namespace Zelkor::Testing {

// Converts to RecordDataOptions where they are taken. Without `out`, no outputPath.
class RecordingOptions
{
public:
    RecordingOptions(std::vector<EnabledChannel> channels, CaptureSettings capture, std::filesystem::path out = {});

    // analogSettings.downsampleRatio; NoAnalogSettings leaves the member out.
    RecordingOptions& Ratio(int32_t downsampleRatio);
    RecordingOptions& NoAnalogSettings();
    // logicAnalyzerSettings.threshold in volts.
    RecordingOptions& Threshold(double volts);
    // derivedDigitalSettings {}.
    RecordingOptions& Derived();
    RecordingOptions& Export(ExportType type);
    RecordingOptions& Format(ExportAnalogFormat format);
    RecordingOptions& Output(std::filesystem::path path);

    const RecordDataOptions& Get() const { return mOptions; }
    operator const RecordDataOptions&() const { return mOptions; }

private:
    RecordDataOptions mOptions;
};

}  // namespace Zelkor::Testing
