/*
 * Fills a single RecordDataOptions through chained calls: the constructor moves in what a
 * recording needs, and each setter overwrites its own part of mOptions and returns the same
 * object, so a chain edits one instance in place. When two calls touch the same member, the later
 * one wins.
 */
#include "kez/recorder/testing/RecordingOptions.h"

#include <utility>

namespace Zelkor::Testing {

RecordingOptions::RecordingOptions(std::vector<EnabledChannel> channels, CaptureSettings capture,
                                   std::filesystem::path out)
{
    mOptions.mEnabledChannels = std::move(channels);
    mOptions.mCaptureSettings = std::move(capture);
    mOptions.mOutputPath = std::move(out);
}

RecordingOptions& RecordingOptions::Ratio(int32_t downsampleRatio)
{
    // Replaces the whole member, so Ratio after NoAnalogSettings brings the settings back, and the
    // reverse order leaves them out.
    mOptions.mAnalogSettings = AnalogSettings{downsampleRatio};
    return *this;
}

RecordingOptions& RecordingOptions::NoAnalogSettings()
{
    mOptions.mAnalogSettings.reset();
    return *this;
}

RecordingOptions& RecordingOptions::Threshold(double volts)
{
    mOptions.mLogicAnalyzerSettings = LogicAnalyzerSettings{volts};
    return *this;
}

RecordingOptions& RecordingOptions::Derived()
{
    mOptions.mDerivedDigitalSettings = DerivedDigitalSettings{};
    return *this;
}

RecordingOptions& RecordingOptions::Export(ExportType type)
{
    mOptions.mExportType = type;
    return *this;
}

RecordingOptions& RecordingOptions::Format(ExportAnalogFormat format)
{
    mOptions.mExportAnalogFormat = format;
    return *this;
}

RecordingOptions& RecordingOptions::Output(std::filesystem::path path)
{
    // Takes the place of the constructor's `out`.
    mOptions.mOutputPath = std::move(path);
    return *this;
}

}  // namespace Zelkor::Testing
