// Lifecycle of the emulated instrument: power-on, boot from the flash, the boot loader's
// download, re-enumeration with the running endpoints, hard reset, unplug.
#include "kez_device/emulated/EmulatedKezInstrument.h"

#include "kez_device/emulated/EmulatedCaptureSettings.h"
#include "kez_device/emulated/EmulatedStreamGenerator.h"
#include "kez_device/emulated/WireWriter.h"

#include "firmware/PlaceholderFirmware.h"
#include "firmware/emulated/EmulatedImageBootLoader.h"
#include "zelkor_base/Assert.h"
#include "zelkor_base/Logging.h"

#include <numeric>

namespace Zelkor {

namespace {

// The static pointer is initialised once, on the first call and thread-safely, so each instrument
// in the process shares one buffer. Callers that change bytes must copy the vector first, as the
// constructor does for another firmware version.
std::shared_ptr<const std::vector<uint8_t>> PlaceholderProgram()
{
    static const auto program = std::make_shared<const std::vector<uint8_t>>(MakePlaceholderProgram(DeviceType::Kez));
    return program;
}

// The program the boot loader accepts: the project's placeholder, checked once more here
// (sum of the section words, placeholder marker) so that nothing else can ever pass.
FirmwareImageDescriptor AcceptedProgram()
{
    const auto bytes = PlaceholderProgram();
    FirmwareImageDescriptor image = ParseFirmwareImage(*bytes);
    // Shares ownership of the buffer with the descriptor, so the image handed to the boot loader
    // keeps its bytes alive by itself.
    image.storage = bytes;
    // Adds up the sections as little-endian 32-bit words with wrap-around: bytes 01 02 00 00 add
    // 0x201. The loop takes whole words only, so a 10-byte section would add the words at 0 and 4
    // and leave out its last two bytes.
    uint32_t sum = 0;
    for (const FirmwareImageSection& s : image.sections)
        for (uint64_t i = 0; i + 4 <= s.size; i += 4)
            sum += static_cast<uint32_t>(s.data[i] | (s.data[i + 1] << 8) | (s.data[i + 2] << 16) |
                                         (uint32_t{s.data[i + 3]} << 24));
    ZELKOR_ASSERT(sum == image.checksum, "placeholder controller program checksum");
    ZELKOR_ASSERT(IsPlaceholderImage(image), "placeholder controller program marker");
    return image;
}

}  // namespace

std::shared_ptr<EmulatedKezInstrument> EmulatedKezInstrument::Plug(std::shared_ptr<EmulatedUsbBus> bus,
                                                                   EmulatedKezOptions options)
{
    // The instrument must be owned by a shared_ptr before it boots, because BootFromFlash hands
    // out weak_from_this(), which is still empty inside the constructor. The lock is dropped
    // between the two steps since BootFromFlash takes the non-recursive mMutex itself.
    auto kez = std::make_shared<EmulatedKezInstrument>(std::move(bus), std::move(options));
    {
        std::lock_guard lock(kez->mMutex);
        kez->PowerOnLocked();
    }
    kez->BootFromFlash();
    return kez;
}

// Fills only what outlives a reset: flash, EEPROM and cables. The FPGA and the other chips stay
// null until PowerOnLocked, so no accessor that reads them may be called before that.
EmulatedKezInstrument::EmulatedKezInstrument(std::shared_ptr<EmulatedUsbBus> bus, EmulatedKezOptions options)
    : mBus(std::move(bus)), mOptions(std::move(options))
{
    switch (mOptions.flash)
    {
    case EmulatedFlashBoot::Stub:
    {
        const auto stub = BootStub(mOptions.bootProductId, mOptions.vendorId);
        mFlash.Preload(0, stub);
        break;
    }
    case EmulatedFlashBoot::Program:
    {
        // A program of another version than the placeholder's differs from it after its
        // first sector (the header the controller boots by stays the same).
        std::vector<uint8_t> program = *PlaceholderProgram();
        // XOR with a nonzero constant changes every byte it touches (0x00 becomes 0x5A), so each
        // byte from 0x1000 on differs from the placeholder. The header stays intact, and
        // BootFromFlash still takes the image for a full program.
        if (mOptions.firmwareVersion != std::array<uint8_t, 3>{1, 0, 54})
            for (std::size_t i = 0x1000; i < program.size(); ++i)
                program[i] ^= 0x5A;
        mFlash.Preload(0, program);
        break;
    }
    case EmulatedFlashBoot::Erased: break;
    }
    // Taken after the preload, whichever kind of flash was chosen, so that BootFromFlash can later
    // tell whether the first 4 KiB still hold what they held when plugged.
    mFactoryStart.assign(mFlash.Memory().begin(), mFlash.Memory().begin() + 0x1000);
    // Assert log ring and its two words, then the main board record.
    std::vector<uint8_t> ring(KezFlashLayout::kAssertRingBytes, 0);
    // A log longer than the ring is cut at its end; a shorter one leaves the rest of the ring
    // zero.
    std::copy_n(mOptions.assertLog.begin(), std::min<std::size_t>(mOptions.assertLog.size(), ring.size()),
                ring.begin());
    mFlash.Preload(KezFlashLayout::kAssertLogAddress, ring);
    uint8_t words[8] = {};
    StoreU32(words, 0);
    StoreU32(words + 4, mOptions.assertLogStartIndex);
    mFlash.Preload(KezFlashLayout::kAssertLogAddress + KezFlashLayout::kAssertRingBytes, words);
    mFlash.Preload(KezFlashLayout::kMetadataAddress, WriteMainBoardRecord(mOptions.mainRecord));
    const std::vector<uint8_t> afe = WriteAfeRecord(mOptions.afeRecord);
    // The record goes to the start of the EEPROM and must fit in it, as the copy checks no bound.
    std::copy(afe.begin(), afe.end(), mEeprom.Memory().begin());
    for (int p = 0; p < 5; ++p)
        if (mOptions.cables[p].plugged)
        {
            // mCableOptions and mCables are set and cleared together: a port has both or neither.
            // SetCable keeps the same rule.
            mCableOptions[p] = mOptions.cables[p];
            mCables[p] = std::make_unique<EmulatedSmartCable>(mOptions.cables[p]);
            mPlugCounts[p] = 1;
        }
}

EmulatedKezInstrument::~EmulatedKezInstrument() = default;

// The caller holds mMutex. Replaces every volatile chip with a new object and clears the
// firmware's switches, but leaves the flash, EEPROM, cables and plug counts alone. The stage and
// bus device are also untouched; HardReset deals with those.
void EmulatedKezInstrument::PowerOnLocked()
{
    const EmulatedFpgaFaults faults = mOptions.fpga;
    // Called by the FPGA under mMutex: reads the chip-select expander directly.
    mFpga = std::make_unique<EmulatedFpga>(
        faults, mOptions.timestampRateHz, [this] { return SelectedSpiChip(); }, mOptions.now);
    mPmic = std::make_unique<EmulatedPmic>();
    mFans[0] = std::make_unique<EmulatedFanController>();
    mFans[1] = std::make_unique<EmulatedFanController>(2000);
    mClock = std::make_unique<EmulatedClockGenerator>();
    mChipSelect = std::make_unique<EmulatedIoExpander>();
    mAfeExpander = std::make_unique<EmulatedIoExpander>();
    mCableExpanderA = std::make_unique<EmulatedIoExpander>();
    mCableExpanderB = std::make_unique<EmulatedIoExpander>();
    mLed = std::make_unique<EmulatedRegisterChip>();
    mEventsEnabled = false;
    mVSysOn = false;
    mStreaming = false;
    mFaultState = false;
    mGoodPowerAt.reset();
    mBitstream.reset();
    mHeartbeatMs = 0;
    mPoweredPorts = kAllCablePorts;
    // Counted even if all five ports were powered already, and never set back to zero, unlike the
    // state around it.
    ++mPortPowerChanges;
    mDebugWords.clear();
    for (auto& a : mPdAnswers)
        a.reset();
    // A reply staged before the reset must not be read back after it.
    mStaged = {};
    mCmd2Reply.clear();
    mStream.reset();
}

// Reads only the const mOptions, so it needs no lock; BootFromFlash calls it with mMutex free. Bus
// number and port chain match those of the boot device, so the instrument re-enumerates in the
// same place under its other product id.
EmulatedDeviceConfig EmulatedKezInstrument::RunningConfig() const
{
    EmulatedDeviceConfig c;
    c.busNumber = mOptions.busNumber;
    c.portChain = mOptions.portChain;
    c.vendorId = mOptions.vendorId;
    c.productId = mOptions.productId;
    c.serial = mOptions.serial;
    // Super speed: 1024-byte bulk packets.
    c.endpoints = {{0x01, UsbTransferType::Bulk, 1024}, {0x81, UsbTransferType::Interrupt, 1024},
                   {0x82, UsbTransferType::Bulk, 1024}, {0x03, UsbTransferType::Bulk, 1024},
                   {0x83, UsbTransferType::Bulk, 1024}, {0x84, UsbTransferType::Bulk, 1024}};
    return c;
}

// Call without mMutex: it locks only to read the flash and to store the result, and plugs devices
// in between with the lock free. A full program goes straight to OnRunning; anything else waits in
// the boot loader, whose callback reaches OnRunning after a download.
void EmulatedKezInstrument::BootFromFlash()
{
    bool fullImage = false;
    {
        std::lock_guard lock(mMutex);
        const auto& m = mFlash.Memory();
        // All four bytes must fit: 43 59 1C B0 counts as a full program, while 43 59 1D B0 does
        // not, because the low bit of its third byte is set.
        fullImage = m[0] == 'C' && m[1] == 'Y' && (m[2] & 1) == 0 && m[3] == 0xB0;
        // The comparison alone would miss a rewrite with equal bytes or one beyond the first 4
        // KiB, hence the flag as well. On the boot loader path this becomes false, so a downloaded
        // program does not count as the factory one.
        mRunningFactoryProgram =
            fullImage && !mProgramReplaced && std::equal(mFactoryStart.begin(), mFactoryStart.end(), m.begin());
    }
    if (fullImage)
    {
        auto device = mBus->Plug(RunningConfig());
        OnRunning(device);
        return;
    }
    EmulatedBootLoaderConfig config;
    config.bootDevice.busNumber = mOptions.busNumber;
    config.bootDevice.portChain = mOptions.portChain;
    config.bootDevice.vendorId = mOptions.vendorId;
    config.bootDevice.productId = mOptions.bootProductId;
    config.runningDevice = RunningConfig();
    // The loader keeps this callback and the instrument keeps the loader, so a strong pointer here
    // would form a cycle and neither would ever be freed.
    std::weak_ptr<EmulatedKezInstrument> self = weak_from_this();
    config.onRunning = [self](const std::shared_ptr<EmulatedUsbDevice>& device) {
        if (auto kez = self.lock())
            kez->OnRunning(device);
    };
    auto loader = EmulatedImageBootLoader::Plug(mBus, std::move(config), AcceptedProgram());
    std::lock_guard lock(mMutex);
    mLoader = std::move(loader);
    // Device() returns the boot device until OnRunning puts the running one in its place.
    mDevice = mLoader->BootDevice();
    mStage = EmulatedKezStage::BootLoader;
}

// Shared end of both boot paths. Handlers and sources are attached with mMutex free, to respect
// the lock order; only then is the new state published under the lock.
void EmulatedKezInstrument::OnRunning(const std::shared_ptr<EmulatedUsbDevice>& device)
{
    // The bus device may outlive the instrument. Handlers hold it weakly and answer NoDevice once
    // it is gone, as if it had been pulled out.
    std::weak_ptr<EmulatedKezInstrument> self = weak_from_this();
    device->SetControlHandler([self](const UsbSetup& setup, uint8_t* data, uint32_t& transferred) {
        if (auto kez = self.lock())
            return kez->OnControl(setup, data, transferred);
        return UsbStatus::NoDevice;
    });
    device->SetPipeHandler(
        [self](uint8_t endpoint, uint8_t* data, uint32_t length, uint32_t timeoutMs, uint32_t& transferred) {
            if (auto kez = self.lock())
                return kez->OnPipe(endpoint, data, length, timeoutMs, transferred);
            return UsbStatus::NoDevice;
        });
    // The instrument owns the generator through mStream, so the generator gets only a weak
    // reference back.
    auto stream = std::make_shared<EmulatedStreamGenerator>(mOptions, self);
    stream->Attach(device);
    // These two queues live as long as the instrument and are attached again to each new device,
    // whereas the stream generator is made anew each time. That is why HardReset has to empty
    // them.
    mInterrupt->Attach(device, 0x81);
    mAsync->Attach(device, 0x84);
    device->SetBulkSource(0x81, mInterrupt);
    device->SetBulkSource(0x84, mAsync);
    device->SetBulkSource(0x82, stream);
    std::lock_guard lock(mMutex);
    // Device, stream and stage change in one locked step, so no reader holding the lock sees the
    // new stage with the old device.
    mDevice = device;
    mStream = std::move(stream);
    mStage = EmulatedKezStage::Running;
    ZLOG_DEBUG(Loggers::usb, "Emulated instrument {} running", mOptions.serial);
}

// Must be entered without mMutex. What comes up afterwards depends on what the flash holds now: if
// the host erased the program area, the first byte is no longer 'C' and the boot loader appears
// instead of the running device.
void EmulatedKezInstrument::HardReset()
{
    std::shared_ptr<EmulatedUsbDevice> old;
    {
        std::lock_guard lock(mMutex);
        // Moving the pointer out leaves mDevice empty, so Device() reports nothing on the bus
        // until the new boot stores its device. The local copy lets the bus be called after the
        // lock is released.
        old = std::move(mDevice);
        mStage = EmulatedKezStage::Unplugged;
        PowerOnLocked();
    }
    // Messages of the old incarnation never reach the new one.
    mInterrupt->Clear();
    mAsync->Clear();
    if (old)
        mBus->Unplug(old);
    BootFromFlash();
}

// A second call finds mDevice empty and leaves the bus alone. Chips and loader are kept, so tests
// can still read registers and BootRejection() afterwards.
void EmulatedKezInstrument::Unplug()
{
    std::shared_ptr<EmulatedUsbDevice> old;
    {
        std::lock_guard lock(mMutex);
        old = std::move(mDevice);
        mStage = EmulatedKezStage::Unplugged;
    }
    if (old)
        mBus->Unplug(old);
}

EmulatedKezStage EmulatedKezInstrument::Stage() const
{
    std::lock_guard lock(mMutex);
    // The loader can reach its Running state before OnRunning has updated mStage; this reports
    // Running already then. After an unplug mStage is no longer BootLoader, so the loader's state
    // is ignored.
    if (mStage == EmulatedKezStage::BootLoader && mLoader && mLoader->State() == EmulatedBootLoaderState::Running)
        return EmulatedKezStage::Running;
    return mStage;
}

std::shared_ptr<EmulatedUsbDevice> EmulatedKezInstrument::Device() const
{
    std::lock_guard lock(mMutex);
    return mDevice;
}

std::string EmulatedKezInstrument::BootRejection() const
{
    std::lock_guard lock(mMutex);
    // There is no loader if the instrument has only ever booted a full program from its flash.
    return mLoader ? mLoader->Rejection() : std::string{};
}

// The range must lie within the flash, as it is not checked. Address 0x1000 with size 0x100 gives
// bytes 0x1000 to 0x10FF.
std::vector<uint8_t> EmulatedKezInstrument::FlashBytes(uint32_t address, uint32_t size) const
{
    std::lock_guard lock(mMutex);
    const auto& m = mFlash.Memory();
    return {m.begin() + address, m.begin() + address + size};
}

std::vector<uint8_t> EmulatedKezInstrument::EepromBytes() const
{
    std::lock_guard lock(mMutex);
    return mEeprom.Memory();
}

uint32_t EmulatedKezInstrument::FpgaRegister(uint16_t address) const
{
    std::lock_guard lock(mMutex);
    return mFpga->Register(address);
}

bool EmulatedKezInstrument::FpgaConfigured() const
{
    std::lock_guard lock(mMutex);
    return mFpga->Configured();
}

std::string EmulatedKezInstrument::BitstreamRejection() const
{
    std::lock_guard lock(mMutex);
    return mBitstreamRejection;
}

std::optional<uint16_t> EmulatedKezInstrument::VgaWord(int channel) const
{
    std::lock_guard lock(mMutex);
    return mFpga->VgaWords().at(channel);
}

std::optional<uint32_t> EmulatedKezInstrument::DacWord(int channel) const
{
    std::lock_guard lock(mMutex);
    return mFpga->DacWords().at(channel);
}

uint8_t EmulatedKezInstrument::AdcRegister(uint16_t address) const
{
    std::lock_guard lock(mMutex);
    return mFpga->AdcRegister(address);
}

std::array<uint8_t, 3> EmulatedKezInstrument::LedColor() const
{
    std::lock_guard lock(mMutex);
    // The result runs down the registers: element 0 is register 4, element 2 is register 2.
    return {mLed->Register(4), mLed->Register(3), mLed->Register(2)};
}

uint8_t EmulatedKezInstrument::PmicRegister(uint8_t address) const
{
    std::lock_guard lock(mMutex);
    return mPmic->Register(address);
}

uint32_t EmulatedKezInstrument::CableRegister(int port, uint16_t reg) const
{
    std::lock_guard lock(mMutex);
    // at() throws on a port outside 0 to 4, which makes the plain index after it valid. A port
    // without a cable reads as 0.
    return mCables.at(port) ? mCables[port]->Register(reg) : 0;
}

uint32_t EmulatedKezInstrument::HeartbeatTimeoutMs() const
{
    std::lock_guard lock(mMutex);
    return mHeartbeatMs;
}

uint32_t EmulatedKezInstrument::DebugWord(const std::string& name) const
{
    std::lock_guard lock(mMutex);
    // Uses find because operator[] would insert the name. A word never written reads as 0, just
    // like one written as 0.
    const auto it = mDebugWords.find(name);
    return it == mDebugWords.end() ? 0 : it->second;
}

bool EmulatedKezInstrument::InFaultState() const
{
    std::lock_guard lock(mMutex);
    return mFaultState;
}

// Streaming counts as on only if both the firmware's flag and the FPGA's GPIF are on. Port p owns
// enable bits 4p to 4p+3, so an unpowered port 2 clears mask 0xF00.
EmulatedCaptureSettings EmulatedKezInstrument::CaptureSettings() const
{
    std::lock_guard lock(mMutex);
    EmulatedCaptureSettings s =
        EmulatedCaptureSettings::FromRegisters(mFpga->Registers(), mStreaming && mFpga->GpifEnabled());
    // An unpowered port's channels carry nothing, whatever the FPGA is told.
    for (int port = 0; port < 5; ++port)
        if (!((mPoweredPorts >> port) & 1))
            s.channelEnables &= ~(0xFu << (4 * port));
    return s;
}

// Ignores port power, unlike CableSeenLocked: cables in ports 0 and 3 give 0x09 even if port 3 is
// off.
uint16_t EmulatedKezInstrument::CablePorts() const
{
    std::lock_guard lock(mMutex);
    uint16_t ports = 0;
    for (size_t port = 0; port < mCableOptions.size(); ++port)
        if (mCableOptions[port])
            ports = static_cast<uint16_t>(ports | (1u << port));
    return ports;
}

// The lowest bit holds the streaming state and the counts sit above it, so neither can hide the
// other. With counts adding up to 7 the result is 14 idle and 15 streaming; one more change gives
// 16 or 17.
uint64_t EmulatedKezInstrument::CaptureVersion() const
{
    std::lock_guard lock(mMutex);
    // Both counts only grow: their sum changes whenever either does.
    return (mFpga->CaptureVersion() + mPortPowerChanges) * 2 + (mStreaming ? 1 : 0);
}

bool EmulatedKezInstrument::CableSeenLocked(int port) const
{
    return mCableOptions.at(port).has_value() && ((mPoweredPorts >> port) & 1);
}

// The caller holds mMutex. Bits above port 4 are dropped first, so a request that differs only
// there returns early, with no event and no new capture version.
void EmulatedKezInstrument::SetPoweredPortsLocked(uint16_t ports)
{
    ports &= kAllCablePorts;
    if (ports == mPoweredPorts)
        return;
    // Must be recorded before mPoweredPorts changes, as the events come from comparing before and
    // after. Going from 0x1F to 0x1D with a cable in port 1 turns its entry from seen to unseen
    // and pushes one unplugged event for port 1; an empty port pushes nothing.
    std::array<bool, 5> seen{};
    for (int port = 0; port < 5; ++port)
        seen[port] = CableSeenLocked(port);
    mPoweredPorts = ports;
    ++mPortPowerChanges;
    // A cable appears on a port that gets power and goes with it, as if plugged and unplugged.
    for (int port = 0; port < 5; ++port)
        if (mEventsEnabled && seen[port] != CableSeenLocked(port))
            mInterrupt->Push(InterruptEvent(seen[port] ? KezEventKind::kCableUnplugged : KezEventKind::kCablePlugged,
                                            static_cast<uint32_t>(port)));
    // Answers of a port that lost power are dropped, so none of them can be read once it is
    // powered again.
    for (int port = 0; port < 5; ++port)
        if (!((ports >> port) & 1))
            mPdAnswers[port].reset();
}

uint64_t EmulatedKezInstrument::Timestamp() const
{
    std::lock_guard lock(mMutex);
    return mFpga->Timestamp();
}

// Replacing a cable sends a single plugged event, with no unplugged event before it, and still
// raises the plug count. The new cable object starts with fresh registers. Clearing an already
// empty port sends nothing.
void EmulatedKezInstrument::SetCable(int port, std::optional<EmulatedCableOptions> cable)
{
    bool notify = false;
    {
        std::lock_guard lock(mMutex);
        const bool was = mCableOptions.at(port).has_value();
        mCableOptions[port] = cable;
        if (cable)
        {
            mCables[port] = std::make_unique<EmulatedSmartCable>(*cable);
            ++mPlugCounts[port];
        }
        else
            mCables[port].reset();
        // An unpowered port sees no cable come or go.
        notify = mEventsEnabled && ((mPoweredPorts >> port) & 1) && (was || cable);
    }
    // The decision was made under the lock, but the push happens after its release.
    if (notify)
        mInterrupt->Push(InterruptEvent(cable ? KezEventKind::kCablePlugged : KezEventKind::kCableUnplugged,
                                        static_cast<uint32_t>(port)));
}

}  // namespace Zelkor
