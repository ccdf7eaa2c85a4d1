#include "pelto_interface/emulated/EmulatedLegacyDevice.h"

#include "pelto_interface/LegacyProtocol.h"

#include "firmware/emulated/EmulatedControllerBootLoader.h"

#include <fmt/format.h>

#include <algorithm>

namespace Zelkor {

using namespace LegacyProtocol;

namespace {

// The device's own little-endian reader.
uint16_t Le16(std::span<const uint8_t> bytes, std::size_t at)
{
    return static_cast<uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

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
        mNextAt = now + mPace;
        if (owner->TakeFaultLocked(LegacyFault::StreamError))
            return EmulatedReadOutcome{UsbStatus::Io, 0, false};
        uint32_t length = static_cast<uint32_t>(buffer.size());
        uint32_t shortLength = 0;
        if (owner->TakeFaultLocked(LegacyFault::ShortStreamRead, &shortLength))
            length = std::min(length, shortLength);
        owner->mGenerator(owner->mStreamed, buffer.first(length));
        owner->mStreamed += length;
        owner->mChanged.notify_all();
        return EmulatedReadOutcome{UsbStatus::Success, length, false};
    }

private:
    std::weak_ptr<EmulatedLegacyDevice> mOwner;
    const std::chrono::microseconds mPace;
    Clock::time_point mNextAt{};
};

EmulatedLegacyDevice::EmulatedLegacyDevice(std::shared_ptr<EmulatedUsbBus> bus, EmulatedLegacyConfig config)
    : mBus(std::move(bus)), mConfig(std::move(config))
{
    const uint32_t range = IsFx3() ? 4096 : 256;
    mEeprom.assign(mConfig.eepromChipSize ? mConfig.eepromChipSize : range, 0xFF);
    for (uint32_t i = 0; i < 8; ++i)
        EepromAtLocked(kDeviceIdOffset + i) = static_cast<uint8_t>(mConfig.deviceId >> (8 * i));
}

EmulatedLegacyDevice::~EmulatedLegacyDevice() = default;

std::shared_ptr<EmulatedLegacyDevice> EmulatedLegacyDevice::Plug(std::shared_ptr<EmulatedUsbBus> bus,
                                                                 EmulatedLegacyConfig config)
{
    auto device = std::make_shared<EmulatedLegacyDevice>(bus, std::move(config));
    device->mSource = std::make_shared<StreamSource>(device, device->mConfig.streamPace);
    device->Attach(bus->Plug(device->RunningConfig()));
    return device;
}

std::shared_ptr<EmulatedLegacyDevice> EmulatedLegacyDevice::PlugInBootLoader(std::shared_ptr<EmulatedUsbBus> bus,
                                                                             EmulatedLegacyConfig config)
{
    auto device = std::make_shared<EmulatedLegacyDevice>(bus, std::move(config));
    device->mSource = std::make_shared<StreamSource>(device, device->mConfig.streamPace);
    EmulatedBootLoaderConfig loader;
    loader.bootDevice = device->RunningConfig();
    loader.bootDevice.endpoints.clear();
    loader.runningDevice = device->RunningConfig();
    std::weak_ptr<EmulatedLegacyDevice> weak = device;
    loader.onRunning = [weak](const std::shared_ptr<EmulatedUsbDevice>& running) {
        if (auto self = weak.lock())
            self->Attach(running);
    };
    device->mBootLoader = PlugEmulatedBootLoader(bus, device->mConfig.type, std::move(loader));
    return device;
}

EmulatedDeviceConfig EmulatedLegacyDevice::RunningConfig() const
{
    EmulatedDeviceConfig usb;
    usb.busNumber = mConfig.busNumber;
    usb.portChain = mConfig.portChain;
    usb.vendorId = mConfig.vendorId;
    usb.productId = mConfig.productId;
    usb.serial = mConfig.serial;
    usb.maximumTransferSize = mConfig.maximumTransferSize;
    usb.endpoints = mConfig.endpoints;
    if (usb.endpoints.empty())
    {
        const uint16_t packet = mConfig.superSpeed ? 1024 : 512;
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
    std::weak_ptr<EmulatedLegacyDevice> weak = weak_from_this();
    device->SetPipeHandler([weak](uint8_t endpoint, uint8_t* data, uint32_t length, uint32_t,
                                  uint32_t& transferred) {
        transferred = 0;
        auto self = weak.lock();
        return self ? self->OnPipe(endpoint, data, length, transferred) : UsbStatus::NoDevice;
    });
    device->SetBulkSource(kDataIn, mSource);
    std::lock_guard lock(mMutex);
    mDevice = device;
    mStreaming = false;
}

std::shared_ptr<EmulatedUsbDevice> EmulatedLegacyDevice::UsbDevice() const
{
    std::lock_guard lock(mMutex);
    return mDevice;
}

bool EmulatedLegacyDevice::IsFx3() const { return IsFx3Type(mConfig.type); }

void EmulatedLegacyDevice::Unplug()
{
    const auto device = UsbDevice();
    if (device)
        mBus->Unplug(device);
}

UsbStatus EmulatedLegacyDevice::OnPipe(uint8_t endpoint, uint8_t* data, uint32_t length, uint32_t& transferred)
{
    After after = After::Nothing;
    std::shared_ptr<EmulatedUsbDevice> device;
    {
        std::lock_guard lock(mMutex);
        if (endpoint == kReplyIn)
        {
            if (TakeFaultLocked(LegacyFault::ReplyTimeout) || mReplies.empty())
                return UsbStatus::Timeout;
            transferred = static_cast<uint32_t>(std::min<std::size_t>(length, mReplies.size()));
            std::copy_n(mReplies.begin(), transferred, data);
            mReplies.erase(mReplies.begin(), mReplies.begin() + transferred);
            return UsbStatus::Success;
        }
        if (endpoint == kStreamWriteOut)
        {
            transferred = length;
            return UsbStatus::Success;
        }
        if (endpoint != kCommandOut)
            return UsbStatus::Pipe;
        if (TakeFaultLocked(LegacyFault::CommandWriteFails))
            return UsbStatus::Io;
        transferred = length;
        after = HandleCommandLocked(std::span<const uint8_t>(data, length));
        device = mDevice;
        mChanged.notify_all();
    }
    if (after == After::KickStream && device)
        device->Kick(kDataIn);
    if (after == After::ReEnumerate && device)
    {
        auto running = mBus->ReEnumerate(device, RunningConfig());
        Attach(running);
    }
    return UsbStatus::Success;
}

bool EmulatedLegacyDevice::TakeFaultLocked(LegacyFault fault, uint32_t* parameter)
{
    const auto it = mFaults.find(fault);
    if (it == mFaults.end() || it->second.times == 0)
        return false;
    --it->second.times;
    if (parameter)
        *parameter = it->second.parameter;
    return true;
}

void EmulatedLegacyDevice::ReplyLocked(std::span<const uint8_t> bytes)
{
    mReplies.insert(mReplies.end(), bytes.begin(), bytes.end());
}

void EmulatedLegacyDevice::ViolationLocked(std::string text) { mViolations.push_back(std::move(text)); }

uint8_t& EmulatedLegacyDevice::EepromAtLocked(uint32_t address) { return mEeprom[address % mEeprom.size()]; }

EmulatedLegacyDevice::After EmulatedLegacyDevice::HandleCommandLocked(std::span<const uint8_t> packet)
{
    mCommands.emplace_back(packet.begin(), packet.end());
    if (packet.empty())
    {
        ViolationLocked("empty command packet");
        return After::Nothing;
    }
    if (mBoard)
    {
        std::vector<uint8_t> reply;
        const bool handled = mBoard->OnCommand(packet, reply);
        ReplyLocked(reply);
        if (handled)
            return After::Nothing;
    }
    const bool fx3 = IsFx3();
    const auto need = [&](std::size_t bytes, const char* what) {
        if (packet.size() >= bytes)
            return true;
        ViolationLocked(fmt::format("{}: packet of {} bytes", what, packet.size()));
        return false;
    };
    const auto status = [&](LegacyFault fault, uint8_t ok, uint8_t refused) {
        ReplyLocked(TakeFaultLocked(fault) ? refused : ok);
    };
    switch (packet[0])
    {
    case kPing:
        if (!need(2, "ping"))
            break;
        ReplyLocked(packet[1] == kPingCheck && !TakeFaultLocked(LegacyFault::WrongPingAnswer)
                        ? kPingAnswer
                        : static_cast<uint8_t>(~kPingAnswer));
        break;
    case kEepromRead:
    {
        const std::size_t header = fx3 ? 7 : 5;
        if (!need(header, "eeprom read"))
            break;
        if (packet[1] != kEepromReadGuard1 || packet[2] != kEepromReadGuard2)
        {
            ViolationLocked("eeprom read: wrong guard bytes");
            break;
        }
        const uint32_t address = fx3 ? Le16(packet, 3) : packet[3];
        const uint32_t count = fx3 ? Le16(packet, 5) : packet[4];
        for (uint32_t i = 0; i < count; ++i)
            ReplyLocked(EepromAtLocked(address + i));
        break;
    }
    case kEepromWrite:
    {
        const std::size_t header = fx3 ? 7 : 5;
        if (!need(header, "eeprom write"))
            break;
        if (packet[1] != kEepromWriteGuard1 || packet[2] != kEepromWriteGuard2)
        {
            ViolationLocked("eeprom write: wrong guard bytes");
            break;
        }
        const uint32_t address = fx3 ? Le16(packet, 3) : packet[3];
        const uint32_t count = fx3 ? Le16(packet, 5) : packet[4];
        if (packet.size() != header + count)
        {
            ViolationLocked(fmt::format("eeprom write: {} data bytes announced, {} sent", count, packet.size() - header));
            break;
        }
        if (fx3 && TakeFaultLocked(LegacyFault::EepromWriteRefused))
        {
            ReplyLocked(0);
            break;
        }
        for (uint32_t i = 0; i < count; ++i)
            EepromAtLocked(address + i) = packet[header + i];
        if (fx3)
            ReplyLocked(1);
        break;
    }
    case kQuery:
        ReplyLocked(mQueryByte);
        break;
    case kResetAndReEnumerate:
        if (!fx3)
        {
            ViolationLocked("re-enumeration request to an FX2 controller");
            break;
        }
        ++mReEnumerations;
        mReplies.clear();
        return After::ReEnumerate;
    case kI2cWrite:
    {
        if (!need(4, "i2c write"))
            break;
        const uint8_t address = packet[1];
        const uint32_t length = packet[2];
        if (packet.size() != 4u + length)
        {
            ViolationLocked("i2c write: length does not match the data");
            break;
        }
        const bool first = fx3 || (packet[3] & kI2cFirstChunk) != 0;
        if (first || mI2cTransfers.empty())
            mI2cTransfers.push_back({address, false, {}});
        auto& bytes = mI2cTransfers.back().bytes;
        bytes.insert(bytes.end(), packet.begin() + 4, packet.end());
        if (fx3)
        {
            uint32_t forced = 0;
            ReplyLocked(TakeFaultLocked(LegacyFault::I2cStatus, &forced) ? static_cast<uint8_t>(forced) : kI2cSuccess);
        }
        break;
    }
    case kI2cRead:
    {
        if (!need(4, "i2c read"))
            break;
        const uint8_t address = packet[1];
        const uint32_t length = packet[2];
        const bool first = fx3 || (packet[3] & kI2cFirstChunk) != 0;
        if (first || mI2cTransfers.empty())
        {
            mI2cTransfers.push_back({address, true, {}});
            mI2cReadPosition = 0;
        }
        const auto it = mI2cDevices.find(address);
        std::vector<uint8_t> chunk(length, 0);
        for (uint32_t i = 0; i < length && it != mI2cDevices.end(); ++i)
            if (mI2cReadPosition + i < it->second.size())
                chunk[i] = it->second[mI2cReadPosition + i];
        mI2cReadPosition += length;
        auto& record = mI2cTransfers.back().bytes;
        record.insert(record.end(), chunk.begin(), chunk.end());
        if (fx3)
        {
            uint32_t forced = 0;
            ReplyLocked(TakeFaultLocked(LegacyFault::I2cStatus, &forced) ? static_cast<uint8_t>(forced) : kI2cSuccess);
        }
        ReplyLocked(chunk);
        break;
    }
    case kWriteRegisters:
    {
        if (!need(2, "register write"))
            break;
        const uint32_t n = packet[1];
        if (n == 0 || n > kMaxRegisterWrites || packet.size() != 2 + 2 * n)
        {
            ViolationLocked(fmt::format("register write: {} pairs in {} bytes", n, packet.size()));
            break;
        }
        if (fx3 && TakeFaultLocked(LegacyFault::RegisterWriteRefused))
        {
            ReplyLocked(1);
            break;
        }
        for (uint32_t i = 0; i < n; ++i)
        {
            mRegisters[packet[2 + 2 * i]] = packet[3 + 2 * i];
            mRegisterWrites.emplace_back(packet[2 + 2 * i], packet[3 + 2 * i]);
            if (mBoard)
                mBoard->OnRegisterWrite(packet[2 + 2 * i], packet[3 + 2 * i], mRegisters);
        }
        if (fx3)
            ReplyLocked(0);
        break;
    }
    case kReadRegisters:
    {
        if (!need(2, "register read"))
            break;
        const uint32_t n = packet[1];
        if (n == 0 || n > kMaxRegisterReads || packet.size() != 2 + n)
        {
            ViolationLocked(fmt::format("register read: {} registers in {} bytes", n, packet.size()));
            break;
        }
        for (uint32_t i = 0; i < n; ++i)
            ReplyLocked(mBoard ? mBoard->OnRegisterRead(packet[2 + i], mRegisters) : mRegisters[packet[2 + i]]);
        break;
    }
    case kResetFpga:
        ++mFpgaResets;
        mConfiguration.clear();
        if (fx3)
            status(LegacyFault::FpgaResetRefused, 0, 1);
        break;
    case kConfigurationData:
    {
        const std::size_t header = fx3 ? 3 : 2;
        if (!need(header, "configuration data"))
            break;
        const uint32_t length = fx3 ? Le16(packet, 1) : packet[1];
        const uint32_t limit = fx3 ? (mConfig.superSpeed ? 1021 : 509) : 62;
        if (length > limit || packet.size() != header + length)
        {
            ViolationLocked(fmt::format("configuration data: {} bytes announced in {} bytes", length, packet.size()));
            break;
        }
        if (fx3 && TakeFaultLocked(LegacyFault::ConfigurationRefused))
        {
            ReplyLocked(1);
            break;
        }
        mConfiguration.insert(mConfiguration.end(), packet.begin() + header, packet.end());
        if (fx3)
            ReplyLocked(0);
        break;
    }
    case kStart:
        ++mStarts;
        mStreaming = true;
        return After::KickStream;
    case kStop:
        ++mStops;
        mStreaming = false;
        break;
    case kModelQuery:
        ReplyLocked(1);
        break;
    case kStartWriting:
    case kValue:
    case kLedColor:
    case kFlag:
    case kLedPattern:
    case kLedSetup:
        break;  // recorded in the command log
    default:
        ViolationLocked(fmt::format("unknown command {:#04x}", packet[0]));
        break;
    }
    return After::Nothing;
}

void EmulatedLegacyDevice::InjectFault(LegacyFault fault, uint32_t times, uint32_t parameter)
{
    std::lock_guard lock(mMutex);
    mFaults[fault] = {times, parameter};
}

void EmulatedLegacyDevice::SetBoard(std::shared_ptr<EmulatedLegacyBoard> board)
{
    std::lock_guard lock(mMutex);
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
    return mRegisters[reg];
}

void EmulatedLegacyDevice::SetRegister(uint8_t reg, uint8_t value)
{
    std::lock_guard lock(mMutex);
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
    return mChanged.wait_for(lock, timeout, [&] { return mStreamed >= bytes; });
}

void EmulatedLegacyDevice::CounterPattern(uint64_t offset, std::span<uint8_t> bytes)
{
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>((offset + i) & 0xFF);
}

}  // namespace Zelkor
