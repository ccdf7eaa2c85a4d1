#pragma once
// A UART decoder built against the Analyzer SDK's public headers only: 8N1 (or 5 to 9
// data bits), least significant bit first, idle high unless inverted.

#include "UartAnalyzerResults.h"
#include "UartAnalyzerSettings.h"

#include <Analyzer/Analyzer.h>
#include <Analyzer/SimulationChannelDescriptor.h>

#include <memory>

class UartAnalyzer : public Analyzer2
{
public:
    UartAnalyzer();
    ~UartAnalyzer() override;

    void SetupResults() override;
    void WorkerThread() override;
    std::uint32_t GenerateSimulationData(std::uint64_t newestSampleRequested, std::uint32_t sampleRate,
                                         SimulationChannelDescriptor** simulationChannels) override;
    std::uint32_t GetMinimumSampleRateHz() override;
    const char* GetAnalyzerName() const override;
    bool NeedsRerun() override;

private:
    std::unique_ptr<UartAnalyzerSettings> mSettings;
    std::unique_ptr<UartAnalyzerResults> mResults;
    std::unique_ptr<SimulationChannelDescriptorGroup> mSimulation;
};
