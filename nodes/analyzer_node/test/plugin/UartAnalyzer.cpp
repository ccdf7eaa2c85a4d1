/*
 * Decodes a serial line into frames, as a plug-in the host loads through the C functions at the
 * end. The constructor registers the settings, and SetupResults must have created the results
 * before WorkerThread writes to them. WorkerThread finds each start edge, samples the bits at
 * their middles and commits one frame per byte. GenerateSimulationData draws a matching waveform
 * from the same bit rate and bit count.
 */
#include "UartAnalyzer.h"

#include <Analyzer/AnalyzerChannelData.h>
#include <Analyzer/AnalyzerExport.h>
#include <Analyzer/AnalyzerHelpers.h>

namespace {
constexpr const char* kName = "UART (test)";
}  // namespace

UartAnalyzer::UartAnalyzer() : mSettings(std::make_unique<UartAnalyzerSettings>())
{
    SetAnalyzerSettings(mSettings.get());
}

UartAnalyzer::~UartAnalyzer() = default;

void UartAnalyzer::SetupResults()
{
    // A repeated call replaces the previous results object, so the new pointer has to be
    // registered each time.
    mResults = std::make_unique<UartAnalyzerResults>(*mSettings);
    SetAnalyzerResults(mResults.get());
    mResults->AddChannelBubblesWillAppearOn(mSettings->mInputChannel);
}

void UartAnalyzer::WorkerThread()
{
    const BitState idle = mSettings->mInverted ? BitState::Low : BitState::High;
    AnalyzerChannelData* serial = GetAnalyzerChannelData(mSettings->mInputChannel);
    ClockGenerator clock;
    clock.Init(mSettings->mBitRate, GetSampleRate());
    // One half period of this clock stands for one bit. The whole number is reused for each bit,
    // so rounding error adds up within a byte until the next start edge realigns the sampling.
    const std::uint32_t samplesPerBit = clock.AdvanceByHalfPeriod(1.0);

    // If the line starts off idle, this edge brings it to idle, so that the first edge in the loop
    // is a start bit.
    if (serial->GetBitState() != idle)
        serial->AdvanceToNextEdge();
    for (;;)
    {
        serial->AdvanceToNextEdge();  // the start bit's leading edge
        const std::uint64_t start = serial->GetSampleNumber();
        // Half a bit reaches the middle of the start bit, and whole-bit steps then stay in the
        // middles. With 100 samples per bit and a start at 1000, eight data bits are read at 1150
        // to 1850 and the stop bit at 1950.
        serial->Advance(samplesPerBit / 2);
        std::uint64_t value = 0;
        DataBuilder builder;
        builder.Reset(&value, AnalyzerEnums::ShiftOrder::LsbFirst, mSettings->mBitsPerByte);
        for (std::uint32_t bit = 0; bit < mSettings->mBitsPerByte; ++bit)
        {
            serial->Advance(samplesPerBit);
            const BitState level = serial->GetBitState();
            // Inversion is undone for the data only; the comparisons with idle use the raw level,
            // since idle already allows for it.
            builder.AddBit(mSettings->mInverted ? (level == BitState::High ? BitState::Low : BitState::High) : level);
            mResults->AddMarker(serial->GetSampleNumber(), AnalyzerResults::MarkerType::Dot, mSettings->mInputChannel);
        }
        serial->Advance(samplesPerBit);  // the middle of the stop bit
        Frame frame;
        frame.mStartSample = static_cast<std::int64_t>(start);
        frame.mEndSample = static_cast<std::int64_t>(serial->GetSampleNumber());
        frame.mData1 = value;
        frame.mFlags = serial->GetBitState() == idle ? 0 : UartAnalyzerResults::FramingError;
        mResults->AddFrame(frame);
        mResults->CommitResults();
        ReportProgress(serial->GetSampleNumber());
        // After a framing error the line is still off idle. Without this step the edge back to
        // idle would be taken for a start bit.
        if (serial->GetBitState() != idle)
            serial->AdvanceToNextEdge();
        CheckIfThreadShouldExit();
    }
}

std::uint32_t UartAnalyzer::GenerateSimulationData(std::uint64_t newestSampleRequested, std::uint32_t sampleRate,
                                                   SimulationChannelDescriptor** simulationChannels)
{
    // The group outlives the call, so the waveform continues where the last call stopped, and the
    // pointer handed out stays valid.
    if (!mSimulation)
    {
        mSimulation = std::make_unique<SimulationChannelDescriptorGroup>();
        mSimulation->Add(mSettings->mInputChannel, sampleRate, BitState::High);
    }
    SimulationChannelDescriptor& line = mSimulation->GetArray()[0];
    ClockGenerator clock;
    clock.Init(mSettings->mBitRate, sampleRate);
    std::uint64_t value = 'A';
    // Tested between whole bytes, so the line may run past the requested sample. With 8 data bits
    // a round adds 10 + 1 + 8 + 1 = 20 bit times.
    while (line.GetCurrentSampleNumber() < newestSampleRequested)
    {
        line.Advance(clock.AdvanceByHalfPeriod(10.0));  // idle between bytes
        line.TransitionIfNeeded(BitState::Low);         // start bit
        line.Advance(clock.AdvanceByHalfPeriod(1.0));
        BitExtractor bits(value, AnalyzerEnums::ShiftOrder::LsbFirst, mSettings->mBitsPerByte);
        for (std::uint32_t bit = 0; bit < mSettings->mBitsPerByte; ++bit)
        {
            line.TransitionIfNeeded(bits.GetNextBit());
            line.Advance(clock.AdvanceByHalfPeriod(1.0));
        }
        line.TransitionIfNeeded(BitState::High);  // stop bit
        line.Advance(clock.AdvanceByHalfPeriod(1.0));
        value = value == 'Z' ? 'A' : value + 1;
    }
    *simulationChannels = mSimulation->GetArray();
    return mSimulation->GetCount();
}

// Four samples per bit: a bit rate of 9600 asks for 38400 Hz.
std::uint32_t UartAnalyzer::GetMinimumSampleRateHz() { return mSettings->mBitRate * 4; }
const char* UartAnalyzer::GetAnalyzerName() const { return kName; }
bool UartAnalyzer::NeedsRerun() { return false; }

// The plug-in's entry points, found by the host with dlsym. Ownership crosses a C
// boundary here, so the object is handed out as a plain pointer and taken back by
// DestroyAnalyzer.
extern "C" ANALYZER_EXPORT const char* GetAnalyzerName() { return kName; }
extern "C" ANALYZER_EXPORT Analyzer* CreateAnalyzer() { return std::make_unique<UartAnalyzer>().release(); }
// Deletes through the base pointer, which relies on Analyzer having a virtual destructor.
extern "C" ANALYZER_EXPORT void DestroyAnalyzer(Analyzer* analyzer) { std::unique_ptr<Analyzer> owned(analyzer); }
