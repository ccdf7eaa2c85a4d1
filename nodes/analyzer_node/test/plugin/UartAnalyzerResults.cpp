/*
 * Turns stored frames into text for the bubbles, the export file and the data table. Each path
 * fetches a Frame by index and formats mData1 with the bit width read from the settings at that
 * moment, so the settings object must outlive the results. Packets and transactions produce no
 * text.
 */
#include "UartAnalyzerResults.h"

#include "UartAnalyzerSettings.h"

#include <Analyzer/AnalyzerHelpers.h>

#include <string>

UartAnalyzerResults::UartAnalyzerResults(UartAnalyzerSettings& settings) : mSettings(settings) {}
UartAnalyzerResults::~UartAnalyzerResults() = default;

void UartAnalyzerResults::GenerateBubbleText(std::uint64_t frameIndex, Channel&, DisplayBase displayBase)
{
    ClearResultStrings();
    const Frame frame = GetFrame(frameIndex);
    char number[128];
    AnalyzerHelpers::GetNumberString(frame.mData1, displayBase, mSettings.mBitsPerByte, number, sizeof number);
    // Of the three outputs only the bubble shows the framing error; the export and the table give
    // the bare number.
    if (frame.HasFlag(FramingError))
        AddResultString(number, " (framing error)");
    else
        AddResultString(number);
}

// A frame starting at sample 1200 becomes "1200,<number>" on its own line, with no header line
// before the first. The frame count is read once, so frames added during the export are left out.
void UartAnalyzerResults::GenerateExportFile(const char* file, DisplayBase displayBase, std::uint32_t)
{
    void* handle = AnalyzerHelpers::StartFile(file);
    const std::uint64_t count = GetNumFrames();
    for (std::uint64_t i = 0; i < count; ++i)
    {
        const Frame frame = GetFrame(i);
        char number[128];
        AnalyzerHelpers::GetNumberString(frame.mData1, displayBase, mSettings.mBitsPerByte, number, sizeof number);
        const std::string line = std::to_string(frame.mStartSample) + "," + number + "\n";
        AnalyzerHelpers::AppendToFile(reinterpret_cast<const std::uint8_t*>(line.data()),
                                      static_cast<std::uint32_t>(line.size()), handle);
        // Passing i + 1 lets the last frame report count of count. A cancel leaves the loop
        // instead of returning, so EndFile still runs and the lines appended so far stay.
        if (UpdateExportProgressAndCheckForCancel(i + 1, count))
            break;
    }
    AnalyzerHelpers::EndFile(handle);
}

void UartAnalyzerResults::GenerateFrameTabularText(std::uint64_t frameIndex, DisplayBase displayBase)
{
    ClearTabularText();
    const Frame frame = GetFrame(frameIndex);
    char number[128];
    AnalyzerHelpers::GetNumberString(frame.mData1, displayBase, mSettings.mBitsPerByte, number, sizeof number);
    AddTabularText(number);
}

void UartAnalyzerResults::GeneratePacketTabularText(std::uint64_t, DisplayBase) {}
void UartAnalyzerResults::GenerateTransactionTabularText(std::uint64_t, DisplayBase) {}
