#include "kez/recorder/RecordDataValidation.h"

#include "kez/cli/MadeFolders.h"
#include "kez/cli/WritableFile.h"
#include "kez/recorder/RecordingFiles.h"
#include "kez_device/component/KezFpgaTypes.h"
#include "kez_device/instruments/OscilloscopePreprocessing.h"
#include "kez_device/models/FpgaMapping.h"
#include "kez_device/models/KezConstants.h"
#include "zelkor_base/MessageText.h"

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <filesystem>
#include <limits>
#include <optional>
#include <system_error>

namespace Zelkor {

namespace {

// The recorder never runs the oscilloscope in Continuous mode, so a waveform must fit the
// FPGA's buffer.
constexpr int64_t kMaxTotalSamples = KezConstants::MaxTriggerBufferSamples_Xilinx;
constexpr int64_t kMinTotalSamples = KezConstants::MinTriggerBufferSamples;
constexpr int64_t kMaxPulseWidthSamples = int64_t{std::numeric_limits<uint32_t>::max()} - 1;
// What a triggered recording's required waveforms may hold per channel, as the longest
// timed capture of the oscilloscope does.
constexpr int64_t kMaxRecordedSamples = kMaxTotalSamples;
// A timed capture that the FPGA's buffer does not bound (no oscilloscope waveform) is held in
// memory as it comes: an hour bounds it.
constexpr double kMaxUnboundedDurationSec = 3600.0;
// The longest name of a file the recording writes, with its separator: "/digital_23.bin".
constexpr size_t kLongestFileName = 15;
constexpr size_t kMaxOutputPathBytes = PATH_MAX - 1 - kLongestFileName;
// The oscilloscope's grid: 1, 2, 4, 6, then multiples of 8 up to this.
constexpr int64_t kMaxDownsampleRatio = 1'300'000;

// A path as an error echoes it: shortened, and on one line whatever it holds (a line break in
// a folder's name would otherwise split the error in two).
std::string PathText(const std::filesystem::path& path) { return OneLineForMessage(ShortenForMessage(path.native())); }

bool OnRatioGrid(int32_t ratio)
{
    return ratio >= 1 && ratio <= kMaxDownsampleRatio &&
           DownsampleRatioFloor(DownsampleMode::Drop, static_cast<uint32_t>(ratio)) == static_cast<uint32_t>(ratio);
}

class Judge
{
public:
    // Without constants only the checks that need no instrument are made.
    Judge(const RecordDataOptions& options, const KezDeviceConstants* constants)
        : mOptions(options), mConstants(constants)
    {
    }

    std::vector<std::string> Run()
    {
        for (size_t i = 0; i < mOptions.mEnabledChannels.size(); ++i)
            std::visit([&](const auto& channel) { Channel(i, channel); }, mOptions.mEnabledChannels[i]);
        // Either would wait out the whole time limit and end with nothing recorded.
        if (mOptions.mEnabledChannels.empty())
            Add("enabledChannels is empty: a recording needs at least one channel");
        if (mFirstAnalogChannel && !mOptions.mAnalogSettings)
            Add("analogSettings is missing, which enabledChannels[{}] needs: without its downsampleRatio the "
                "oscilloscope keeps its trigger off and records no waveform",
                *mFirstAnalogChannel);
        if (mOptions.mAnalogSettings && mOptions.mAnalogSettings->mDownsampleRatio < 1)
            Add("analogSettings.downsampleRatio must be at least 1, not {}",
                mOptions.mAnalogSettings->mDownsampleRatio);
        else if (mOptions.mAnalogSettings && !OnRatioGrid(mOptions.mAnalogSettings->mDownsampleRatio))
            Add("analogSettings.downsampleRatio {} is not one the oscilloscope takes (1, 2, 4, 6 or a multiple of 8 "
                "up to {})",
                mOptions.mAnalogSettings->mDownsampleRatio, kMaxDownsampleRatio);
        std::visit([&](const auto& capture) { Capture(capture); }, mOptions.mCaptureSettings);
        OutputPath();
        return std::move(mErrors);
    }

private:
    template <class... Args>
    void Add(fmt::format_string<Args...> format, Args&&... args)
    {
        mErrors.push_back(fmt::format(format, std::forward<Args>(args)...));
    }

    bool AnalogChannelInRange(int32_t channel) const
    {
        return !mConstants || (channel >= 0 && channel < mConstants->mAnalogChannelCount);
    }

    void AnalogChannelNumber(size_t i, int32_t channel)
    {
        if (!AnalogChannelInRange(channel))
            Add("enabledChannels[{}]: analog channel {} is out of range (0 to {})", i, channel,
                mConstants->mAnalogChannelCount - 1);
    }

    void PulseWidth(size_t i, const std::optional<int64_t>& samples)
    {
        if (samples && *samples < 0)
            Add("enabledChannels[{}]: minimumPulseWidthSamples {} must not be negative", i, *samples);
    }

    void Channel(size_t i, const LogicAnalyzerChannel& channel)
    {
        if (channel.mPort < 0 || channel.mPort >= static_cast<int32_t>(KezConstants::MaxSmartCablePortCount))
            Add("enabledChannels[{}]: logic analyzer port {} is out of range (0 to {})", i, channel.mPort,
                KezConstants::MaxSmartCablePortCount - 1);
        if (channel.mChannel < 0 || channel.mChannel > 3)
            Add("enabledChannels[{}]: logic analyzer channel {} is out of range (0 to 3)", i, channel.mChannel);
        PulseWidth(i, channel.mMinimumPulseWidthSamples);
        mHasCableChannel = true;
    }

    void Channel(size_t i, const DerivedDigitalChannel& channel)
    {
        AnalogChannelNumber(i, channel.mChannel);
        PulseWidth(i, channel.mMinimumPulseWidthSamples);
        if (!std::isfinite(channel.mThresholdLow) || !std::isfinite(channel.mThresholdHigh))
            Add("enabledChannels[{}]: thresholdLow {} and thresholdHigh {} must be finite numbers of volts", i,
                channel.mThresholdLow, channel.mThresholdHigh);
        else if (channel.mThresholdLow > channel.mThresholdHigh)
            Add("enabledChannels[{}]: thresholdLow {} must not be above thresholdHigh {}", i, channel.mThresholdLow,
                channel.mThresholdHigh);
        mHasScopeChannel = mHasDerivedChannel = true;
    }

    void Channel(size_t i, const AnalogChannel& channel)
    {
        AnalogChannelNumber(i, channel.mChannel);
        if (!(std::isfinite(channel.mVoltageRange) && channel.mVoltageRange > 0.0))
            Add("enabledChannels[{}]: voltageRange {} must be a positive number of volts", i, channel.mVoltageRange);
        // The centre as the input sees it, behind the probe's attenuation.
        const double attenuation = static_cast<double>(static_cast<int32_t>(channel.mProbeAttenuation));
        const double limit = kInputVoltageLimit * attenuation;
        if (!(std::isfinite(channel.mCenterVoltage) && std::abs(channel.mCenterVoltage) <= limit))
            Add("enabledChannels[{}]: centerVoltage {} is beyond the input's range (-{} to {} volts with this probe)",
                i, channel.mCenterVoltage, limit, limit);
        AnalogChannelSeen(i);
    }

    void Channel(size_t i, const RawAnalogChannel& channel)
    {
        AnalogChannelNumber(i, channel.mChannel);
        if (channel.mAfeConfigNumber < 0 || channel.mAfeConfigNumber >= KezConstants::TotalAfeConfigurations)
            Add("enabledChannels[{}]: afeConfigNumber {} is out of range (0 to {})", i, channel.mAfeConfigNumber,
                KezConstants::TotalAfeConfigurations - 1);
        AnalogChannelSeen(i);
    }

    void AnalogChannelSeen(size_t i)
    {
        mHasScopeChannel = mHasAnalogChannel = true;
        if (!mFirstAnalogChannel)
            mFirstAnalogChannel = i;
    }

    bool RatioUsable() const
    {
        return mOptions.mAnalogSettings && OnRatioGrid(mOptions.mAnalogSettings->mDownsampleRatio);
    }

    void PulseWidths(const TriggerType& type)
    {
        const auto* pulse = std::get_if<TriggerType_Pulse>(&type);
        if (pulse == nullptr)
            return;
        auto check = [&](int64_t width) {
            if (width < 0 || width > kMaxPulseWidthSamples)
                Add("captureSettings.triggerType: pulse width {} is out of range (0 to {})", width,
                    kMaxPulseWidthSamples);
        };
        std::visit(
            [&](const auto& condition) {
                using Condition = std::decay_t<decltype(condition)>;
                if constexpr (std::is_same_v<Condition, PulseTriggerCondition_Min>)
                    check(condition.mMinPulseWidthSamples);
                else if constexpr (std::is_same_v<Condition, PulseTriggerCondition_Max>)
                    check(condition.mMaxPulseWidthSamples);
                else if constexpr (std::is_same_v<Condition, PulseTriggerCondition_MinMax>)
                {
                    check(condition.mMinPulseWidthSamples);
                    check(condition.mMaxPulseWidthSamples);
                }
                else
                    check(condition.mMinHoldSamples);
            },
            pulse->mCondition);
    }

    void Capture(const TriggeredCaptureSettings& capture)
    {
        if (!mHasAnalogChannel)
            Add("A triggered capture needs at least one analog channel");
        if (capture.mMinWaveforms < 1)
            Add("captureSettings.minWaveforms must be at least 1, not {}", capture.mMinWaveforms);
        if (!(std::isfinite(capture.mTimeoutSec) && capture.mTimeoutSec >= 0.0))
            Add("captureSettings.timeoutSec must be a finite number of seconds, at least 0, not {}",
                capture.mTimeoutSec);
        if (!AnalogChannelInRange(capture.mTriggerAnalogChannel))
            Add("captureSettings.triggerAnalogChannel {} is out of range (0 to {})", capture.mTriggerAnalogChannel,
                mConstants->mAnalogChannelCount - 1);
        PulseWidths(capture.mTriggerType);
        // Without analogSettings (refused above) the trigger settings never reach the FPGA.
        if (!RatioUsable())
            return;

        // The oscilloscope's pre-trigger index is -pre, its post-trigger index post; the FPGA
        // takes their lengths in output samples.
        const int64_t pre = capture.mPreTriggerSamples;
        const int64_t post = capture.mPostTriggerSamples;
        const int64_t total = pre + post;
        if (total < kMinTotalSamples)
            Add("captureSettings.preTriggerSamples + postTriggerSamples ({}) must be at least {}", total,
                kMinTotalSamples);
        if (!(-pre < post))
            Add("captureSettings.postTriggerSamples ({}) must be greater than -preTriggerSamples ({})", post, -pre);
        if (total > kMaxTotalSamples)
            Add("captureSettings.preTriggerSamples + postTriggerSamples ({}) is beyond the {} samples the FPGA takes",
                total, kMaxTotalSamples);
        if (pre > kMaxTotalSamples)
            Add("captureSettings.preTriggerSamples ({}) is beyond the {} samples the FPGA keeps before a trigger", pre,
                kMaxTotalSamples);
        else if (total >= kMinTotalSamples && total <= kMaxTotalSamples)
            WaveformsFit(capture.mMinWaveforms, total);
    }

    // A recording holds its required waveforms in memory until they are all there: at most
    // as many samples per channel as one waveform of the FPGA.
    void WaveformsFit(int32_t minWaveforms, int64_t samplesPerWaveform)
    {
        if (minWaveforms >= 1 && samplesPerWaveform > 0 && minWaveforms > kMaxRecordedSamples / samplesPerWaveform)
            Add("captureSettings.minWaveforms ({}) x {} samples a waveform is beyond the {} samples a recording holds "
                "per channel",
                minWaveforms, samplesPerWaveform, kMaxRecordedSamples);
    }

    void Capture(const TimedCaptureSettings& capture)
    {
        if (!(std::isfinite(capture.mDurationSec) && capture.mDurationSec >= 0.0))
        {
            Add("captureSettings.durationSec must be a finite number of seconds, at least 0, not {}",
                capture.mDurationSec);
            return;
        }
        if (mConstants && !DurationHoldsASample(capture.mDurationSec))
            return;
        if (!mOptions.mAnalogSettings || !mHasScopeChannel)
        {
            // Nothing on the instrument ends such a recording but its duration.
            if (capture.mDurationSec > kMaxUnboundedDurationSec)
                Add("captureSettings.durationSec {} is beyond the {} seconds a recording without an oscilloscope "
                    "waveform may last",
                    capture.mDurationSec, kMaxUnboundedDurationSec);
            return;
        }
        if (!RatioUsable() || !mConstants)
            return;
        const int32_t ratio = mOptions.mAnalogSettings->mDownsampleRatio;
        // Computed as the recorder computes the post-trigger index, in double before any
        // conversion to an integer.
        const double samples = std::trunc(mConstants->mAdcSampleRateHz / ratio * capture.mDurationSec);
        if (samples < static_cast<double>(kMinTotalSamples))
            Add("captureSettings.durationSec {} gives {} {} at downsample ratio {}; the oscilloscope needs at "
                "least {}",
                capture.mDurationSec, samples, samples == 1.0 ? "sample" : "samples", ratio, kMinTotalSamples);
        else if (samples > static_cast<double>(kMaxTotalSamples))
            Add("captureSettings.durationSec {} gives {} samples at downsample ratio {}, beyond the {} samples the "
                "FPGA takes",
                capture.mDurationSec, samples, ratio, kMaxTotalSamples);
    }

    // The trim keeps `durationSec` of every channel: less than one sample of one of them is
    // nothing to keep. (With analogSettings an analog channel needs more; checked after this.)
    bool DurationHoldsASample(double seconds)
    {
        const auto check = [&](bool present, double rate, const char* what) {
            const double samples = std::trunc(rate * seconds);
            if (!present || samples >= 1.0)
                return true;
            Add("captureSettings.durationSec {} gives {} samples of the {} at {} samples per second; a recording "
                "needs at least 1",
                seconds, samples, what, rate);
            return false;
        };
        return check(mHasCableChannel, mConstants->mSmartCableSampleRateHz, "smart-cable channels") &&
               check(mHasDerivedChannel, mConstants->mDerivedDigitalSampleRateHz, "derived-digital channels");
    }

    // A path the system cannot open would fail only at the export, after the recording, or
    // worse, be cut at a NUL byte and create a folder of another name.
    void OutputPath()
    {
        const std::string& path = mOptions.mOutputPath.native();
        if (const size_t nul = path.find('\0'); nul != std::string::npos)
            Add("outputPath holds a NUL character (at byte {}), which no path may hold", nul);
        else if (path.size() > kMaxOutputPathBytes)
            Add("outputPath is {} bytes long, beyond the {} bytes that leave room for the file names within the "
                "system's {} bytes of a path",
                path.size(), kMaxOutputPathBytes, PATH_MAX - 1);
        else if (OutputPathNames(path))
            OutputFolder();
    }

    // The export makes the folder and those above it where they are missing; something else in
    // the way, or a folder the system will not make, would fail it only after the whole
    // recording. What is missing is made here as the export would make it, and taken away again.
    void OutputFolder()
    {
        namespace fs = std::filesystem;
        const std::string& path = mOptions.mOutputPath.native();
        std::error_code error;
        // Where the whole path is a folder, so is every folder on the way to it.
        if (fs::is_directory(fs::status(mOptions.mOutputPath, error)) && !error)
        {
            OutputFilesWritable(mOptions.mOutputPath);
            return;
        }
        // Each folder from the top, cut from the path's text: a path object built for each
        // would cost the square of the depth in parsing.
        for (size_t end = 0; end < path.size();)
        {
            end = std::min(path.find('/', end + 1), path.size());
            const fs::path prefix = path.substr(0, end);
            const fs::file_status status = fs::status(prefix, error);
            if (status.type() == fs::file_type::not_found)
            {
                // What is missing from here on is made, but not through a link to nothing.
                if (fs::is_symlink(fs::symlink_status(prefix, error)))
                    OutputFolderRefused(prefix, "is a link that names nothing");
                else
                    OutputFolderMade();
                return;
            }
            // One the system cannot look at (a loop of links, a folder without the right to
            // search it) fails the export's look the same way.
            if (error)
            {
                OutputFolderRefused(prefix, fmt::format("cannot be looked at: {}", error.message()));
                return;
            }
            if (!fs::is_directory(status))
            {
                OutputFolderRefused(prefix, "exists and is not a folder");
                return;
            }
        }
        OutputFilesWritable(mOptions.mOutputPath);
    }

    // The folders the export would make, made for the look and removed again: a settings check
    // leaves nothing behind, whether or not the recording then runs.
    void OutputFolderMade()
    {
        const Cli::MadeFolders made(mOptions.mOutputPath);
        if (!made.Error())
        {
            OutputFilesWritable(made.FilesGoIn());
            return;
        }
        const std::string path = PathText(mOptions.mOutputPath);
        if (made.TooMany())
            Add("outputPath '{}' cannot be made: {}", path, Cli::TooManyFolders(made.Missing()));
        else if (made.Failed() == mOptions.mOutputPath)
            Add("outputPath '{}' cannot be made: {}", path, made.Error().message());
        else
            Add("outputPath '{}' cannot be made: making '{}' fails: {}", path, PathText(made.Failed()),
                made.Error().message());
    }

    // The export creates its files in the folder and replaces those that are there: a folder
    // that takes no new file (no right to write it, an immutable folder, a read-only mount, a
    // folder of /proc or /sys), a file in the way that cannot be replaced (a folder, an immutable
    // file, a link to a folder that is not there) or a named pipe that cannot take a binary file
    // (its counts are written at its start last) would fail it only after the whole recording.
    // Each file is judged as the result file is (WritableFile.h): a named pipe or a device is
    // never opened for the look, so a reader waiting at a pipe gets the whole export.
    // `folder` is where the files are judged: outputPath, or the folder made in its place for
    // the look (MadeFolders).
    void OutputFilesWritable(const std::filesystem::path& folder)
    {
        const std::string path = PathText(mOptions.mOutputPath);
        const Cli::FileWriting writing =
            mOptions.mExportType == ExportType::Binary ? Cli::FileWriting::GoesBack : Cli::FileWriting::Onward;
        for (const std::filesystem::path& file : RecordingFiles::ExportedFiles(mOptions))
        {
            const std::optional<Cli::FileRefusal> refusal =
                Cli::WhyNotWritable(folder == mOptions.mOutputPath ? file : folder / file.filename(), writing);
            if (!refusal)
                continue;
            if (refusal->mCreating)
                Add("outputPath '{}' cannot be written: creating a file in it fails: {}", path, refusal->mReason);
            else
                Add("outputPath '{}' cannot be written: '{}' cannot be replaced: {}", path, PathText(file),
                    refusal->mReason);
            return;
        }
    }

    void OutputFolderRefused(const std::filesystem::path& prefix, const std::string& why)
    {
        const std::string path = PathText(mOptions.mOutputPath);
        if (prefix == mOptions.mOutputPath)
            Add("outputPath '{}' {}", path, why);
        else
            Add("outputPath '{}' cannot be made: '{}' {}", path, PathText(prefix), why);
    }

    // A folder's name the system cannot hold fails only when the export makes the folder.
    bool OutputPathNames(const std::string& path)
    {
        for (size_t begin = 0; begin < path.size();)
        {
            const size_t end = std::min(path.find('/', begin), path.size());
            if (end - begin > NAME_MAX)
            {
                Add("outputPath holds a name of {} bytes (at byte {}), beyond the {} bytes the system allows a name",
                    end - begin, begin, NAME_MAX);
                return false;
            }
            begin = end + 1;
        }
        return true;
    }

    const RecordDataOptions& mOptions;
    const KezDeviceConstants* mConstants;
    std::vector<std::string> mErrors;
    bool mHasCableChannel = false;    // a smart-cable channel
    bool mHasDerivedChannel = false;  // a derived-digital channel
    bool mHasScopeChannel = false;    // a derived-digital or analog channel: the oscilloscope runs
    bool mHasAnalogChannel = false;   // an analog channel: waveforms are recorded
    std::optional<size_t> mFirstAnalogChannel;
};

}  // namespace

std::vector<std::string> ValidateRecordDataOptions(const RecordDataOptions& options)
{
    return Judge(options, nullptr).Run();
}

std::vector<std::string> ValidateRecordDataOptions(const RecordDataOptions& options,
                                                   const KezDeviceConstants& constants)
{
    return Judge(options, &constants).Run();
}

}  // namespace Zelkor
