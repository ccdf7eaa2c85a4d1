/*
 * Checks the provider's table with addresses of local integers as analyzers, which works because
 * the provider uses the pointer as a key and never reads through it. The registered lambdas record
 * their arguments in locals of the test, so each test can tell which function ran, in which order
 * and with what values. The last test ends its process on purpose.
 */
#include "simulation_provider/SimulationProvider.h"

#include "zelkor_base/testing/DeathTestLog.h"

#include <gtest/gtest.h>

namespace Zelkor::Testing {
namespace {

TEST(SimulationProvider, EmptyProviderListsNothingAndCallsNothing)
{
    SimulationProvider provider;
    EXPECT_TRUE(provider.GetSimulationAnalyzers().empty());
    provider.SetSimulationSampleRate(1000);  // no entry, nothing to call
}

TEST(SimulationProvider, RatesReachEveryAnalyzerInKeyOrderAndDataComesFromTheChosenOne)
{
    SimulationProvider provider;
    // Elements of one array have a defined address order, so low sorts before high. High is
    // registered first, so the expected order can only come from the keys and not from the order
    // of insertion.
    int objects[2] = {};
    void* low = &objects[0];
    void* high = &objects[1];
    std::vector<std::pair<void*, uint32_t>> rates;
    // The descriptors are the SDK's; the provider only hands their address on.
    auto* const descriptors = reinterpret_cast<SimulationChannelDescriptor*>(&objects[1]);
    std::vector<uint64_t> asked;
    provider.AddSimulationAnalyzer(high, {[&](uint32_t r) {
                                              rates.push_back({high, r});
                                          },
                                          [&](uint64_t minimum, uint32_t, SimulationChannelDescriptor** out) {
                                              asked.push_back(minimum);
                                              *out = descriptors;
                                              return 1u;
                                          }});
    provider.AddSimulationAnalyzer(low, {[&](uint32_t r) {
                                             rates.push_back({low, r});
                                         },
                                         [](uint64_t, uint32_t, SimulationChannelDescriptor**) { return 0u; }});
    EXPECT_EQ(provider.GetSimulationAnalyzers(), (std::vector<void*>{low, high}));
    provider.SetSimulationSampleRate(5000);
    EXPECT_EQ(rates, (std::vector<std::pair<void*, uint32_t>>{{low, 5000}, {high, 5000}}));

    SimulationChannelDescriptor* out = nullptr;
    // The generator of low would return 0 and leave out null, so the count and the pointer
    // together show that only the one for high was used.
    EXPECT_EQ(provider.GenerateSimulationData(high, 123, 5000, &out), 1u);
    EXPECT_EQ(out, descriptors);
    EXPECT_EQ(asked, (std::vector<uint64_t>{123}));

    provider.RemoveSimulationAnalyzer(high);
    provider.RemoveSimulationAnalyzer(high);  // absent: nothing
    EXPECT_EQ(provider.GetSimulationAnalyzers(), (std::vector<void*>{low}));
}

TEST(SimulationProvider, AddingAgainReplacesBothFunctions)
{
    SimulationProvider provider;
    int object = 0;
    uint32_t seen = 0;
    provider.AddSimulationAnalyzer(
        &object, {[&](uint32_t) { seen = 1; }, [](uint64_t, uint32_t, SimulationChannelDescriptor**) { return 1u; }});
    provider.AddSimulationAnalyzer(
        &object, {[&](uint32_t) { seen = 2; }, [](uint64_t, uint32_t, SimulationChannelDescriptor**) { return 2u; }});
    // Setter and generator are checked separately, because an entry that kept one of its old
    // functions would still give a 1 in one of the two results.
    provider.SetSimulationSampleRate(1);
    EXPECT_EQ(seen, 2u);
    EXPECT_EQ(provider.GenerateSimulationData(&object, 0, 1, nullptr), 2u);
}

TEST(SimulationProvider, GeneratorsMayCallBackIntoTheProvider)
{
    SimulationProvider provider;
    int object = 0;
    // The generator runs while the provider holds its lock, and the call inside takes that lock
    // again on the same thread. With a plain mutex this would be undefined and typically hang. The
    // result 1 also shows that the entry stays in the table during the call.
    provider.AddSimulationAnalyzer(&object, {[](uint32_t) {},
                                             [&](uint64_t, uint32_t, SimulationChannelDescriptor**) {
                                                 return static_cast<uint32_t>(provider.GetSimulationAnalyzers().size());
                                             }});
    EXPECT_EQ(provider.GenerateSimulationData(&object, 0, 1, nullptr), 1u);
}

TEST(SimulationProviderDeathTest, AskingAnUnregisteredAnalyzerIsACallerError)
{
    SimulationProvider provider;
    int object = 0;
    // The null output pointer plays no part, since the lookup fails before any generator runs.
    ZELKOR_EXPECT_DEATH(provider.GenerateSimulationData(&object, 0, 1, nullptr),
                        "TODO: add support for removing an analyzer during a simulation");
}

}  // namespace
}  // namespace Zelkor::Testing
