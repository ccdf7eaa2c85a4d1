#pragma once
// Maps protocol-analyzer objects to their simulation functions. A simulated legacy device
// tells every registered analyzer its sample rate (SetSimulationSampleRate), then asks each
// one, by the pointer GetSimulationAnalyzers lists, for the waveforms that reach at least a
// given sample (GenerateSimulationData); the answer is an array of SDK descriptors.
//
//     provider->AddSimulationAnalyzer(analyzer, {setRate, generate});
//     provider->SetSimulationSampleRate(12'000'000);
//     for (void* a : provider->GetSimulationAnalyzers())
//         n = provider->GenerateSimulationData(a, minimumSample, rate, &descriptors);
//
// One recursive lock guards the table and is held while a setter or generator runs, so those
// may call back into the provider on the same thread. Asking for an analyzer that is not
// registered is a caller error (fatal assertion).

#include "zelkor_base/DependencyInjector.h"

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

class SimulationChannelDescriptor;

namespace Zelkor {

struct SimulationAnalyzer
{
    std::function<void(uint32_t sampleRate)> mSetSampleRate;
    // Stores in *out a pointer to an array of descriptors and returns how many there are.
    std::function<uint32_t(uint64_t minimumSample, uint32_t sampleRate, SimulationChannelDescriptor** out)> mGenerate;
};

class SimulationProvider : public DependencyInjectionBase
{
public:
    uint32_t GenerateSimulationData(void* analyzer, uint64_t minimumSample, uint32_t sampleRate,
                                    SimulationChannelDescriptor** out);
    // Ascending by pointer value.
    std::vector<void*> GetSimulationAnalyzers();
    void SetSimulationSampleRate(uint32_t sampleRate);
    // Inserts, or replaces both functions of an existing entry.
    void AddSimulationAnalyzer(void* analyzer, SimulationAnalyzer functions);
    void RemoveSimulationAnalyzer(void* analyzer);

private:
    std::recursive_mutex mMutex;
    std::map<uintptr_t, SimulationAnalyzer> mSimulationAnalyzers;
};

}  // namespace Zelkor
