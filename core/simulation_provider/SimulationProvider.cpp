/*
 * Keeps a table from analyzer address to its rate setter and waveform generator, and runs those
 * functions on request. Every method takes the same mutex, and callbacks run while it is held, so
 * another thread waits until they return, while the same thread may enter again. For that reason
 * functions are copied out of the table before they are called.
 */
#include "simulation_provider/SimulationProvider.h"

#include "zelkor_base/Assert.h"

namespace Zelkor {

namespace {
uintptr_t Key(void* analyzer) { return reinterpret_cast<uintptr_t>(analyzer); }
}  // namespace

uint32_t SimulationProvider::GenerateSimulationData(void* analyzer, uint64_t minimumSample, uint32_t sampleRate,
                                                    SimulationChannelDescriptor** out)
{
    std::lock_guard lock(mMutex);
    const auto it = mSimulationAnalyzers.find(Key(analyzer));
    // AssertionFailed must not return, because the lines below dereference the iterator.
    if (it == mSimulationAnalyzers.end())
        AssertionFailed("mSimulationAnalyzers.count( analyzer ) > 0", __PRETTY_FUNCTION__, __FILE__, __LINE__,
                        "TODO: add support for removing an analyzer during a simulation");
    // A copy: the generator may replace its own entry while it runs.
    const auto generate = it->second.mGenerate;
    return generate(minimumSample, sampleRate, out);
}

std::vector<void*> SimulationProvider::GetSimulationAnalyzers()
{
    std::lock_guard lock(mMutex);
    std::vector<void*> analyzers;
    analyzers.reserve(mSimulationAnalyzers.size());
    for (const auto& entry : mSimulationAnalyzers)
        analyzers.push_back(reinterpret_cast<void*>(entry.first));
    return analyzers;
}

void SimulationProvider::SetSimulationSampleRate(uint32_t sampleRate)
{
    std::lock_guard lock(mMutex);
    // Collected first, so a setter that adds or removes entries cannot disturb the iteration. A
    // setter whose entry is removed by an earlier one is still called in this round.
    std::vector<std::function<void(uint32_t)>> setters;
    for (const auto& entry : mSimulationAnalyzers)
        setters.push_back(entry.second.mSetSampleRate);
    for (const auto& setter : setters)
        setter(sampleRate);
}

void SimulationProvider::AddSimulationAnalyzer(void* analyzer, SimulationAnalyzer functions)
{
    // Locked although registration is documented to happen before any use: a registration
    // racing a running simulation must not corrupt the table.
    std::lock_guard lock(mMutex);
    mSimulationAnalyzers[Key(analyzer)] = std::move(functions);
}

void SimulationProvider::RemoveSimulationAnalyzer(void* analyzer)
{
    std::lock_guard lock(mMutex);
    mSimulationAnalyzers.erase(Key(analyzer));
}

}  // namespace Zelkor
