/*
 * Drives an eight-channel digital device over USB, or imitates one with random data.
 * PrepareCapture turns the chosen rate into a rate code, a low-speed divider and a transfer size,
 * which the start commands, the data paths and the simulation thread all read, so it has to run
 * before them. Rates below 200 kHz are sampled at 200 kHz: incoming data is thinned by the divider
 * before the data callbacks see it, and outgoing data is stretched by the same factor.
 */
#include "pelto_interface/pelto/PeltoDevice.h"

#include "pelto_interface/Contract.h"
#include "pelto_interface/LegacyProtocol.h"
#include "pelto_interface/RateUtilities.h"
#include "pelto_interface/SimulationOverlay.h"

#include "Analyzer/SimulationChannelDescriptor.h"
#include "base_device/DeviceErrors.h"
#include "zelkor_base/Logging.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <mutex>
#include <vector>

namespace Zelkor {

using namespace LegacyProtocol;

namespace {

constexpr uint32_t kBaseClock = 48000000;
constexpr uint32_t kLowestDeviceRate = 200000;
// The rate code of 200 kHz: 48000000 / 200000 - 1 = 239.
constexpr uint8_t kLowSpeedCode = 239;

bool ValidDivider(uint32_t divider) { return divider == 2 || divider == 4 || divider == 8; }

}  // namespace

// The order matters: the controller object is built from the command and reply endpoints, and the
// device id is read through that object.
PeltoDevice::PeltoDevice(std::shared_ptr<UsbDevice> usb) : LogicAnalyzerDevice(std::move(usb))
{
    BindEndpoints({kCommandOut, kReplyIn, kDataIn, kStreamWriteOut});
    mWriteEndpoint = Detail::FindEndpoint(kStreamWriteOut, *mUsbDevice);
    mControllerFeatures = std::make_unique<Fx2DeviceFeatures>(mUsbDevice, mCommandEndpoint, mReplyEndpoint);
    const uint64_t id = mControllerFeatures->ReadDeviceId();
    mDeviceId = {id, DeviceType::Pelto};
    ZLOG_INFO(Loggers::device, "Pelto Device ID: {:#x}", id);
}

PeltoDevice::PeltoDevice(DeviceId simulatedId) : LogicAnalyzerDevice(simulatedId) {}

// Sampling is stopped before mOnWriteData is cleared, because OnWrite requires that callback.
PeltoDevice::~PeltoDevice()
{
    Stop();
    mOnWriteData = nullptr;
}

DeviceSettings PeltoDevice::GetDeviceSettings()
{
    DeviceSettings settings(DeviceType::Pelto, mDeviceId, mSimulated);
    for (int i = 0; i < 8; ++i)
        settings.AddChannel(ChannelKind::Digital, ChannelMode::AlwaysEnabled, ChannelMode::NotPresent, 0, 0);
    settings.SetUsbSpeed(GetUsbSpeed());
    // Each rate offered here must pass the checks in PrepareCapture and ComputeTransferSize.
    settings.SetDigitalOnlyOptions({24000000, 16000000, 12000000, 8000000, 4000000, 2000000, 1000000, 500000, 250000,
                                    200000, 100000, 50000, 25000});
    return settings;
}

bool PeltoDevice::PrepareCapture(DeviceSettings& settings)
{
    // The running simulated-data thread reads the capture's members: stop it before they change.
    if (mSimulated)
        StopSimulatedDataThread();
    const uint32_t rate = settings.GetSampleRateOption().DigitalSampleRateHz();
    if (rate >= kLowestDeviceRate)
    {
        PELTO_REQUIRE(kBaseClock % rate == 0, "invalid sample rate");
        mLowSpeedDivider = 1;
        // 24 MHz gives code 1 and 200 kHz gives 239, so the code fits a byte for every rate in
        // this branch.
        mSampleRateCode = static_cast<uint8_t>(kBaseClock / rate - 1);
    }
    else
    {
        PELTO_REQUIRE(rate == 100000 || rate == 50000 || rate == 25000, "invalid sample rate");
        mSampleRateCode = kLowSpeedCode;
        // 100, 50 and 25 kHz give dividers 2, 4 and 8, the ones ValidDivider accepts.
        mLowSpeedDivider = kLowestDeviceRate / rate;
    }
    // Sized by the rate on the bus, not the requested one: low speeds always count as 200000 bytes
    // per second and get 4096 bytes.
    mTransferSize = ComputeTransferSize(static_cast<uint32_t>(rate * mLowSpeedDivider * 8));
    return true;
}

void PeltoDevice::StartSimulatedSampling(DeviceSettings& settings)
{
    // Set before the thread starts, since FakeReadThread divides by it.
    mSimulatedSampleRate = settings.GetSampleRateOption().DigitalSampleRateHz();
    StartSimulatedDataThread([this] { FakeReadThread(); });
}

uint32_t PeltoDevice::ComputeTransferSize(uint64_t bitsPerSecond)
{
    const uint32_t bytesPerSecond = static_cast<uint32_t>(bitsPerSecond >> 3);
    // Slightly below this bound the multiplier would truncate to 0 and fail the check.
    if (bytesPerSecond < 200000)
        return 4096;
    // 24 MHz yields 125.04, cut to 125, the highest multiplier allowed, and so 512000 bytes. 48
    // MHz passes the divisibility check in PrepareCapture but is rejected here.
    const auto multiplier = static_cast<int64_t>(bytesPerSecond / 1000000.0 * 5.2100840336134455);
    PELTO_REQUIRE(multiplier >= 1 && multiplier <= 125, fmt::format("Invalid multiplier: {}", multiplier));
    return static_cast<uint32_t>(multiplier * 4096);
}

void PeltoDevice::WriteStartCommand()
{
    const uint8_t command[2] = {kStart, mSampleRateCode};
    mUsbDevice->Write(mCommandEndpoint, command, sizeof command, "start");
}

void PeltoDevice::HandleReadData(Buffer buffer)
{
    buffer.size = ContractReadData(buffer.data.get(), buffer.size);
    InvokeDataCallbacks(std::move(buffer));
}

uint64_t PeltoDevice::ContractReadData(uint8_t* bytes, uint64_t received)
{
    if (mLowSpeedDivider == 1)
        return received;
    PELTO_REQUIRE(ValidDivider(mLowSpeedDivider),
                  fmt::format("_LowSpeedDivider is not a valid size: {}", mLowSpeedDivider));
    // Bounded by the bytes that arrived: a short transfer holds fewer than mTransferSize.
    const uint64_t kept = std::min<uint64_t>(mTransferSize, received) / mLowSpeedDivider;
    // Keeps the first byte of each group, in place. The source index is ahead of the target, so no
    // byte is overwritten before it is read; with divider 4, byte 3 comes from byte 12.
    for (uint64_t k = 1; k < kept; ++k)
        bytes[k] = bytes[k * mLowSpeedDivider];
    return received / mLowSpeedDivider;
}

// Repeats each byte `divider` times in place. The buffer must hold mTransferSize bytes, as no
// length is passed in.
void PeltoDevice::ExpandWriteData(uint8_t* bytes)
{
    if (mLowSpeedDivider == 1)
        return;
    const uint64_t n = mTransferSize / mLowSpeedDivider;
    int64_t j = static_cast<int64_t>(n * mLowSpeedDivider) - 1;
    // Runs from the end down, because going up would overwrite sources still needed: with divider
    // 4, byte 1 feeds bytes 4 to 7 but is itself replaced by byte 0.
    for (; j >= 0; --j)
        bytes[j] = bytes[static_cast<uint64_t>(j) / mLowSpeedDivider];
    PELTO_REQUIRE(j == -1, "data expand algorithm failed.");
}

void PeltoDevice::OnWrite(uint8_t* buffer, uint32_t length, const PeltoError& error)
{
    if (error.code != PeltoErrorCode::NoException)
    {
        InvokeErrorCallbacks(PeltoErrorCode::OtherUsbException);
        return;
    }
    PELTO_REQUIRE(static_cast<bool>(mOnWriteData), "mOnWriteData is required.");
    // The callback supplies samples at the requested rate, so with divider 8 a 4096-byte buffer
    // asks for 512 bytes, which are then stretched to fill it.
    mOnWriteData(mDeviceId, buffer, length / mLowSpeedDivider);
    ExpandWriteData(buffer);
}

void PeltoDevice::SendStartWritingCommand()
{
    const uint8_t command[2] = {kStartWriting, mSampleRateCode};
    mUsbDevice->Write(mCommandEndpoint, command, sizeof command, "start writing");
}

void PeltoDevice::SendValueCommand(uint8_t value)
{
    if (mSimulated)
        return;
    const uint8_t command[2] = {kValue, value};
    mUsbDevice->Write(mCommandEndpoint, command, sizeof command, "value");
}

uint8_t PeltoDevice::SendQueryCommand()
{
    if (mSimulated)
        return 1;
    const uint8_t command = kModelQuery;
    mUsbDevice->Write(mCommandEndpoint, &command, 1, "query");
    uint8_t answer = 0;
    mUsbDevice->Read(mReplyEndpoint, &answer, 1, "query");
    return answer;
}

void PeltoDevice::GenerateRandomTransitions(uint8_t* buffer, uint32_t length, uint32_t meanGap)
{
    // A larger meanGap gives a smaller q and longer gaps: 5000 gives q = 6, so a draw of 6000
    // becomes 1000 samples. The two max calls prevent a division by zero here and in the draws
    // below.
    const uint32_t q = std::max<uint32_t>(1, 32767 / std::max<uint32_t>(1, meanGap));
    uint64_t next[8];
    for (auto& n : next)
        n = static_cast<uint64_t>(LegacyRand()) / q;
    uint8_t current = 0;
    uint64_t position = 0;
    while (position < length)
    {
        // Fills up to the earliest pending transition in one run; a transition at position 0 makes
        // this run empty and flips the bit at once.
        const uint64_t until = std::min<uint64_t>(length, *std::min_element(next, next + 8));
        std::fill(buffer + position, buffer + until, current);
        position = until;
        if (position >= length)
            break;
        for (int bit = 0; bit < 8; ++bit)
            if (next[bit] == position)
            {
                current ^= static_cast<uint8_t>(1u << bit);
                // The added 1 puts the next flip of this bit at a later sample, so the loop moves
                // on even when the draw is 0.
                next[bit] = position + 1 + static_cast<uint64_t>(LegacyRand()) / q;
            }
    }
}

void PeltoDevice::GenerateRandomTransitionsCached(uint8_t* buffer, uint32_t length)
{
    static std::mutex mutex;
    static std::vector<uint8_t> cached;
    std::lock_guard lock(mutex);
    // Only the length selects the data: repeated calls of one length get the same bytes, and
    // another length replaces them. The lock covers the copy too, since another caller could
    // resize the vector.
    if (cached.size() != length)
    {
        cached.resize(length);
        GenerateRandomTransitions(cached.data(), length, 5000);
    }
    std::copy(cached.begin(), cached.end(), buffer);
}

void PeltoDevice::ModifyFakeData(uint8_t* buffer, uint32_t samples, uint64_t firstSample, uint32_t multiplier,
                                 uint32_t bit, BitState initial, const SimulationChannelDescriptorData& record)
{
    // The read position is kept per transition list, keyed by its address, so the next block
    // resumes where this one ended. The list must therefore stay at the same address between
    // blocks.
    uint64_t& position = mSimulationReadPositions[&record.mTransitions];
    OverlayRequest request;
    request.transitions = record.mTransitions;
    request.initialHigh = initial == BitState::High;
    request.firstSample = firstSample;
    request.samples = samples;
    request.multiplier = multiplier;
    request.lowSpeedDivider = mLowSpeedDivider;
    const auto mask = static_cast<uint8_t>(1u << bit);
    position = OverlayTransitions(request, position, [&](uint32_t j, bool high) {
        buffer[j] = high ? static_cast<uint8_t>(buffer[j] | mask) : static_cast<uint8_t>(buffer[j] & ~mask);
    });
}

void PeltoDevice::FakeReadThread()
{
    // Eight random channels at the chosen rate, one transfer at a time, paced to real time.
    SeedLegacyRandom(static_cast<uint32_t>(std::time(nullptr)));
    const auto start = std::chrono::system_clock::now();
    // Matches what a real transfer leaves after thinning: 4096 bytes at divider 8 become 512.
    const uint32_t size = std::max<uint32_t>(mTransferSize / mLowSpeedDivider, 1);
    uint64_t produced = 0;
    while (true)
    {
        // A new buffer each round, because ownership of the last one went to the callbacks.
        std::shared_ptr<uint8_t[]> bytes;
        try
        {
            bytes = AllocateRecoverable(size);
        }
        catch (const RecoverableMemoryException&)
        {
            InvokeErrorCallbacks(PeltoErrorCode::MemoryException);
            return;
        }
        GenerateRandomTransitions(bytes.get(), size, 5000);
        ThrowIfInterrupted();
        InvokeDataCallbacks(Buffer{std::move(bytes), size});
        produced += size;
        // The deadline comes from the start time and the total produced, so delays and rounding do
        // not add up. At 25 kHz, blocks of 512 are due at 20 ms, 40 ms and 61 ms.
        SleepUntilOrInterrupted(start + std::chrono::milliseconds(produced * 1000 / mSimulatedSampleRate));
    }
}

}  // namespace Zelkor
