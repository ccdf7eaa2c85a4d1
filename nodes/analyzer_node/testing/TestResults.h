#pragma once
// Results of a plug-in that generates no text: the store behind them is what the results
// tests and benchmarks exercise.

#include "Analyzer/AnalyzerResults.h"

#include <cstdint>

namespace Zelkor::Testing {

class TestResults : public AnalyzerResults
{
public:
    void GenerateBubbleText(std::uint64_t, Channel&, DisplayBase) override {}
    void GenerateExportFile(const char*, DisplayBase, std::uint32_t) override {}
    void GenerateFrameTabularText(std::uint64_t, DisplayBase) override {}
    void GeneratePacketTabularText(std::uint64_t, DisplayBase) override {}
    void GenerateTransactionTabularText(std::uint64_t, DisplayBase) override {}
};

// A frame over samples [start, end], every other field left at its default.
inline Frame MakeFrame(std::int64_t start, std::int64_t end)
{
    Frame frame;
    frame.mStartSample = start;
    frame.mEndSample = end;
    return frame;
}

}  // namespace Zelkor::Testing
