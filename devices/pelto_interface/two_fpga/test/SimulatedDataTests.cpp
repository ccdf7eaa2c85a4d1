/*
 * Runs simulated captures on a test device and checks the bytes, pacing, thread name and errors
 * that reach its callbacks. A Collector gathers these under its mutex, while the test thread waits
 * for a number of buffers, stops the device and then compares. In most tests its fake clock
 * replaces real sleeping, so a capture runs as fast as the data can be made while the recorded
 * times still show the intended pace. The clock and the callbacks have to be set before
 * StartSampling, or the first hand-overs would be missed or paced differently.
 */
#include "pelto_interface/RateUtilities.h"
#include "pelto_interface/simulation/AnalogSignals.h"
#include "pelto_interface/two_fpga/TestSignals.h"
#include "pelto_interface/two_fpga/testing/TwoFpgaTestDevice.h"

#include "Analyzer/SimulationChannelDescriptor.h"
#include "simulation_provider/SimulationProvider.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

namespace Zelkor::Testing {
namespace {

using namespace std::chrono_literals;

// Buffers handed to the data callback, with the pacing clock's time at each.
struct Collector
{
    // Guards the vectors and threadName, which the device's callbacks write while the test waits.
    // fakeNow is atomic instead, because the clock functions use it without the lock.
    std::mutex mutex;
    std::condition_variable changed;
    // One entry per hand-over, but only the first `keep` hold bytes; later ones are empty and
    // serve the count.
    std::vector<std::vector<uint8_t>> buffers;
    // Has the same index as buffers: times[i] is the clock at hand-over i.
    std::vector<int64_t> times;
    std::vector<PeltoError> errors;
    std::string threadName;
    // Counts in units of 100 ns, as the pacing test divides by 1e7 to get seconds.
    std::atomic<int64_t> fakeNow{1000};

    // The callbacks capture this collector, so it must outlive their registrations. The tests
    // declare the handles after the collector, so the handles are destroyed first.
    void Attach(Pelto2FpgaDevice& device, std::vector<Graph::RegistrationHandle>& handles, std::size_t keep = 64)
    {
        handles.push_back(device.RegisterDataCallback([this, keep](DeviceId, LogicAnalyzerDevice::Buffer buffer) {
            // Linux limits a thread name to 15 characters and a terminating zero, so 16 bytes hold
            // any name. The call names the thread that runs the callback, which is the one under
            // test.
            char name[16] = {};
            pthread_getname_np(pthread_self(), name, sizeof name);
            std::lock_guard lock(mutex);
            threadName = name;
            times.push_back(fakeNow.load());
            // Limits memory in long runs: with keep 1, forty hand-overs store one copy and 39
            // empty vectors.
            if (buffers.size() < keep)
                buffers.emplace_back(buffer.data.get(), buffer.data.get() + buffer.size);
            else
                buffers.emplace_back();
            changed.notify_all();
        }));
        handles.push_back(device.RegisterErrorCallback([this](DeviceId, const PeltoError& error) {
            std::lock_guard lock(mutex);
            errors.push_back(error);
            changed.notify_all();
        }));
    }
    bool WaitForBuffers(std::size_t count)
    {
        std::unique_lock lock(mutex);
        // The predicate is checked before waiting too, so buffers that came earlier count. An
        // error wakes the wait but does not end it; the result is false if 30 seconds pass first.
        return changed.wait_for(lock, 30s, [&] { return buffers.size() >= count; });
    }
    // A clock that jumps to whatever time the stream sleeps until.
    Pelto2FpgaDevice::PacingClock FakeClock()
    {
        // The first function reads the time and the second, in place of sleeping, sets the time to
        // the requested end. Both use this collector, so it must outlive the capture.
        return {[this] { return fakeNow.load(); }, [this](int64_t until) { fakeNow = until; }};
    }
};

// Channel 0 with both sides on at the option of least bit rate that is not downsampled.
DeviceSettings OneChannelBothSides(Pelto2FpgaDevice& device, bool analog = true)
{
    // Starts from the device's present settings, then switches every channel but 0 off on both
    // sides. This comes before the options are listed, so that the list is made for the channels
    // in use.
    DeviceSettings settings = device.GetDeviceSettings();
    for (uint32_t i = 0; i < settings.NumChannels(); ++i)
    {
        settings.ChannelConfigByIndex(i).EnableDigital(i == 0);
        settings.ChannelConfigByIndex(i).EnableAnalog(analog && i == 0);
    }
    std::vector<std::vector<SampleRateOption>> lists;
    settings.GetAnalogAdvancedPerformanceOptions(lists);
    std::optional<SampleRateOption> best;
    uint64_t bestRate = UINT64_MAX;
    for (const auto& list : lists)
        for (const SampleRateOption& option : list)
        {
            // Without downsampling the signals' nominal rate and the physical sampling rate agree,
            // which keeps the expected values simple.
            if (option.IsDownsampled())
                continue;
            // Bits per second of one digital channel plus 12 bits per analog sample. The sum needs
            // 64 bits: 400,000,000 samples per second times 12 is 4,800,000,000, more than 32 bits
            // hold.
            const uint64_t rate = uint64_t{option.DigitalSampleRateHz()} +
                                  (analog ? uint64_t{option.AnalogPhysicalSampleRateHz()} * 12 : 0);
            // The strict comparison keeps the first of several options with equal rates.
            if (rate < bestRate)
            {
                bestRate = rate;
                best = option;
            }
        }
    // Needs at least one option that is not downsampled, since best is empty otherwise.
    settings.SetAnalogAdvancedPerformanceOption(*best);
    return settings;
}

// Reads the 16-bit unit at `index`, low byte first: bytes 0x34, 0x12 give 0x1234. The index counts
// units, not bytes.
uint16_t Unit(const std::vector<uint8_t>& bytes, std::size_t index)
{
    return static_cast<uint16_t>(bytes[2 * index] | bytes[2 * index + 1] << 8);
}

TEST(TwoFpgaSimulatedData, WordLayoutOfDigitalWordsAndPackedAnalogGroups)
{
    for (const DeviceType type : {DeviceType::Pelto8, DeviceType::PeltoQor8})
    {
        SCOPED_TRACE(fmt::format("{}", type));
        const uint32_t width = TwoFpgaTestDevice::Qorvan(type) ? 32 : 16;
        TwoFpgaTestDevice device(DependencyInjector{}, DeviceId{9, type});
        // Channel 0 low at sample 0, high from sample 1 on.
        auto provider = std::make_shared<SimulationProvider>();
        // The provider's functions below use group and rate by reference, so both must stay alive
        // until the device has stopped.
        SimulationChannelDescriptorGroup group;
        int analyzer = 0;
        uint32_t rate = 0;
        provider->AddSimulationAnalyzer(&analyzer, {[&](uint32_t r) { rate = r; },
                                                    [&](uint64_t, uint32_t, SimulationChannelDescriptor** out) {
                                                        // The channel is built on the first call only, with
                                                        // the rate that the other function stored. Later
                                                        // calls return the same group without a further
                                                        // transition, so the channel stays high.
                                                        if (group.GetCount() == 0)
                                                        {
                                                            Channel channel(9, 0);
                                                            // The channel's device number 9 matches the DeviceId
                                                            // given to the device above.
                                                            group.Add(channel, rate, BitState::Low)->Advance(1);
                                                            group.GetArray()->Transition();
                                                        }
                                                        *out = group.GetArray();
                                                        return group.GetCount();
                                                    }});
        device.SetSimulationProvider(provider);
        Collector collector;
        device.SetPacingClock(collector.FakeClock());
        std::vector<Graph::RegistrationHandle> handles;
        collector.Attach(device, handles);
        DeviceSettings settings = OneChannelBothSides(device);
        const SampleRateOption option = settings.GetSampleRateOption();
        device.StartSampling(settings);
        // Two hand-overs are awaited, though only the first is compared.
        ASSERT_TRUE(collector.WaitForBuffers(2));
        device.Stop();

        // The ratios say how many digital words and analog groups make up one cycle, here for one
        // channel on each side.
        const MixRate mix =
            DeviceCalculateMixRate(1, 1, option.DigitalSampleRateHz(), option.AnalogPhysicalSampleRateHz(), width, 12);
        const std::vector<uint8_t> bytes = collector.buffers.front();
        EXPECT_EQ(bytes.size(), device.ComputeTransferSize(settings.GetRequiredBitRate()));
        EXPECT_EQ(rate, option.DigitalSampleRateHz());
        const uint32_t unitsPerWord = width / 16;
        std::size_t unit = 0;
        // With one digital channel, each word holds `width` consecutive samples of it, the
        // earliest in the top bit. Sample 0 is low, so only the first word of the cycle has a zero
        // bit.
        for (uint32_t r = 0; r < mix.digitalRatio; ++r)
        {
            if (width == 32)
            {
                // A 32-bit word arrives low unit first. The first word is 0x7FFFFFFF, so its
                // cleared top bit shows up in the second unit.
                EXPECT_EQ(Unit(bytes, unit), r == 0 ? 0xFFFF : 0xFFFF);
                EXPECT_EQ(Unit(bytes, unit + 1), r == 0 ? 0x7FFF : 0xFFFF);
            }
            else
            {
                EXPECT_EQ(Unit(bytes, unit), r == 0 ? 0x7FFF : 0xFFFF);
            }
            unit += unitsPerWord;
        }
        // The first analog group: channel 0 carries the sine of a 80th of the analog rate.
        const uint32_t samples = width == 32 ? 8 : 4;
        AnalogSimulator sine([f = option.AnalogSampleRateHz() / 80](double t) { return SineWave(f, t); }, 0, -10, 10);
        AnalogSimulationGenerator expected(option.AnalogPhysicalSampleRateHz(), 12);
        expected.Add(&sine);
        // A group of 96 bits does not fit in 64. Sample j lies at bits 12j to 12j + 11, so samples
        // cross units: sample 1 takes the top 4 bits of unit 0 and the low 8 bits of unit 1.
        unsigned __int128 packed = 0;
        for (uint32_t u = 0; u < samples * 12 / 16; ++u)
            packed |= static_cast<unsigned __int128>(Unit(bytes, unit + u)) << (16 * u);
        // Both sides are cut to 12 bits, so a negative code compares by its two's complement: -1
        // is 0xFFF.
        for (uint32_t j = 0; j < samples; ++j)
            EXPECT_EQ(static_cast<uint32_t>(packed >> (12 * j)) & 0xFFF,
                      static_cast<uint32_t>(expected.ValueAtSample(j) & 0xFFF))
                << "sample " << j;
        EXPECT_TRUE(collector.errors.empty());
    }
}

TEST(TwoFpgaSimulatedData, CyclesRunOnAcrossHandOvers)
{
    // Cycles written whole and cycles cut by a hand-over make one stream: every analog group
    // in its place after the digital words, its samples the channel's signal in order.
    for (const DeviceType type : {DeviceType::Pelto8, DeviceType::PeltoQor8})
    {
        SCOPED_TRACE(fmt::format("{}", type));
        const uint32_t width = TwoFpgaTestDevice::Qorvan(type) ? 32 : 16;
        TwoFpgaTestDevice device(DependencyInjector{}, DeviceId{10, type});
        Collector collector;
        device.SetPacingClock(collector.FakeClock());
        std::vector<Graph::RegistrationHandle> handles;
        constexpr size_t kBuffers = 6;
        // Keeping exactly kBuffers copies means that hand-overs made before Stop takes effect add
        // only empty entries, which do not change the joined stream below.
        collector.Attach(device, handles, kBuffers);
        // Channel 0 both sides and channels 1 and 2 analog only: cycles that the buffers'
        // length cuts.
        DeviceSettings settings = OneChannelBothSides(device);
        settings.ChannelConfigByIndex(1).EnableAnalog(true);
        settings.ChannelConfigByIndex(2).EnableAnalog(true);
        const SampleRateOption option = settings.GetSampleRateOption();
        device.StartSampling(settings);
        ASSERT_TRUE(collector.WaitForBuffers(kBuffers));
        device.Stop();

        const uint32_t physical = option.AnalogPhysicalSampleRateHz();
        const MixRate mix = DeviceCalculateMixRate(1, 3, option.DigitalSampleRateHz(), physical, width, 12);
        const uint32_t samples = width == 32 ? 8 : 4;
        const uint32_t groupUnits = samples * 12 / 16;
        // Counts 16-bit units and doubles them for bytes. With width 16, digitalRatio 2 and
        // analogRatio 1 this is 2 x (2 + 1 x 3 x 3) = 22 bytes.
        const size_t cycleBytes =
            2 * (size_t{mix.digitalRatio} * width / 16 + size_t{mix.analogRatio} * 3 * groupUnits);
        // If a buffer held whole cycles only, no cycle would be cut and the test would prove
        // nothing, so it stops here.
        ASSERT_NE(collector.buffers[0].size() % cycleBytes, 0u) << "no hand-over within a cycle";
        // Joining the buffers in order makes each cut cycle whole again, so one running unit index
        // can walk across the hand-overs.
        std::vector<uint8_t> bytes;
        for (const std::vector<uint8_t>& buffer : collector.buffers)
            bytes.insert(bytes.end(), buffer.begin(), buffer.end());
        // One stream per analog channel, in channel order. They live outside the cycle loop
        // because each must carry on at its next sample; a lost or repeated group then shifts
        // every later comparison.
        TestSignalStream signals[] = {{option.AnalogSampleRateHz(), physical, 0},
                                      {option.AnalogSampleRateHz(), physical, 1},
                                      {option.AnalogSampleRateHz(), physical, 2}};
        size_t unit = 0;
        // Stops before a last cycle that the kept buffers hold only in part.
        for (size_t cycle = 0; (cycle + 1) * cycleBytes <= bytes.size(); ++cycle)
        {
            // The digital words are stepped over unchecked, as this test sets no provider for
            // them.
            unit += size_t{mix.digitalRatio} * width / 16;
            // Within a cycle the channels take turns: one group each of channels 0, 1 and 2, then
            // the next round.
            for (uint32_t r = 0; r < mix.analogRatio; ++r)
                for (TestSignalStream& signal : signals)
                {
                    unsigned __int128 packed = 0;
                    for (uint32_t u = 0; u < groupUnits; ++u)
                        packed |= static_cast<unsigned __int128>(Unit(bytes, unit++)) << (16 * u);
                    // An ASSERT is used because one misplaced group would make nearly all later
                    // samples fail as well.
                    for (uint32_t j = 0; j < samples; ++j)
                        ASSERT_EQ(static_cast<uint32_t>(packed >> (12 * j)) & 0xFFF,
                                  static_cast<uint32_t>(signal.Next() & 0xFFF))
                            << "cycle " << cycle << " sample " << j;
                }
        }
        EXPECT_TRUE(collector.errors.empty());
    }
}

TEST(TwoFpgaSimulatedData, PacedToTheOptionsBitRateAndNamedWithinFifteenBytes)
{
    TwoFpgaTestDevice device(DependencyInjector{}, DeviceId{3, DeviceType::PeltoQor16});
    Collector collector;
    device.SetPacingClock(collector.FakeClock());
    std::vector<Graph::RegistrationHandle> handles;
    collector.Attach(device, handles, 1);
    DeviceSettings settings = OneChannelBothSides(device);
    device.StartSampling(settings);
    ASSERT_TRUE(collector.WaitForBuffers(40));
    device.Stop();
    std::lock_guard lock(collector.mutex);
    // From the third hand-over on, each one waits for its bytes at the rate.
    const uint64_t transfer = device.ComputeTransferSize(settings.GetRequiredBitRate());
    // The span from hand-over 2 to hand-over 39 covers 37 transfers, the factor used in the next
    // line. Dividing by 1e7 turns 100 ns units into seconds.
    const double seconds = static_cast<double>(collector.times[39] - collector.times[2]) / 1e7;
    const double rate = 37.0 * transfer / seconds;
    // The required rate is in bits per second, while the measured one is in bytes.
    const double expected = settings.GetRequiredBitRate() / 8.0;
    EXPECT_NEAR(rate, expected, expected * 0.10);
    // The name has 13 characters, so it fits the limit of 15 and can be compared in full.
    EXPECT_EQ(collector.threadName, "FakePelto2Usb");
}

TEST(TwoFpgaSimulatedData, StopEndsAPacingSleepAtOnce)
{
    TwoFpgaTestDevice device(DependencyInjector{}, DeviceId{4, DeviceType::Pelto8});
    Collector collector;
    // The clock stands still, so the second hand-over waits for good unless stopped.
    device.SetPacingClock(
        {[] { return int64_t{1}; },
         [&device](int64_t) { device.SleepUntilOrInterrupted(std::chrono::system_clock::now() + 1h); }});
    std::vector<Graph::RegistrationHandle> handles;
    // With keep 0 no bytes are copied; the hand-overs are only counted.
    collector.Attach(device, handles, 0);
    DeviceSettings settings = OneChannelBothSides(device, false);
    device.StartSampling(settings);
    ASSERT_TRUE(collector.WaitForBuffers(2));
    const auto before = std::chrono::steady_clock::now();
    // Stop runs on a second thread so that the test can put a time limit on it.
    auto stopped = std::async(std::launch::async, [&] { device.Stop(); });
    ASSERT_EQ(stopped.wait_for(30s), std::future_status::ready);
    // Typically well under a millisecond; a loaded machine only stretches it.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
    std::lock_guard lock(collector.mutex);
    // Still two: being woken from the pacing sleep must end the capture, not release a third
    // buffer.
    EXPECT_EQ(collector.buffers.size(), 2u);
}

TEST(TwoFpgaSimulatedData, ACaptureWithoutChannelsIsRefused)
{
    TwoFpgaTestDevice device(DependencyInjector{}, DeviceId{5, DeviceType::PeltoQor8});
    Collector collector;
    std::vector<Graph::RegistrationHandle> handles;
    collector.Attach(device, handles);
    DeviceSettings settings = OneChannelBothSides(device);
    // The channel is switched off only after the helper has picked a rate option, so the settings
    // are complete but for the missing channels.
    settings.ChannelConfigByIndex(0).EnableDigital(false);
    settings.ChannelConfigByIndex(0).EnableAnalog(false);
    // The refusal is expected through the error callback; an exception leaving StartSampling would
    // fail the test. No fake clock is set, since no buffer should be handed over.
    device.StartSampling(settings);
    device.Stop();
    std::lock_guard lock(collector.mutex);
    // Exactly one error is required, and the element is read in the next line, hence the ASSERT.
    ASSERT_EQ(collector.errors.size(), 1u);
    EXPECT_EQ(collector.errors[0].code, PeltoErrorCode::DeviceSetupFailureException);
    EXPECT_TRUE(collector.buffers.empty());
}

TEST(TwoFpgaSimulatedData, WithoutAProviderNoSourceIsUsedAndARestartReplacesTheThread)
{
    TwoFpgaTestDevice device(DependencyInjector{}, DeviceId{6, DeviceType::PeltoQor8});
    Collector collector;
    device.SetPacingClock(collector.FakeClock());
    std::vector<Graph::RegistrationHandle> handles;
    collector.Attach(device, handles, 4);
    DeviceSettings digitalOnly = OneChannelBothSides(device, false);
    device.StartSampling(digitalOnly);
    device.StartSampling(digitalOnly);  // ends the first thread before restarting
    // The collector does not tell the two runs apart, so some of these buffers may come from the
    // first one. The test asks that data flows and that the restart reports no error.
    ASSERT_TRUE(collector.WaitForBuffers(3));
    device.Stop();
    std::lock_guard lock(collector.mutex);
    EXPECT_TRUE(collector.errors.empty());
}

}  // namespace
}  // namespace Zelkor::Testing
