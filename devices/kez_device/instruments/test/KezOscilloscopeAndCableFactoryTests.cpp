/*
 * Checks how a device gets its instruments from an injected factory. The first test follows the
 * oscilloscope from creation through Initialize and two configurations to a simulated signal,
 * whose waveforms arrive at a registered callback. The second shows that logic analyzers come from
 * a function handed to the factory's constructor, and that a factory without one throws.
 */
#include "kez_device/instruments/KezOscilloscopeAndCableFactory.h"
#include "kez_device/instruments/KezOscilloscopeInstrument.h"

#include "kez_device/KezDevice.h"
#include "kez_device/instruments/simulator/SimulatorSignalCsvRepeating.h"
#include "task_executor/TaskExecutorProvider.h"

#include <gtest/gtest.h>

#include <thread>

namespace Zelkor::Testing {
namespace {

using namespace std::chrono_literals;

TEST(KezOscilloscopeAndCableFactory, SimulatedDeviceGetsARealOscilloscopeAtIndexZero)
{
    DependencyInjector injector;
    injector.Add(std::make_shared<Graph::DefaultTaskExecutorProvider>());
    injector.Add(std::make_shared<KezOscilloscopeAndCableFactory>());
    // The device looks for its factory in the injector, so both providers are added first.
    // Instrument 0 exists before Initialize is called.
    auto device = std::make_shared<KezDevice>(injector, DeviceId{3, DeviceType::Unknown});
    auto scope = std::dynamic_pointer_cast<KezOscilloscopeInstrument>(device->GetInstrument(0));
    ASSERT_NE(scope, nullptr);
    EXPECT_EQ(scope->GetType(), KezInstrumentType::Oscilloscope);
    device->Initialize();
    // The device initialises the instrument, which queues and applies the default configuration.
    ASSERT_TRUE(scope->WaitForApplied(1, 10s));
    EXPECT_EQ(scope->GetConfiguration().mId, 1u);
    OscilloscopeConfiguration c;
    c.mChannelConfigurations[0].mAnalogSettings.mEnabled = true;
    // Two ids are in play: the returned one, 2, counts configurations on the instrument, while the
    // 5 is the caller's own. Published chunks carry the caller's id, which is why the last chunk
    // below is checked for 6.
    const uint32_t id = scope->SetConfiguration(c, 5);
    EXPECT_EQ(id, 2u);
    EXPECT_TRUE(scope->WaitForApplied(id, 10s));
    // No signal has been simulated yet, so the request reports its failure as a return value.
    EXPECT_EQ(scope->RequestWaveform(1, Graph::GraphTime{}), WaveformRequestFailure::DataUnavailable);

    // The simulator publishes on the instrument's registry: an automatic trigger on a flat signal.
    std::vector<Graph::RawWaveformData> chunks;
    auto handle = scope->WaveformCallbacks().RegisterCallback([&](std::shared_ptr<Graph::VectorRawWaveformData> batch) {
        chunks.insert(chunks.end(), batch->mChunks.begin(), batch->mChunks.end());
    });
    const auto constants = scope->GetDeviceConstants();
    // Both points of the signal are 0.0 and the threshold set below is 1.0, so the signal can
    // never cross it. A published chunk must then come from the automatic trigger and have
    // mTriggered false.
    scope->SetChannelSimulatorSignal(0, std::make_unique<SimulatorSignalCsvRepeating>(
                                            constants, std::vector<double>{0.0, 1e-3}, std::vector<float>{0.0f, 0.0f}));
    c.mTriggerConfiguration.mEnabled = true;
    c.mTriggerConfiguration.mThreshold = 1.0;
    ASSERT_TRUE(scope->WaitForApplied(scope->SetConfiguration(c, 6), 10s));
    scope->Simulate(Graph::GraphTime(std::chrono::system_clock::now()) + 0.1);
    device.reset();  // stops the simulation task before the vector goes
    ASSERT_FALSE(chunks.empty());
    EXPECT_EQ(chunks.back().mConfigurationId, 6u);
    EXPECT_FALSE(chunks.back().mTriggered);
}

TEST(KezOscilloscopeAndCableFactory, LogicAnalyzersComeFromTheGivenMaker)
{
    int made = 0;
    // The maker counts its calls and returns a null instrument. That is enough, as the test checks
    // just that the call reaches it.
    KezOscilloscopeAndCableFactory factory([&](const DependencyInjector&, KezDevice*, const SmartCableMetadata&) {
        ++made;
        return std::shared_ptr<KezInstrument>();
    });
    factory.CreateLogicAnalyzer(DependencyInjector{}, nullptr, SmartCableMetadata{});
    EXPECT_EQ(made, 1);
    EXPECT_THROW(
        KezOscilloscopeAndCableFactory{}.CreateLogicAnalyzer(DependencyInjector{}, nullptr, SmartCableMetadata{}),
        std::runtime_error);
}

}  // namespace
}  // namespace Zelkor::Testing
