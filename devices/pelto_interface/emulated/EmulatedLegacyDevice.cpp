/*
 * Connects the emulated analyzer to the emulated USB bus and keeps the state its command handlers
 * work on. Host transfers enter through OnPipe, which serves replies from a queue and passes
 * command packets to HandleCommandLocked, while StreamSource fills reads of the data endpoint.
 * Both work under mMutex, and the bus action a command asks for is carried out after the mutex is
 * released. Attach has to run for each new running USB device, whether it comes from plugging in,
 * the boot loader or re-enumeration, because it installs the pipe handler and the stream source.
 */
#include "pelto_interface/emulated/EmulatedLegacyDevice.h"

#include "pelto_interface/LegacyProtocol.h"

#include "firmware/emulated/EmulatedControllerBootLoader.h"

#include <fmt/format.h>

#include <algorithm>

namespace Zelkor {

using namespace LegacyProtocol;

namespace {

// Any type not named here is treated as FX2 and gets the short packet fields.
bool IsFx3Type(DeviceType type) { return type == DeviceType::PeltoQor8 || type == DeviceType::PeltoQor16; }

}  // namespace

// Serves the data endpoint: holds reads until a start command, then fills them.
class EmulatedLegacyDevice::StreamSource : public EmulatedBulkSource
{
public:
    explicit StreamSource(std::weak_ptr<EmulatedLegacyDevice> owner, std::chrono::microseconds pace)
        : mOwner(std::move(owner)), mPace(pace)
    {
    }

    // An empty result leaves the read waiting, with retryAt as the time to ask again. The maximum
    // time means no retry by the clock; a start command ends that wait through Kick.
    std::optional<EmulatedReadOutcome> Next(std::span<uint8_t> buffer, Clock::time_point now,
                                            Clock::time_point& retryAt) override
    {
        const auto owner = mOwner.lock();
        if (!owner)
        {
            retryAt = Clock::time_point::max();
            return std::nullopt;
        }
        if (now < mNextAt)
        {
            retryAt = mNextAt;
            return std::nullopt;
        }
        std::lock_guard lock(owner->mMutex);
        if (!owner->mStreaming)
        {
            retryAt = Clock::time_point::max();
            return std::nullopt;
        }
        // Set before the fault checks, so a failed read also uses up its time slot. With a pace of
        // 1000 microseconds, a read served at t holds the next until t + 1000.
        mNextAt = now + mPace;
        // A failed read does not advance mStreamed, so the next good read continues at the same
        // stream byte.
        if (owner->TakeFaultLocked(LegacyFault::StreamError))
            return EmulatedReadOutcome{UsbStatus::Io, 0, false};
        uint32_t length = static_cast<uint32_t>(buffer.size());
        uint32_t shortLength = 0;
        // The fault can only shorten a read. A 512-byte buffer with parameter 100 gets 100 bytes,
        // and the next read starts at the byte after them, so the pattern has no gap.
        if (owner->TakeFaultLocked(LegacyFault::ShortStreamRead, &shortLength))
            length = std::min(length, shortLength);
        // The generator runs with the device's mutex held, so it must not call device methods that
        // lock it again.
        owner->mGenerator(owner->mStreamed, buffer.first(length));
        owner->mStreamed += length;
        owner->mChanged.notify_all();
        return EmulatedReadOutcome{UsbStatus::Success, length, false};
    }

private:
    // Weak because the device owns this source through mSource; a shared pointer would keep both
    // alive forever.
    std::weak_ptr<EmulatedLegacyDevice> mOwner;
    const std::chrono::microseconds mPace;
    Clock::time_point mNextAt{};
};

EmulatedLegacyDevice::EmulatedLegacyDevice(std::shared_ptr<EmulatedUsbBus> bus, EmulatedLegacyOptions options)
    : mBus(std::move(bus)), mOptions(std::move(options)), mFaultsLeft(mOptions.faults.size())
{
    for (std::size_t i = 0; i < mFaultsLeft.size(); ++i)
        mFaultsLeft[i] = mOptions.faults[i].times;
    // A chip size of 0 selects the full address range. That also keeps mEeprom from being empty,
    // which the modulo in EepromAtLocked depends on. Bytes start as 0xFF.
    const uint32_t range = IsFx3() ? 4096 : 256;
    mEeprom.assign(mOptions.eepromChipSize ? mOptions.eepromChipSize : range, 0xFF);
    // The lowest byte goes first: an id of 0x1122 puts 0x22 at kDeviceIdOffset, 0x11 after it and
    // zeros in the other six.
    for (uint32_t i = 0; i < 8; ++i)
        EepromAtLocked(kDeviceIdOffset + i) = static_cast<uint8_t>(mOptions.deviceId >> (8 * i));
}

EmulatedLegacyDevice::~EmulatedLegacyDevice() = default;

std::shared_ptr<EmulatedLegacyDevice> EmulatedLegacyDevice::Plug(std::shared_ptr<EmulatedUsbBus> bus,
                                                                 EmulatedLegacyOptions options)
{
    auto device = std::make_shared<EmulatedLegacyDevice>(bus, std::move(options));
    // The source needs a weak pointer to the device, which does not exist until make_shared has
    // returned, so the constructor cannot create it. It has to be in place before Attach hands it
    // to the USB device.
    device->mSource = std::make_shared<StreamSource>(device, device->mOptions.streamPace);
    device->Attach(bus->Plug(device->RunningConfig()));
    return device;
}

std::shared_ptr<EmulatedLegacyDevice> EmulatedLegacyDevice::PlugInBootLoader(std::shared_ptr<EmulatedUsbBus> bus,
                                                                             EmulatedLegacyOptions options)
{
    auto device = std::make_shared<EmulatedLegacyDevice>(bus, std::move(options));
    device->mSource = std::make_shared<StreamSource>(device, device->mOptions.streamPace);
    EmulatedBootLoaderConfig loader;
    loader.bootDevice = device->RunningConfig();
    // The boot stage shows the same ids, serial and port as the running device but has no
    // endpoints.
    loader.bootDevice.endpoints.clear();
    loader.runningDevice = device->RunningConfig();
    // The callback captures a weak pointer so that the boot loader, which this device holds, does
    // not keep the device alive in turn. If the device is already gone, nothing is attached.
    std::weak_ptr<EmulatedLegacyDevice> weak = device;
    loader.onRunning = [weak](const std::shared_ptr<EmulatedUsbDevice>& running) {
        if (auto self = weak.lock())
            self->Attach(running);
    };
    device->mBootLoader = PlugEmulatedBootLoader(bus, device->mOptions.type, std::move(loader));
    return device;
}

EmulatedDeviceConfig EmulatedLegacyDevice::RunningConfig() const
{
    EmulatedDeviceConfig usb;
    usb.busNumber = mOptions.busNumber;
    usb.portChain = mOptions.portChain;
    usb.vendorId = mOptions.vendorId;
    usb.productId = mOptions.productId;
    usb.serial = mOptions.serial;
    usb.maximumTransferSize = mOptions.maximumTransferSize;
    usb.endpoints = mOptions.endpoints;
    // These defaults apply only when the options list no endpoints. A list given there is used as
    // it is, without adding the FX2 stream-write endpoint.
    if (usb.endpoints.empty())
    {
        const uint16_t packet = mOptions.superSpeed ? 1024 : 512;
        usb.endpoints = {{kCommandOut, UsbTransferType::Bulk, packet},
                         {kReplyIn, UsbTransferType::Bulk, packet},
                         {kDataIn, UsbTransferType::Bulk, packet}};
        if (!IsFx3())
            usb.endpoints.push_back({kStreamWriteOut, UsbTransferType::Bulk, packet});
    }
    return usb;
}

void EmulatedLegacyDevice::Attach(const std::shared_ptr<EmulatedUsbDevice>& device)
{
    // The USB device stores this handler and mDevice holds the USB device, so a shared pointer
    // here would form a cycle. Once the owner is gone, transfers end with NoDevice.
    std::weak_ptr<EmulatedLegacyDevice> weak = weak_from_this();
    device->SetPipeHandler([weak](uint8_t endpoint, uint8_t* data, uint32_t length, uint32_t, uint32_t& transferred) {
        transferred = 0;
        auto self = weak.lock();
        return self ? self->OnPipe(endpoint, data, length, transferred) : UsbStatus::NoDevice;
    });
    device->SetBulkSource(kDataIn, mSource);
    std::lock_guard lock(mMutex);
    mDevice = device;
    // A newly attached device is always idle; the host must send a start command again after
    // re-enumeration.
    mStreaming = false;
}

std::shared_ptr<EmulatedUsbDevice> EmulatedLegacyDevice::UsbDevice() const
{
    std::lock_guard lock(mMutex);
    return mDevice;
}

bool EmulatedLegacyDevice::IsFx3() const { return IsFx3Type(mOptions.type); }

void EmulatedLegacyDevice::Unplug()
{
    // UsbDevice() copies the pointer and releases the mutex before the bus is called. With no
    // running device attached, nothing happens.
    const auto device = UsbDevice();
    if (device)
        mBus->Unplug(device);
}

UsbStatus EmulatedLegacyDevice::OnPipe(uint8_t endpoint, uint8_t* data, uint32_t length, uint32_t& transferred)
{
    // Filled in under the mutex and acted on after it is released, together with a copy of the
    // device pointer.
    After after = After::Nothing;
    std::shared_ptr<EmulatedUsbDevice> device;
    {
        std::lock_guard lock(mMutex);
        if (endpoint == kReplyIn)
        {
            // The fault is tested first, so it is used up even when no reply is waiting. Queued
            // bytes survive a forced timeout and go to the next read. An empty queue times out at
            // once, without waiting.
            if (TakeFaultLocked(LegacyFault::ReplyTimeout) || mReplies.empty())
                return UsbStatus::Timeout;
            // A reply may be read in pieces: with 10 bytes queued, a read of 4 takes the first 4
            // and leaves 6.
            transferred = static_cast<uint32_t>(std::min<std::size_t>(length, mReplies.size()));
            std::copy_n(mReplies.begin(), transferred, data);
            mReplies.erase(mReplies.begin(), mReplies.begin() + transferred);
            return UsbStatus::Success;
        }
        if (endpoint == kStreamWriteOut)
        {
            // Data for this endpoint is accepted in full and dropped.
            transferred = length;
            return UsbStatus::Success;
        }
        if (endpoint != kCommandOut)
            return UsbStatus::Pipe;
        // Counted before the fault test, so a fault set to start with packet 3 already applies to
        // the third packet itself. A write that fails here still counts, but its command is not
        // carried out.
        CountPacketLocked(std::span<const uint8_t>(data, length));
        if (TakeFaultLocked(LegacyFault::CommandWriteFails))
            return UsbStatus::Io;
        transferred = length;
        after = HandleCommandLocked(std::span<const uint8_t>(data, length));
        device = mDevice;
        mChanged.notify_all();
    }
    // StreamSource::Next locks mMutex, so the kick has to wait until the block above has released
    // it.
    if (after == After::KickStream && device)
        device->Kick(kDataIn);
    if (after == After::ReEnumerate && device)
    {
        // The bus returns a new device object, which cannot answer until Attach has given it this
        // object's handlers.
        auto running = mBus->ReEnumerate(device, RunningConfig());
        Attach(running);
    }
    return UsbStatus::Success;
}

void EmulatedLegacyDevice::CountPacketLocked(std::span<const uint8_t> packet)
{
    ++mPacketsWritten;
    // An empty packet has no command byte, so it counts only towards the total.
    if (!packet.empty())
        ++mPacketsWrittenByCommand[packet[0]];
}

bool EmulatedLegacyDevice::TakeFaultLocked(LegacyFault fault, uint32_t* parameter)
{
    for (std::size_t i = 0; i < mFaultsLeft.size(); ++i)
    {
        const EmulatedLegacyFault& chosen = mOptions.faults[i];
        // A fault tied to a command counts packets with that command byte only. With fromPacket 3
        // and times 2, it stays hidden for the first two such packets and then shows at the next
        // two checks for its kind. Used-up entries are skipped, so a later entry of the same kind
        // can take over.
        const uint64_t written = chosen.command ? mPacketsWrittenByCommand[*chosen.command] : mPacketsWritten;
        if (chosen.kind != fault || mFaultsLeft[i] == 0 || written < chosen.fromPacket)
            continue;
        --mFaultsLeft[i];
        if (parameter)
            *parameter = chosen.parameter;
        return true;
    }
    return false;
}

void EmulatedLegacyDevice::ReplyLocked(std::span<const uint8_t> bytes)
{
    mReplies.insert(mReplies.end(), bytes.begin(), bytes.end());
}

void EmulatedLegacyDevice::ViolationLocked(std::string text) { mViolations.push_back(std::move(text)); }

// Addresses wrap at the chip size, as on a chip smaller than the address range: address 300 on a
// 256-byte chip is byte 44. The reference serves both reads and writes.
uint8_t& EmulatedLegacyDevice::EepromAtLocked(uint32_t address) { return mEeprom[address % mEeprom.size()]; }

void EmulatedLegacyDevice::SetBoard(std::shared_ptr<EmulatedLegacyBoard> board)
{
    std::lock_guard lock(mMutex);
    // A null pointer removes the board and leaves the shared handling alone.
    mBoard = std::move(board);
}

std::vector<uint8_t> EmulatedLegacyDevice::Eeprom() const
{
    std::lock_guard lock(mMutex);
    return mEeprom;
}

void EmulatedLegacyDevice::SetEeprom(uint32_t offset, std::span<const uint8_t> bytes)
{
    std::lock_guard lock(mMutex);
    // Wraps like a host write and can overwrite the device id stored at construction.
    for (std::size_t i = 0; i < bytes.size(); ++i)
        EepromAtLocked(static_cast<uint32_t>(offset + i)) = bytes[i];
}

void EmulatedLegacyDevice::SetI2cDevice(uint8_t address, std::vector<uint8_t> bytes)
{
    std::lock_guard lock(mMutex);
    mI2cDevices[address] = std::move(bytes);
}

std::vector<EmulatedI2cTransfer> EmulatedLegacyDevice::I2cTransfers() const
{
    std::lock_guard lock(mMutex);
    return mI2cTransfers;
}

void EmulatedLegacyDevice::SetQueryByte(uint8_t value)
{
    std::lock_guard lock(mMutex);
    mQueryByte = value;
}

uint8_t EmulatedLegacyDevice::Register(uint8_t reg) const
{
    std::lock_guard lock(mMutex);
    // Returns the stored value without asking the board, so it may differ from what a host read
    // answers.
    return mRegisters[reg];
}

void EmulatedLegacyDevice::SetRegister(uint8_t reg, uint8_t value)
{
    std::lock_guard lock(mMutex);
    // Sets the value silently: the board is not told and RegisterWrites() does not list it.
    mRegisters[reg] = value;
}

std::vector<std::pair<uint8_t, uint8_t>> EmulatedLegacyDevice::RegisterWrites() const
{
    std::lock_guard lock(mMutex);
    return mRegisterWrites;
}

std::vector<uint8_t> EmulatedLegacyDevice::ConfigurationData() const
{
    std::lock_guard lock(mMutex);
    return mConfiguration;
}

uint32_t EmulatedLegacyDevice::FpgaResets() const
{
    std::lock_guard lock(mMutex);
    return mFpgaResets;
}

std::vector<std::vector<uint8_t>> EmulatedLegacyDevice::Commands() const
{
    std::lock_guard lock(mMutex);
    return mCommands;
}

std::vector<std::string> EmulatedLegacyDevice::Violations() const
{
    std::lock_guard lock(mMutex);
    return mViolations;
}

uint32_t EmulatedLegacyDevice::ReEnumerations() const
{
    std::lock_guard lock(mMutex);
    return mReEnumerations;
}

void EmulatedLegacyDevice::SetStreamGenerator(StreamGenerator generator)
{
    std::lock_guard lock(mMutex);
    // Takes effect with the next stream read, whose offset continues from mStreamed and does not
    // restart at 0. The function must not be empty, since calling an empty std::function throws.
    mGenerator = std::move(generator);
}

bool EmulatedLegacyDevice::IsStreaming() const
{
    std::lock_guard lock(mMutex);
    return mStreaming;
}

uint64_t EmulatedLegacyDevice::StreamedBytes() const
{
    std::lock_guard lock(mMutex);
    // Counts over all starts; a later start or re-enumeration does not reset it.
    return mStreamed;
}

uint32_t EmulatedLegacyDevice::StartCount() const
{
    std::lock_guard lock(mMutex);
    return mStarts;
}

uint32_t EmulatedLegacyDevice::StopCount() const
{
    std::lock_guard lock(mMutex);
    return mStops;
}

bool EmulatedLegacyDevice::WaitForStreamedBytes(uint64_t bytes, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(mMutex);
    // The target is a total since construction, not an amount still to come, so it returns true at
    // once if already reached. It returns false if the timeout passes first.
    return mChanged.wait_for(lock, timeout, [&] { return mStreamed >= bytes; });
}

void EmulatedLegacyDevice::CounterPattern(uint64_t offset, std::span<uint8_t> bytes)
{
    // Each value depends only on its stream position, so the pattern is the same however reads are
    // split. From offset 254 the bytes are 254, 255, 0, 1.
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>((offset + i) & 0xFF);
}

}  // namespace Zelkor
