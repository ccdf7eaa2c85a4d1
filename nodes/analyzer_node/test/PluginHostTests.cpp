// A small host: loads the test UART plug-in with dlopen, feeds it a signal made with the
// simulation descriptors through the device collection, and reads its results back.

#include "Analyzer/Analyzer.h"
#include "Analyzer/AnalyzerResults.h"
#include "Analyzer/AnalyzerResultsData.h"
#include "Analyzer/AnalyzerResultsHost.h"
#include "Analyzer/AnalyzerSettingInterface.h"
#include "Analyzer/AnalyzerSettings.h"
#include "Analyzer/DeviceCollection.h"
#include "Analyzer/SimulationChannelDescriptor.h"
#include "analyzer_node/testing/SimulatedChannelData.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace Zelkor::Testing {
namespace {

constexpr std::uint32_t kSampleRate = 1'000'000;
// 1,000,000 samples per second divided by 100,000 bits per second gives the 10 samples that
// AppendUartBytes uses for each bit. Changing either rate means changing the waveform and the
// sample numbers expected below.
constexpr std::uint32_t kBitRate = 100'000;  // 10 samples per bit

// The plug-in library, open for the life of the object.
class PluginLibrary
{
public:
    // RTLD_NOW resolves the plug-in's symbols while loading, so an unresolved function shows up
    // here and not in the middle of a run. RTLD_LOCAL keeps its symbols from serving libraries
    // loaded later.
    explicit PluginLibrary(const char* path) : mHandle(dlopen(path, RTLD_NOW | RTLD_LOCAL))
    {
        if (!mHandle)
            throw std::runtime_error(dlerror());
        // The entry points are looked up by their plain names, so a plug-in has to export them
        // without C++ name mangling. dlsym returns an untyped address, and the signatures given in
        // these casts are not checked by anything.
        mCreate = reinterpret_cast<Analyzer* (*)()>(dlsym(mHandle, "CreateAnalyzer"));
        mDestroy = reinterpret_cast<void (*)(Analyzer*)>(dlsym(mHandle, "DestroyAnalyzer"));
        mName = reinterpret_cast<const char* (*)()>(dlsym(mHandle, "GetAnalyzerName"));
        if (!mCreate || !mDestroy || !mName)
            throw std::runtime_error("plug-in entry points missing");
    }
    // The code of the analyzers lives in the library, so each Instance has to be destroyed before
    // this runs. The fixtures hold the library as a member, which outlives the local instances of
    // a test body.
    ~PluginLibrary() { dlclose(mHandle); }
    PluginLibrary(const PluginLibrary&) = delete;
    PluginLibrary& operator=(const PluginLibrary&) = delete;

    using Instance = std::unique_ptr<Analyzer, void (*)(Analyzer*)>;
    // The deleter is the plug-in's own DestroyAnalyzer, so an analyzer is released by the module
    // that created it.
    Instance Create() const { return Instance(mCreate(), mDestroy); }
    const char* Name() const { return mName(); }

private:
    void* mHandle;
    Analyzer* (*mCreate)() = nullptr;
    void (*mDestroy)(Analyzer*) = nullptr;
    const char* (*mName)() = nullptr;
};

// Keeps the latest values the collection reports. The results pointer is only borrowed and stays
// null until results are set. The fields have no lock, so tests read them after the worker has
// been joined.
class Host : public DeviceCollection::Callbacks
{
public:
    void OnSetResults(AnalyzerResults* results) override { mResults = results; }
    void OnReportProgress(std::uint64_t sample) override { mProgress = sample; }

    AnalyzerResults* mResults = nullptr;
    std::uint64_t mProgress = 0;
};

// 8N1 bytes at 10 samples per bit, idle high, 20 idle samples between bytes.
void AppendUartBytes(SimulationChannelDescriptor& line, const std::vector<std::uint8_t>& bytes)
{
    for (std::uint8_t byte : bytes)
    {
        // A byte takes 20 idle + 10 start + 80 data + 10 stop = 120 samples. On a fresh line the
        // start bit of byte n falls at 20 + 120 * n, which is where the sample numbers in the
        // tests come from.
        line.Advance(20);
        line.TransitionIfNeeded(BitState::Low);
        line.Advance(10);
        for (int bit = 0; bit < 8; ++bit)
        {
            // Bits go out lowest first. TransitionIfNeeded changes the line only when the level
            // differs, so a run of equal bits, as in 0x00, gives one long level without edges.
            line.TransitionIfNeeded(((byte >> bit) & 1) != 0 ? BitState::High : BitState::Low);
            line.Advance(10);
        }
        // The stop bit leaves the line high, which is also the idle level the next byte starts
        // from.
        line.TransitionIfNeeded(BitState::High);
        line.Advance(10);
    }
}

// The first setting interface of a kind.
template <typename Kind>
Kind* FindInterface(AnalyzerSettings& settings, AnalyzerInterfaceTypeId type)
{
    // The cast to Kind is unchecked, so the type passed in has to be the one that Kind reports.
    // When several interfaces share a type, the lowest index wins; when none has it, the result is
    // null.
    for (std::uint32_t i = 0; i < settings.GetSettingsInterfacesCount(); ++i)
        if (settings.GetSettingsInterface(i)->GetType() == type)
            return static_cast<Kind*>(settings.GetSettingsInterface(i));
    return nullptr;
}

// Chooses the input channel and bit rate through the interfaces, as a user would.
void Configure(Analyzer& analyzer, const Channel& input, std::int32_t bitRate)
{
    // The plug-in must offer both a channel and an integer interface, because the lookups are used
    // without a null check. A failing ASSERT leaves only this function, so the calling test goes
    // on after recording the failure.
    AnalyzerSettings& settings = *analyzer.GetAnalyzerSettings();
    FindInterface<AnalyzerSettingInterfaceChannel>(settings, AnalyzerInterfaceTypeId::Channel)->SetChannel(input);
    FindInterface<AnalyzerSettingInterfaceInteger>(settings, AnalyzerInterfaceTypeId::Integer)->SetInteger(bitRate);
    ASSERT_TRUE(settings.SetSettingsFromInterfaces());
}

// A host's collection and worker for one run of a plug-in.
class HostFixture : public ::testing::Test
{
protected:
    // Runs the plug-in over one channel's waveform on a worker thread, as a host does.
    void Run(Analyzer& analyzer, SimulationChannelDescriptor& line, std::uint64_t offset = 0)
    {
        auto* data = static_cast<SimulationChannelDescriptorData*>(line.GetData());
        // The wrapper below receives a raw pointer and does not delete its source, so the fixture
        // owns the source and keeps it alive beyond this function.
        mSource = std::make_unique<SimulatedChannelData>(line.GetInitialBitState(), data->mTransitions, offset);
        // The sample rate and channel data are in place before Init and the worker, which gives
        // the plug-in a complete collection from its first call.
        mCollection.SetSampleRate(line.GetSampleRate());
        mCollection.SetChannelData(line.GetChannel().mChannelIndex,
                                   std::make_unique<AnalyzerChannelData>(mSource.get()));
        analyzer.Init(&mCollection, nullptr, nullptr);
        // The cast requires a plug-in whose analyzer derives from Analyzer2. Results are set up on
        // the calling thread, before the worker starts.
        static_cast<Analyzer2&>(analyzer).SetupResults();
        std::thread worker([&] { analyzer.InitialWorkerThread(); });
        // Waiting here makes a run synchronous: once Run returns, tests may read results and
        // progress without locking. It also means the worker has to end by itself when the
        // waveform runs out, or the test would hang.
        worker.join();
    }

    // The collection keeps the address of mHost, so mHost is declared first and destroyed after
    // it.
    Host mHost;
    DeviceCollection mCollection{&mHost};
    std::unique_ptr<SimulatedChannelData> mSource;
};

class PluginHost : public HostFixture
{
protected:
    // Collects mData1 of each frame in order. It needs a finished Run, since mResults is null
    // before that.
    std::vector<std::uint64_t> DecodedBytes()
    {
        std::vector<std::uint64_t> bytes;
        for (std::uint64_t i = 0; i < mHost.mResults->GetNumFrames(); ++i)
            bytes.push_back(mHost.mResults->GetFrame(i).mData1);
        return bytes;
    }

    PluginLibrary mLibrary{ANALYZER_TEST_PLUGIN_PATH};
};

TEST_F(PluginHost, DecodesAUartSignalMadeWithTheSimulationDescriptors)
{
    EXPECT_STREQ(mLibrary.Name(), "UART (test)");
    auto analyzer = mLibrary.Create();
    Channel input(1, 2);
    Configure(*analyzer, input, kBitRate);

    SimulationChannelDescriptorGroup group;
    SimulationChannelDescriptor* line = group.Add(input, kSampleRate, BitState::High);
    const std::vector<std::uint8_t> sent = {0x55, 0x00, 0xFF, 'h', 'i', 0x81};
    AppendUartBytes(*line, sent);

    Run(*analyzer, *line);
    ASSERT_NE(mHost.mResults, nullptr);
    EXPECT_EQ(DecodedBytes(), std::vector<std::uint64_t>(sent.begin(), sent.end()));
    const Frame first = mHost.mResults->GetFrame(0);
    EXPECT_EQ(first.mStartSample, 20);
    // The start edge is at 20, half a bit (5) leads to the middle of the start bit, and nine more
    // bits (90) lead to the middle of the stop bit, so the frame ends at 115.
    EXPECT_EQ(first.mEndSample, 20 + 5 + 90);
    EXPECT_FALSE(first.HasFlag(0x01));
    // There are eight markers for each byte, 48 for the six bytes sent.
    EXPECT_EQ(mHost.mResults->GetNumMarkers(input), 8 * sent.size());
    // Byte 5 starts at 20 + 5 * 120 = 620 and ends at 715, so the last progress report has to
    // reach the end of the last frame.
    EXPECT_EQ(mHost.mProgress, static_cast<std::uint64_t>(mHost.mResults->GetFrame(5).mEndSample));
}

TEST_F(PluginHost, ResultsAreQueriedThroughTheStore)
{
    auto analyzer = mLibrary.Create();
    Channel input(0, 0);
    Configure(*analyzer, input, kBitRate);
    SimulationChannelDescriptorGroup group;
    SimulationChannelDescriptor* line = group.Add(input, kSampleRate, BitState::High);
    AppendUartBytes(*line, {'a', 'b', 'c', 'd'});
    Run(*analyzer, *line);

    AnalyzerResultsData* store = mHost.mResults->GetAnalyzerResultsData();
    EXPECT_EQ(store->GetNumFrames(), 4u);
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    // Each byte takes 120 samples; bytes 1 and 2 lie in [140, 380).
    ASSERT_TRUE(store->GetFramesInRange(140, 379, &first, &last));
    // The frames cover 20 to 115, 140 to 235, 260 to 355 and 380 to 475. The range ends at 379,
    // one sample before the last frame starts, so that frame must stay out.
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(last, 2u);
    EXPECT_EQ(store->GetMemoryBytes(), 4 * 40 + 32 * 16);

    mHost.mResults->GenerateBubbleText(2, input, DisplayBase::Ascii);
    const char** strings = nullptr;
    std::uint32_t count = 0;
    store->GetResultStrings(&strings, &count);
    ASSERT_EQ(count, 1u);
    EXPECT_STREQ(strings[0], "c");
    EXPECT_TRUE(store->DoBubblesAppearOnChannel(input));

    // The limit is the end of frame 1 itself, 235, and frame 1 must go too, so the limit is
    // inclusive. The remaining frames keep their indexes: frame 2 is still 'c' and does not move
    // down to 0.
    store->DiscardFramesOlderThan(store->GetFrame(1).mEndSample);
    EXPECT_THROW(store->GetFrame(1), std::out_of_range);
    EXPECT_EQ(store->GetFrame(2).mData1, static_cast<std::uint64_t>('c'));
}

TEST_F(PluginHost, ASampleOffsetShiftsTheFramesIntoThePluginsNumbering)
{
    auto analyzer = mLibrary.Create();
    Channel input(0, 1);
    Configure(*analyzer, input, kBitRate);
    SimulationChannelDescriptorGroup group;
    SimulationChannelDescriptor* line = group.Add(input, kSampleRate, BitState::High);
    AppendUartBytes(*line, {'x'});
    Run(*analyzer, *line, 1'000'000);
    ASSERT_EQ(mHost.mResults->GetNumFrames(), 1u);
    // The first start edge is at 20, just as in a run without an offset. A value near 1,000,020
    // would mean the host's numbering had leaked into the results.
    EXPECT_EQ(mHost.mResults->GetFrame(0).mStartSample, 20);
    EXPECT_EQ(mHost.mResults->GetFrame(0).mData1, static_cast<std::uint64_t>('x'));
}

TEST_F(PluginHost, SettingsSurviveAnArchiveRoundTrip)
{
    auto original = mLibrary.Create();
    Configure(*original, Channel(3, 7), 9600);
    const std::string saved = original->GetAnalyzerSettings()->SaveSettings();
    // rfind with position 0 can match only at the very start, so this checks the beginning of the
    // text without scanning the rest.
    EXPECT_EQ(saved.rfind("22 serialization::archive 20 ", 0), 0u) << saved;

    auto restored = mLibrary.Create();
    AnalyzerSettings& settings = *restored->GetAnalyzerSettings();
    settings.LoadSettings(saved.c_str());
    // The values are read through the interfaces straight after loading, so LoadSettings has to
    // refresh them as well as the settings themselves.
    EXPECT_EQ(FindInterface<AnalyzerSettingInterfaceChannel>(settings, AnalyzerInterfaceTypeId::Channel)->GetChannel(),
              Channel(3, 7));
    EXPECT_EQ(FindInterface<AnalyzerSettingInterfaceInteger>(settings, AnalyzerInterfaceTypeId::Integer)->GetInteger(),
              9600);
    EXPECT_EQ(std::string(settings.SaveSettings()), saved);

    // A text that is not an archive leaves the settings as they were.
    settings.LoadSettings("not settings");
    EXPECT_EQ(std::string(settings.SaveSettings()), saved);
}

TEST_F(PluginHost, ThePluginsOwnSimulationDecodesBackToItsBytes)
{
    auto analyzer = mLibrary.Create();
    Channel input(0, 4);
    Configure(*analyzer, input, kBitRate);
    analyzer->DoesAnalyzerUseDevice(kSampleRate);
    SimulationChannelDescriptor* channels = nullptr;
    ASSERT_EQ(analyzer->GenerateSimulationData(5000, kSampleRate, &channels), 1u);
    // The simulation may run past the requested 5000 samples but must not stop short of them.
    EXPECT_GE(channels[0].GetCurrentSampleNumber(), 5000u);
    EXPECT_EQ(channels[0].GetChannel(), input);

    // A second instance decodes, so nothing left in the generating analyzer can help it. The first
    // one stays in scope until the end of the test, while its channels are in use.
    auto decoder = mLibrary.Create();
    Configure(*decoder, input, kBitRate);
    Run(*decoder, channels[0]);
    const std::vector<std::uint64_t> bytes = DecodedBytes();
    // Requiring a few bytes keeps the loop below from passing on an empty result. The expected
    // text runs through the alphabet and starts over: byte 25 is 'Z' and byte 26 is 'A' again.
    ASSERT_GE(bytes.size(), 3u);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        EXPECT_EQ(bytes[i], 'A' + i % 26);
}

TEST_F(PluginHost, AStopFromTheHostEndsTheWorker)
{
    auto analyzer = mLibrary.Create();
    Channel input(0, 0);
    Configure(*analyzer, input, kBitRate);
    SimulationChannelDescriptorGroup group;
    SimulationChannelDescriptor* line = group.Add(input, kSampleRate, BitState::High);
    AppendUartBytes(*line, {1, 2, 3});
    // The steps of Run are repeated by hand because Run starts the worker and waits for it,
    // leaving no point at which to request a stop. Here the worker function is called on the
    // test's own thread after the stop.
    auto* data = static_cast<SimulationChannelDescriptorData*>(line->GetData());
    mSource = std::make_unique<SimulatedChannelData>(BitState::High, data->mTransitions);
    mCollection.SetSampleRate(kSampleRate);
    mCollection.SetChannelData(0, std::make_unique<AnalyzerChannelData>(mSource.get()));
    analyzer->Init(&mCollection, nullptr, nullptr);
    static_cast<Analyzer2&>(*analyzer).SetupResults();
    analyzer->StopWorkerThread();
    analyzer->InitialWorkerThread();
    // Three bytes were sent, but the stop was already requested, so the worker ends at its first
    // check, which comes after one frame.
    EXPECT_EQ(mHost.mResults->GetNumFrames(), 1u);  // the first byte, then the check
}

// The example module built here, or the one ZELKOR_ANALYZER_EXAMPLE_PLUGIN names: the
// install test points it at the example built out of tree against the installed SDK.
const char* ExamplePluginPath()
{
    // getenv returns null when the variable is not set, and then the path fixed at build time is
    // used.
    const char* path = std::getenv("ZELKOR_ANALYZER_EXAMPLE_PLUGIN");
    return path ? path : ANALYZER_EXAMPLE_PLUGIN_PATH;
}

// The example plug-in that ships with the package: its own simulation decodes to pulses
// 1, 2, 3, ... samples wide, its texts and settings work through the host's side.
class ExamplePlugin : public HostFixture
{
protected:
    PluginLibrary mLibrary{ExamplePluginPath()};
};

TEST_F(ExamplePlugin, DecodesItsOwnSimulationAndKeepsItsSettings)
{
    EXPECT_STREQ(mLibrary.Name(), "Pulse width (example)");
    auto analyzer = mLibrary.Create();
    Channel input(0, 3);
    AnalyzerSettings& settings = *analyzer->GetAnalyzerSettings();
    FindInterface<AnalyzerSettingInterfaceChannel>(settings, AnalyzerInterfaceTypeId::Channel)->SetChannel(input);
    ASSERT_TRUE(settings.SetSettingsFromInterfaces());
    analyzer->DoesAnalyzerUseDevice(kSampleRate);
    SimulationChannelDescriptor* channels = nullptr;
    ASSERT_EQ(analyzer->GenerateSimulationData(200, kSampleRate, &channels), 1u);
    EXPECT_EQ(channels[0].GetChannel(), input);

    Run(*analyzer, channels[0]);
    ASSERT_NE(mHost.mResults, nullptr);
    const std::uint64_t count = mHost.mResults->GetNumFrames();
    // At least five frames keep the loop from passing on nothing and make sure that frame 2, used
    // for the bubble text, exists.
    ASSERT_GE(count, 5u);
    // The last pulse may still be open when the data ends; every closed one is measured.
    for (std::uint64_t i = 0; i < count; ++i)
        EXPECT_EQ(mHost.mResults->GetFrame(i).mData1, i + 1);
    const Frame first = mHost.mResults->GetFrame(0);
    // The first pulse is one sample wide and both ends are inclusive, so start and end are the
    // same sample. The width is end - start + 1.
    EXPECT_EQ(first.mStartSample, 10);
    EXPECT_EQ(first.mEndSample, 10);

    // Frame 2 holds the third pulse, three samples wide. The plug-in offers two texts for it, and
    // the first is checked.
    mHost.mResults->GenerateBubbleText(2, input, DisplayBase::Decimal);
    const char** strings = nullptr;
    std::uint32_t stringCount = 0;
    mHost.mResults->GetAnalyzerResultsData()->GetResultStrings(&strings, &stringCount);
    ASSERT_EQ(stringCount, 2u);
    EXPECT_STREQ(strings[0], "3 samples");

    auto restored = mLibrary.Create();
    restored->GetAnalyzerSettings()->LoadSettings(settings.SaveSettings());
    const char* label = nullptr;
    bool used = false;
    // The channel is read from the settings rather than from an interface, which shows that
    // loading reaches the list the host asks for channels, with its label and its used flag.
    EXPECT_EQ(restored->GetAnalyzerSettings()->GetChannel(0, &label, &used), input);
    EXPECT_STREQ(label, "Input");
    EXPECT_TRUE(used);
}

// A file the test names and removes again.
class ScratchFile
{
public:
    // The process id keeps test processes that run at the same time from sharing a file. Only the
    // path is formed here; the file appears when an export writes it.
    explicit ScratchFile(const std::string& name)
        : mPath(std::filesystem::temp_directory_path() / (name + "_" + std::to_string(::getpid())))
    {
    }
    // Removing a file that was never written is not an error, so a test that stops before its
    // export still cleans up. Copying is disabled so that only one object removes the path.
    ~ScratchFile() { std::filesystem::remove(mPath); }
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;

    const char* Path() const { return mPath.c_str(); }
    // Reads the whole file anew on each call, so a test sees the latest export. A file that cannot
    // be opened gives an empty text.
    std::string Text() const
    {
        std::ifstream file(mPath);
        std::ostringstream text;
        text << file.rdbuf();
        return text.str();
    }

private:
    std::filesystem::path mPath;
};

// Four pulses of the example, 1 to 4 samples wide, discarded from the oldest and
// exported as a host does during a long capture: only the frames still kept are written.
class ExampleExport : public ExamplePlugin
{
protected:
    void SetUp() override
    {
        mAnalyzer = mLibrary.Create();
        AnalyzerSettings& settings = *mAnalyzer->GetAnalyzerSettings();
        FindInterface<AnalyzerSettingInterfaceChannel>(settings, AnalyzerInterfaceTypeId::Channel)->SetChannel(mInput);
        ASSERT_TRUE(settings.SetSettingsFromInterfaces());
        SimulationChannelDescriptorGroup group;
        SimulationChannelDescriptor* line = group.Add(mInput, kSampleRate, BitState::Low);
        for (std::uint32_t width = 1; width <= 4; ++width)
        {
            // Advance takes a distance, so the current position is subtracted to land on a round
            // number. After the first pulse the line is at 101, and 200 - 101 = 99 samples lead to
            // the next rise.
            line->Advance(100 * width - line->GetCurrentSampleNumber());  // rises at 100, 200, 300, 400
            line->Transition();
            line->Advance(width);
            line->Transition();
        }
        Run(*mAnalyzer, *line);
        ASSERT_NE(mHost.mResults, nullptr);
        ASSERT_EQ(mHost.mResults->GetNumFrames(), 4u);
    }

    // The results pointer is dereferenced unchecked, so this may be called only after SetUp has
    // passed its assertions.
    AnalyzerResultsData& Store() { return *mHost.mResults->GetAnalyzerResultsData(); }

    Channel mInput{0, 2};
    // A unique_ptr with a function pointer as deleter needs one given at construction. The empty
    // instance never calls its null deleter, and the assignment in SetUp brings DestroyAnalyzer
    // along. As a member of the derived fixture it is destroyed before the library in the base
    // closes.
    PluginLibrary::Instance mAnalyzer{nullptr, nullptr};
    ScratchFile mFile{"example_export"};
};

constexpr const char* kExportHeader = "Time [s],Width [samples]\n";

TEST_F(ExampleExport, WritesEveryFrameWhileNoneIsDiscarded)
{
    // Times are the start samples divided by the sample rate: 100 / 1,000,000 is 0.0001 s.
    mHost.mResults->GenerateExportFile(mFile.Path(), DisplayBase::Decimal, 0);
    EXPECT_EQ(mFile.Text(), std::string(kExportHeader) + "0.000100000000000,1\n0.000200000000000,2\n"
                                                         "0.000300000000000,3\n0.000400000000000,4\n");
}

TEST_F(ExampleExport, WritesOnlyTheFramesKeptAfterADiscard)
{
    // The four frames end at 100, 201, 302 and 403, so a limit of 250 removes frames 0 and 1. The
    // frame count does not drop, so an export has to ask for the oldest kept frame and cannot
    // start at 0.
    Store().DiscardFramesOlderThan(250);            // the frames ending at 100 and 201
    ASSERT_EQ(mHost.mResults->GetNumFrames(), 4u);  // still counted from frame 0
    mHost.mResults->GenerateExportFile(mFile.Path(), DisplayBase::Decimal, 0);
    EXPECT_EQ(mFile.Text(), std::string(kExportHeader) + "0.000300000000000,3\n0.000400000000000,4\n");

    // The limit lies beyond the last end, 403, so nothing is left. The export must still succeed
    // and write its header.
    Store().DiscardFramesOlderThan(1000);  // every frame
    mHost.mResults->GenerateExportFile(mFile.Path(), DisplayBase::Decimal, 0);
    EXPECT_EQ(mFile.Text(), kExportHeader);
}

TEST_F(ExampleExport, GoesOnFromTheOldestKeptFrameWhenTheHostDiscardsMidway)
{
    std::vector<double> progress;
    // The first report discards the frames ending at 201 and 302 while the export is under way.
    // Later calls only record progress, because the list is no longer empty. The export must skip
    // to frame 3 rather than ask for frame 1, which is gone.
    Store().SetExportProgressCallback([&](double fraction) {
        if (progress.empty())
            Store().DiscardFramesOlderThan(350);  // frames 0 to 2, the first already written
        progress.push_back(fraction);
    });
    mHost.mResults->GenerateExportFile(mFile.Path(), DisplayBase::Decimal, 0);
    EXPECT_EQ(mFile.Text(), std::string(kExportHeader) + "0.000100000000000,1\n0.000400000000000,4\n");
    ASSERT_FALSE(progress.empty());
    // Progress still has to finish at 1.0, although two of the four frames were never written.
    EXPECT_EQ(progress.back(), 1.0);
}

TEST_F(ExampleExport, PublishesMarkersAndKeyValueFramesBesideTheFrames)
{
    // A rising and a falling marker per pulse.
    ASSERT_EQ(mHost.mResults->GetNumMarkers(mInput), 8u);
    AnalyzerResults::MarkerType type{};
    std::uint64_t sample = 0;
    mHost.mResults->GetMarker(mInput, 0, &type, &sample);
    EXPECT_EQ(type, AnalyzerResults::MarkerType::UpArrow);
    EXPECT_EQ(sample, 100u);
    mHost.mResults->GetMarker(mInput, 7, &type, &sample);
    EXPECT_EQ(type, AnalyzerResults::MarkerType::DownArrow);
    // The last pulse rises at 400 and is four samples wide, so the line falls at 404. The falling
    // marker sits on that edge, one sample after the frame's inclusive end of 403.
    EXPECT_EQ(sample, 404u);

    EXPECT_TRUE(mCollection.GetUseFrameV2());
    const AnalyzerFramesV2::Reader pulses = Store().GetFramesV2().GetReader();
    // The count comes from the difference of the two indexes, as the reader gives a range and not
    // a size.
    ASSERT_EQ(pulses.GetEndIndex() - pulses.GetBeginIndex(), 4u);
    EXPECT_EQ(pulses.GetType(3), "pulse");
    EXPECT_EQ(pulses.GetStartSample(3), 400);
    EXPECT_EQ(pulses.GetEndSample(3), 403);
    // The width is stored a second time as a named entry: pulse 3 covers 400 to 403, which is four
    // samples.
    const std::vector<AnalyzerFrameV2Entry> entries = pulses.GetEntries(3);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].mKey, "width");
    EXPECT_EQ(entries[0].mInteger, 4);
}

}  // namespace
}  // namespace Zelkor::Testing
