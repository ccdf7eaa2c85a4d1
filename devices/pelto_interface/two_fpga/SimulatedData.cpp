// The simulated data stream of a simulated two-FPGA device: the bytes the device would send
// over USB, in its word layout and at the capture's bit rate, handed over buffer by buffer
// through HandleReadData on the device's simulated-data thread.
//
// A cycle of DeviceCalculateMixRate's shape repeats: Rd times one word per digital channel
// (bus-width samples, the earliest in the most significant bit; a 32-bit word goes as its
// later 16 samples first), then Ra times one group of 4 (16-bit bus) or 8 (32-bit bus)
// packed 12-bit samples per analog channel. Buffers are cut at the transfer size.
#include "pelto_interface/two_fpga/Pelto2FpgaDevice.h"

#include "pelto_interface/RateUtilities.h"
#include "pelto_interface/simulation/AnalogSignals.h"
#include "pelto_interface/two_fpga/TestSignals.h"

#include "Analyzer/SimulationChannelDescriptor.h"
#include "simulation_provider/SimulationProvider.h"
#include "zelkor_base/Logging.h"
#include "zelkor_base/Utilities.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <map>

namespace Zelkor {

namespace {

using Ticks = std::chrono::duration<int64_t, std::ratio<1, 10000000>>;

// An analog group's 12-bit codes, sample j in bits 12j and up of low (then high) and unit u
// of the stream in bits 16u and up.
struct PackedGroup
{
    uint64_t low = 0;
    uint64_t high = 0;
};

template <uint32_t kSamples>
PackedGroup PackGroup(const int16_t* codes)
{
    const auto code = [codes](uint32_t j) { return static_cast<uint64_t>(codes[j] & 0xFFF); };
    if constexpr (kSamples == 4)
        return {code(0) | code(1) << 12 | code(2) << 24 | code(3) << 36, 0};
    else
        return {code(0) | code(1) << 12 | code(2) << 24 | code(3) << 36 | code(4) << 48 | code(5) << 60,
                code(5) >> 4 | code(6) << 8 | code(7) << 20};
}

int64_t SystemTicks()
{
    return std::chrono::duration_cast<Ticks>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

void Pelto2FpgaDevice::SetPacingClock(PacingClock clock) { mPacingClock = std::move(clock); }

void Pelto2FpgaDevice::StartSimulatedCapture(const DeviceSettings& settings, uint32_t busWidth, uint32_t transferSize)
{
    // The running thread reads the members below: end it before they change.
    StopSimulatedDataThread();
    const SampleRateOption option = settings.GetSampleRateOption();
    mSimulationDigitalRateHz = option.HasDigitalRate() ? option.DigitalSampleRateHz() : 0;
    mSimulationAnalogRateHz = option.HasAnalogRate() ? option.AnalogSampleRateHz() : 0;
    mFakeChannels.clear();
    for (uint32_t i = 0; i < settings.NumChannels(); ++i)
        if (settings.ChannelConfigByIndex(i).IsDigitalEnabled())
            mFakeChannels.emplace_back(i, mSimulationDigitalRateHz);
    mCaptureSettings = std::make_unique<DeviceSettings>(settings);
    StartSimulatedDataThread([this, busWidth, transferSize] { FakeReadThread(busWidth, transferSize); });
}

void Pelto2FpgaDevice::PrepareSimulationSources()
{
    ClearSimulationSources();
    if (!mSimulationProvider || mCaptureSettings->NumEnabledDigitalChannels() == 0)
        return;
    mSimulationProvider->SetSimulationSampleRate(mCaptureSettings->GetSampleRateOption().DigitalSampleRateHz());
    for (void* analyzer : mSimulationProvider->GetSimulationAnalyzers())
        AddSimulationSource([provider = mSimulationProvider, analyzer](uint64_t minimum, uint32_t rate,
                                                                       SimulationChannelDescriptor** out) {
            return provider->GenerateSimulationData(analyzer, minimum, rate, out);
        });
}

void Pelto2FpgaDevice::ApplyDescriptors()
{
    std::map<uint32_t, SimulationChannelDescriptor*> byChannel;
    for (const auto& source : mSimulationSources)
    {
        SimulationChannelDescriptor* descriptors = nullptr;
        const uint32_t count =
            source(mSamplesPerBuffer + mSimulationSampleCursor, mSimulationDigitalRateHz, &descriptors);
        for (uint32_t i = 0; i < count && descriptors; ++i)
        {
            SimulationChannelDescriptor& descriptor = descriptors[i];
            // Transitions at another rate would need resampling: such a waveform is left out.
            if (descriptor.GetSampleRate() != mSimulationDigitalRateHz)
            {
                ZLOG_WARN(Loggers::device, "simulation of channel {} at {} Hz left out: the capture runs at {} Hz",
                          descriptor.GetChannel().mChannelIndex, descriptor.GetSampleRate(), mSimulationDigitalRateHz);
                continue;
            }
            byChannel[descriptor.GetChannel().mChannelIndex] = &descriptor;
        }
    }
    const uint32_t d = mCaptureSettings->NumEnabledDigitalChannels();
    for (uint32_t k = 0; k < d && k < mFakeChannels.size(); ++k)
    {
        const auto it = byChannel.find(mFakeChannels[k].GetChannelIndex());
        if (it == byChannel.end())
            continue;
        const auto* data = static_cast<const SimulationChannelDescriptorData*>(it->second->GetData());
        mFakeChannels[k].SetTransitions(&data->mTransitions);
        mFakeChannels[k].SetState(it->second->GetInitialBitState() == BitState::High ? 1 : 0);
    }
}

void Pelto2FpgaDevice::FakeReadThread(uint32_t busWidth, uint32_t transferSize)
{
    Utilities::SetThreadName("FakePelto2Usb");
    try
    {
        PrepareSimulationSources();
        mBytesDelivered = 0;
        mBytesPerSecond = mCaptureSettings->GetRequiredBitRate() / 8;
        mPaceStartTicks = 0;
        if (!mPacingClock.now)
            mPacingClock = {&SystemTicks, [this](int64_t until) {
                                SleepUntilOrInterrupted(std::chrono::system_clock::time_point(
                                    std::chrono::duration_cast<std::chrono::system_clock::duration>(Ticks(until))));
                            }};

        uint32_t analogCount = 0;
        uint32_t digitalCount = 0;
        for (uint32_t i = 0; i < mCaptureSettings->NumChannels(); ++i)
        {
            analogCount += mCaptureSettings->ChannelConfigByIndex(i).IsAnalogEnabled() ? 1 : 0;
            digitalCount += mCaptureSettings->ChannelConfigByIndex(i).IsDigitalEnabled() ? 1 : 0;
        }
        const SampleRateOption option = mCaptureSettings->GetSampleRateOption();
        const uint32_t w = option.AnalogSampleRateHz();
        const uint32_t digitalRate = option.HasDigitalRate() ? option.DigitalSampleRateHz() : 0;
        const uint32_t analogRate =
            option.HasAnalogRate() ? (option.IsDownsampled() ? option.AnalogPhysicalSampleRateHz() : w) : 0;
        // Nothing to send (refused by StartSampling already) or nothing to pace by.
        if (digitalCount + analogCount == 0 || (digitalRate == 0 && analogRate == 0) || mBytesPerSecond == 0 ||
            transferSize == 0)
        {
            ZLOG_ERROR(Loggers::device, "simulated capture without channels or rate: nothing to send");
            InvokeErrorCallbacks(PeltoError{PeltoErrorCode::DeviceSetupFailureException, "no channel is enabled"});
            return;
        }
        const MixRate mix = DeviceCalculateMixRate(digitalCount, analogCount, digitalRate, analogRate, busWidth, 12);

        mFakeBuffer = AllocateRecoverable(transferSize);
        mFakeBufferSize = transferSize;
        mFakeWritePosition = 0;

        mSimulationFunctionCount = static_cast<uint32_t>(mSimulationSources.size());
        const uint64_t cycleBytes = static_cast<uint64_t>(mix.digitalWords + mix.analogWords) * busWidth / 8;
        mSamplesPerBuffer = (transferSize + cycleBytes - 1) / cycleBytes * busWidth * mix.digitalRatio;
        mSimulationSampleCursor = 0;

        ApplyDescriptors();
        SeedRandomLevel();
        // One thread makes the stream: each random channel draws from its own generator,
        // seeded from the shared source.
        std::vector<TestSignalStream> generators;
        generators.reserve(mCaptureSettings->NumEnabledAnalogChannels());
        for (uint32_t m = 0; m < mCaptureSettings->NumEnabledAnalogChannels(); ++m)
            generators.emplace_back(w, analogRate, m, TestSignalStream::RandomSource::Own);

        const uint32_t d = std::min<uint32_t>(mCaptureSettings->NumEnabledDigitalChannels(),
                                              static_cast<uint32_t>(mFakeChannels.size()));
        const uint32_t a = std::min<uint32_t>(analogCount, static_cast<uint32_t>(generators.size()));
        // One cycle's 16-bit units through `out`: Word(unit), or Group(packed, units) for the
        // `samples` (4 or 8) packed 12-bit samples of an analog group.
        const auto writeCycle = [&](auto& out, auto samples) {
            constexpr uint32_t kSamples = decltype(samples)::value;
            for (uint32_t r = 0; r < mix.digitalRatio; ++r)
                for (uint32_t k = 0; k < d; ++k)
                {
                    const uint16_t first = mFakeChannels[k].NextWord();
                    if (busWidth == 32)
                        out.Word(mFakeChannels[k].NextWord());
                    out.Word(first);
                }
            for (uint32_t r = 0; r < mix.analogRatio; ++r)
                for (uint32_t m = 0; m < a; ++m)
                {
                    out.Group(PackGroup<kSamples>(generators[m].Take(kSamples)), kSamples * 12 / 16);
                }
        };
        // A cycle that ends before the buffer's last unit holds no hand-over: its bytes go
        // straight into the buffer, little-endian units as PushFakeWord writes them.
        static_assert(std::endian::native == std::endian::little);
        struct Direct
        {
            uint8_t* at;
            void Word(uint16_t unit)
            {
                std::memcpy(at, &unit, 2);
                at += 2;
            }
            void Group(PackedGroup packed, uint32_t units)
            {
                std::memcpy(at, &packed.low, units > 4 ? 8 : 2 * units);
                if (units > 4)
                    std::memcpy(at + 8, &packed.high, 2 * units - 8);
                at += 2 * units;
            }
        };
        struct ByUnit
        {
            Pelto2FpgaDevice& device;
            void Word(uint16_t unit) { device.PushFakeWord(unit); }
            void Group(PackedGroup packed, uint32_t units)
            {
                for (uint32_t u = 0; u < units; ++u)
                    device.PushFakeWord(
                        static_cast<uint16_t>(u < 4 ? packed.low >> (16 * u) : packed.high >> (16 * (u - 4))));
            }
        };
        const auto run = [&](auto samples) {
            ByUnit byUnit{*this};
            // A cycle can be a few bytes: the stop is looked for every 256 cycles (the pacing
            // sleep watches for it all the time).
            for (uint32_t cycle = 1;; ++cycle)
            {
                if (mFakeWritePosition + cycleBytes < mFakeBufferSize)
                {
                    Direct direct{mFakeBuffer.get() + mFakeWritePosition};
                    writeCycle(direct, samples);
                    mFakeWritePosition += static_cast<uint32_t>(cycleBytes);
                }
                else
                {
                    writeCycle(byUnit, samples);
                }
                if ((cycle & 255) == 0)
                    ThrowIfInterrupted();
            }
        };
        if (busWidth == 32)
            run(std::integral_constant<uint32_t, 8>{});
        else
            run(std::integral_constant<uint32_t, 4>{});
    }
    catch (const RecoverableMemoryException&)
    {
        mFakeBuffer.reset();
        InvokeErrorCallbacks(PeltoError{PeltoErrorCode::MemoryException, {}});
    }
    catch (const ThreadInterrupted&)
    {
        mFakeBuffer.reset();  // the undelivered buffer
    }
}

void Pelto2FpgaDevice::PushFakeWord(uint16_t word)
{
    // Fast path: both bytes fit and nothing is due.
    if (mFakeWritePosition + 2 < mFakeBufferSize)
    {
        mFakeBuffer[mFakeWritePosition] = static_cast<uint8_t>(word);
        mFakeBuffer[mFakeWritePosition + 1] = static_cast<uint8_t>(word >> 8);
        mFakeWritePosition += 2;
        return;
    }
    mDeliveredThisPush = false;
    if (mFakeWritePosition == mFakeBufferSize)
        DeliverBuffer();
    mFakeBuffer[mFakeWritePosition++] = static_cast<uint8_t>(word);
    if (mFakeWritePosition == mFakeBufferSize)
        DeliverBuffer();
    mFakeBuffer[mFakeWritePosition++] = static_cast<uint8_t>(word >> 8);
    if (!mDeliveredThisPush)
        return;
    mSimulationSampleCursor += mSamplesPerBuffer;
    for (const auto& source : mSimulationSources)
    {
        SimulationChannelDescriptor* scratch = nullptr;
        // Generates ahead of the next buffer; the answer is read through the descriptors.
        source(mSimulationSampleCursor + mSamplesPerBuffer, mSimulationDigitalRateHz, &scratch);
    }
}

void Pelto2FpgaDevice::DeliverBuffer()
{
    HandleReadData(Buffer{std::move(mFakeBuffer), mFakeBufferSize});
    mBytesDelivered += mFakeBufferSize;
    mDeliveredThisPush = true;
    PaceOutput();
    mFakeBuffer = AllocateRecoverable(mFakeBufferSize);
    mFakeWritePosition = 0;
}

void Pelto2FpgaDevice::PaceOutput()
{
    int64_t now = mPacingClock.now();
    if (mPaceStartTicks == 0)
    {
        mPaceStartTicks = now;
        return;
    }
    const double target =
        static_cast<double>(mBytesDelivered) / static_cast<double>(mBytesPerSecond) * 10000000.0 + mPaceStartTicks;
    while (static_cast<double>(now) < target)
    {
        // Interruptible: a stop ends the sleep (ThreadInterrupted) however long it was.
        mPacingClock.sleepUntil(static_cast<int64_t>(std::ceil(target)));
        now = mPacingClock.now();
    }
}

}  // namespace Zelkor
