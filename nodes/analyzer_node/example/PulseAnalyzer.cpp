// A complete, minimal protocol-analyzer plug-in: one frame per high pulse on one channel,
// its width in samples in mData1. It shows every piece a plug-in has:
//
//   settings   a class derived from AnalyzerSettings with its setting interfaces, the
//              channel it uses, an export option and its save/load text;
//   results    a class derived from AnalyzerResults that turns frames into bubble text,
//              table rows and an export file;
//   analyzer   a class derived from Analyzer2 that walks the channel on the host's worker
//              thread and generates simulation data;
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
#include <memory>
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

class PulseResults : public AnalyzerResults
{
public:
    explicit PulseResults(Analyzer& analyzer) : mAnalyzer(analyzer) {}

    void GenerateBubbleText(std::uint64_t frameIndex, Channel&, DisplayBase displayBase) override
    {
        ClearResultStrings();
        const std::string width = WidthText(frameIndex, displayBase);
        AddResultString(width.c_str(), " samples");  // longest first
        AddResultString(width.c_str());
    }

    void GenerateFrameTabularText(std::uint64_t frameIndex, DisplayBase displayBase) override
    {
        ClearTabularText();
        AddTabularText("width ", WidthText(frameIndex, displayBase).c_str());
    }

    // One line per pulse: the start as a time from the trigger and the width.
    void GenerateExportFile(const char* file, DisplayBase displayBase, std::uint32_t) override
    {
        void* handle = AnalyzerHelpers::StartFile(file);
        const std::string header = "Time [s],Width [samples]\n";
        AnalyzerHelpers::AppendToFile(reinterpret_cast<const std::uint8_t*>(header.data()),
                                      static_cast<std::uint32_t>(header.size()), handle);
        const std::uint64_t count = GetNumFrames();
        for (std::uint64_t i = 0; i < count; ++i)
        {
            char time[64];
            AnalyzerHelpers::GetTimeString(static_cast<std::uint64_t>(GetFrame(i).mStartSample),
                                           mAnalyzer.GetTriggerSample(), mAnalyzer.GetSampleRate(), time, sizeof time);
            const std::string line = std::string(time) + "," + WidthText(i, displayBase) + "\n";
            AnalyzerHelpers::AppendToFile(reinterpret_cast<const std::uint8_t*>(line.data()),
                                          static_cast<std::uint32_t>(line.size()), handle);
            if (UpdateExportProgressAndCheckForCancel(i + 1, count))
                break;
        }
        AnalyzerHelpers::EndFile(handle);
    }

    void GeneratePacketTabularText(std::uint64_t, DisplayBase) override {}
    void GenerateTransactionTabularText(std::uint64_t, DisplayBase) override {}

private:
    std::string WidthText(std::uint64_t frameIndex, DisplayBase displayBase)
    {
        char text[128];
        AnalyzerHelpers::GetNumberString(GetFrame(frameIndex).mData1, displayBase, 32, text, sizeof text);
        return text;
    }

    Analyzer& mAnalyzer;
};

// --- analyzer ------------------------------------------------------------------------

class PulseAnalyzer : public Analyzer2
{
public:
    PulseAnalyzer() : mSettings(std::make_unique<PulseSettings>()) { SetAnalyzerSettings(mSettings.get()); }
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
        AnalyzerChannelData* input = GetAnalyzerChannelData(mSettings->mInput);
        if (input->GetBitState() == BitState::High)
            input->AdvanceToNextEdge();  // a pulse already under way at the start is not measured
        for (;;)
        {
            input->AdvanceToNextEdge();  // rising
            const std::uint64_t rise = input->GetSampleNumber();
            input->AdvanceToNextEdge();  // falling
            const std::uint64_t fall = input->GetSampleNumber();

            Frame frame;
            frame.mStartSample = static_cast<std::int64_t>(rise);
            frame.mEndSample = static_cast<std::int64_t>(fall) - 1;  // the last high sample
            frame.mData1 = fall - rise;
            mResults->AddFrame(frame);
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
