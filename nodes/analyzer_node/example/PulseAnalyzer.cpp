// A complete, minimal protocol-analyzer plug-in: one frame per high pulse on one channel,
// its width in samples in mData1. It shows every piece a plug-in has:
//
//   settings   a class derived from AnalyzerSettings with its setting interfaces, the
//              channel it uses, an export option and its save/load text;
//   results    a class derived from AnalyzerResults that turns frames into bubble text,
//              table rows and an export file, reading only the frames the host still
//              keeps;
//   analyzer   a class derived from Analyzer2 that walks the channel on the host's worker
//              thread, publishes each pulse as a frame, a key/value frame and a marker
//              at either edge, and generates simulation data;
//   entry      the three C functions a host looks up in the module.
//
// Build it against the installed package with the CMakeLists.txt beside this file.

#include <Analyzer/Analyzer.h>
#include <Analyzer/AnalyzerChannelData.h>
#include <Analyzer/AnalyzerExport.h>
#include <Analyzer/AnalyzerHelpers.h>
#include <Analyzer/AnalyzerResults.h>
#include <Analyzer/AnalyzerSettingInterface.h>
#include <Analyzer/AnalyzerSettings.h>
#include <Analyzer/SimpleArchive.h>
#include <Analyzer/SimulationChannelDescriptor.h>

#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace {

constexpr const char* kName = "Pulse width (example)";
constexpr const char* kArchiveTag = "PulseExampleAnalyzer";

// --- settings ------------------------------------------------------------------------

class PulseSettings : public AnalyzerSettings
{
public:
    PulseSettings() : mInputInterface(std::make_unique<AnalyzerSettingInterfaceChannel>())
    {
        mInputInterface->SetTitleAndTooltip("Input", "The channel whose high pulses are measured");
        mInputInterface->SetChannel(mInput);
        AddInterface(mInputInterface.get());
        AddExportOption(0, "Export as CSV file");
        AddExportExtension(0, "CSV file", "csv");
        AddChannel(mInput, "Input", false);
    }

    // The host has written the user's choice into the interface: take it over.
    bool SetSettingsFromInterfaces() override
    {
        mInput = mInputInterface->GetChannel();
        ClearChannels();
        AddChannel(mInput, "Input", true);
        return true;
    }

    // A text that is not ours leaves the settings as they are.
    void LoadSettings(const char* settings) override
    {
        SimpleArchive archive;
        try
        {
            archive.SetString(settings);
        }
        catch (const std::exception&)
        {
            return;
        }
        const char* tag = nullptr;
        Channel input;
        if (!(archive >> &tag) || std::string_view(tag) != kArchiveTag || !(archive >> input))
            return;
        mInput = input;
        mInputInterface->SetChannel(mInput);
        ClearChannels();
        AddChannel(mInput, "Input", true);
    }

    const char* SaveSettings() override
    {
        SimpleArchive archive;
        archive << kArchiveTag;
        archive << mInput;
        return SetReturnString(archive.GetString());
    }

    Channel mInput;

private:
    std::unique_ptr<AnalyzerSettingInterfaceChannel> mInputInterface;
};

// --- results -------------------------------------------------------------------------

// An export file, closed however the export ends (an exception included).
class ExportFile
{
public:
    explicit ExportFile(const char* path) : mHandle(AnalyzerHelpers::StartFile(path)) {}
    ~ExportFile() { AnalyzerHelpers::EndFile(mHandle); }
    ExportFile(const ExportFile&) = delete;
    ExportFile& operator=(const ExportFile&) = delete;

    void Write(const std::string& text)
    {
        AnalyzerHelpers::AppendToFile(reinterpret_cast<const std::uint8_t*>(text.data()),
                                      static_cast<std::uint32_t>(text.size()), mHandle);
    }

private:
    void* mHandle;
};

class PulseResults : public AnalyzerResults
{
public:
    explicit PulseResults(Analyzer& analyzer) : mAnalyzer(analyzer) {}

    void GenerateBubbleText(std::uint64_t frameIndex, Channel&, DisplayBase displayBase) override
    {
        ClearResultStrings();
        const std::string width = NumberText(GetFrame(frameIndex).mData1, displayBase);
        AddResultString(width.c_str(), " samples");  // longest first
        AddResultString(width.c_str());
    }

    void GenerateFrameTabularText(std::uint64_t frameIndex, DisplayBase displayBase) override
    {
        ClearTabularText();
        AddTabularText("width ", NumberText(GetFrame(frameIndex).mData1, displayBase).c_str());
    }

    // One line per pulse the host still keeps: the start as a time from the trigger and
    // the width. During a long capture the host discards the oldest frames, before and
    // while this runs; GetNumFrames still counts them, so the walk starts at the oldest
    // frame kept and goes on from there when one goes meanwhile.
    void GenerateExportFile(const char* file, DisplayBase displayBase, std::uint32_t) override
    {
        ExportFile out(file);
        out.Write("Time [s],Width [samples]\n");
        const std::uint64_t end = GetNumFrames();
        std::uint64_t index = 0;
        if (!OldestKeptFrame(&index))
            return;
        for (Frame frame; KeptFrame(&index, end, &frame); ++index)
        {
            char time[64];
            AnalyzerHelpers::GetTimeString(static_cast<std::uint64_t>(frame.mStartSample), mAnalyzer.GetTriggerSample(),
                                           mAnalyzer.GetSampleRate(), time, sizeof time);
            out.Write(std::string(time) + "," + NumberText(frame.mData1, displayBase) + "\n");
            if (UpdateExportProgressAndCheckForCancel(index + 1, end))
                break;
        }
    }

    void GeneratePacketTabularText(std::uint64_t, DisplayBase) override {}
    void GenerateTransactionTabularText(std::uint64_t, DisplayBase) override {}

private:
    static std::string NumberText(std::uint64_t value, DisplayBase displayBase)
    {
        char text[128];
        AnalyzerHelpers::GetNumberString(value, displayBase, 32, text, sizeof text);
        return text;
    }

    // The oldest frame the host still keeps: the first starting at or after the lowest
    // sample. False when it keeps none.
    bool OldestKeptFrame(std::uint64_t* index)
    {
        return GetFrameAfterSample(std::numeric_limits<std::int64_t>::min(), index);
    }

    // The frame at *index or, when the host has discarded it since, the oldest one kept
    // after it (*index moves there). False when none is left before end.
    bool KeptFrame(std::uint64_t* index, std::uint64_t end, Frame* frame)
    {
        while (*index < end)
        {
            try
            {
                *frame = GetFrame(*index);
                return true;
            }
            catch (const std::out_of_range&)
            {
                std::uint64_t oldest = 0;
                if (!OldestKeptFrame(&oldest) || oldest <= *index)
                    return false;
                *index = oldest;
            }
        }
        return false;
    }

    Analyzer& mAnalyzer;
};

// --- analyzer ------------------------------------------------------------------------

class PulseAnalyzer : public Analyzer2
{
public:
    PulseAnalyzer() : mSettings(std::make_unique<PulseSettings>())
    {
        SetAnalyzerSettings(mSettings.get());
        UseFrameV2();  // publishes key/value frames beside the frames
    }
    // The host has stopped the worker before it destroys the plug-in.
    ~PulseAnalyzer() override = default;

    void SetupResults() override
    {
        mResults = std::make_unique<PulseResults>(*this);
        SetAnalyzerResults(mResults.get());
        mResults->AddChannelBubblesWillAppearOn(mSettings->mInput);
    }

    // Runs until the host ends it: at the end of the data the host either waits for more
    // inside AdvanceToNextEdge or ends the run by throwing from there, as a stop does.
    void WorkerThread() override
    {
        Channel& channel = mSettings->mInput;
        AnalyzerChannelData* input = GetAnalyzerChannelData(channel);
        if (input->GetBitState() == BitState::High)
            input->AdvanceToNextEdge();  // a pulse already under way at the start is not measured
        for (;;)
        {
            input->AdvanceToNextEdge();  // rising
            const std::uint64_t rise = input->GetSampleNumber();
            input->AdvanceToNextEdge();  // falling
            const std::uint64_t fall = input->GetSampleNumber();

            // Markers and frames each in sample order, as the host's searches assume.
            mResults->AddMarker(rise, AnalyzerResults::MarkerType::UpArrow, channel);
            mResults->AddMarker(fall, AnalyzerResults::MarkerType::DownArrow, channel);
            Frame frame;
            frame.mStartSample = static_cast<std::int64_t>(rise);
            frame.mEndSample = static_cast<std::int64_t>(fall) - 1;  // the last high sample
            frame.mData1 = fall - rise;
            mResults->AddFrame(frame);
            // The same pulse as a key/value frame, whose entries a host shows by name.
            FrameV2 pulse;
            pulse.AddInteger("width", static_cast<std::int64_t>(fall - rise));
            mResults->AddFrameV2(pulse, "pulse", rise, fall - 1);
            // A pulse spans at least two edges: a commit per frame costs little beside it
            // (see AnalyzerResults::CommitResults).
            mResults->CommitResults();
            ReportProgress(fall);
            CheckIfThreadShouldExit();
        }
    }

    // Pulses 1, 2, 3, ... samples wide (counted at the simulation rate), 10 low samples apart.
    std::uint32_t GenerateSimulationData(std::uint64_t newestSampleRequested, std::uint32_t sampleRate,
                                         SimulationChannelDescriptor** simulationChannels) override
    {
        const std::uint64_t target =
            AnalyzerHelpers::AdjustSimulationTargetSample(newestSampleRequested, sampleRate, GetSimulationSampleRate());
        if (!mSimulation)
        {
            mSimulation = std::make_unique<SimulationChannelDescriptorGroup>();
            mSimulation->Add(mSettings->mInput, GetSimulationSampleRate(), BitState::Low);
        }
        SimulationChannelDescriptor& line = mSimulation->GetArray()[0];
        while (line.GetCurrentSampleNumber() < target)
        {
            line.Advance(10);
            line.Transition();  // high
            line.Advance(mNextWidth++);
            line.Transition();  // low
        }
        *simulationChannels = mSimulation->GetArray();
        return mSimulation->GetCount();
    }

    std::uint32_t GetMinimumSampleRateHz() override { return 1; }
    const char* GetAnalyzerName() const override { return kName; }
    bool NeedsRerun() override { return false; }

private:
    std::unique_ptr<PulseSettings> mSettings;
    std::unique_ptr<PulseResults> mResults;
    std::unique_ptr<SimulationChannelDescriptorGroup> mSimulation;
    std::uint32_t mNextWidth = 1;
};

}  // namespace

// --- entry points: found by the host with dlsym ---------------------------------------
// The host creates the plug-in with CreateAnalyzer and hands it back to DestroyAnalyzer
// of the same module (never deletes it itself); GetAnalyzerName lets it list the module
// without creating an object.
extern "C" ANALYZER_EXPORT const char* GetAnalyzerName() { return kName; }
extern "C" ANALYZER_EXPORT Analyzer* CreateAnalyzer() { return std::make_unique<PulseAnalyzer>().release(); }
extern "C" ANALYZER_EXPORT void DestroyAnalyzer(Analyzer* analyzer) { std::unique_ptr<Analyzer> owned(analyzer); }
