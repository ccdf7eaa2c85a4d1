/*
 * Controls the capture FPGA through 32-bit registers, each access being one I2C transfer. Most
 * setters check their settings, pack them into words and pass them to WriteRegister; the waits
 * poll a status register against the injected clock and throw DeviceError when time or attempts
 * run out. Some registers are shared by several setters, so the object keeps images of the channel
 * enables and analog control and arrays of the pattern generator enables, and rewrites the whole
 * word. Initialize sets both images and belongs before the setters that build on them. No lock is
 * taken here, so calls on one object must not overlap.
 */
#include "kez_device/component/KezFpga.h"

#include "base_device/DeviceErrors.h"

#include "zelkor_base/Assert.h"
#include "zelkor_base/Bits.h"
#include "zelkor_base/Logging.h"
#include "zelkor_base/Utilities.h"

#include <fmt/format.h>

#include <chrono>
#include <cmath>

namespace Zelkor {

using namespace std::chrono_literals;
using Utilities::SetFieldInternal;

namespace {

namespace Reg {
constexpr uint16_t BitstreamVersion = 0x000;
constexpr uint16_t SpiMaster = 0x004;
constexpr uint16_t JesdControl = 0x008;
constexpr uint16_t JesdStatus = 0x00C;
constexpr uint16_t GpifCounters0 = 0x010;
constexpr uint16_t GpifEnable = 0x020;
constexpr uint16_t GpifFlushTimeout = 0x024;
constexpr uint16_t TestDataSize = 0x030;
constexpr uint16_t TestDataControl = 0x034;
constexpr uint16_t AnalogControl = 0x040;
constexpr uint16_t ConfigurationId0 = 0x044;
constexpr uint16_t DownsampleRatio = 0x054;
constexpr uint16_t PreTriggerLow = 0x058;
constexpr uint16_t PostTriggerLow = 0x05C;
constexpr uint16_t DownsampleReciprocal = 0x060;
constexpr uint16_t TriggerLengthsHigh = 0x064;
constexpr uint16_t SamplesPerChunk = 0x068;
constexpr uint16_t DdrStatus = 0x06C;
constexpr uint16_t TriggerControl = 0x070;
constexpr uint16_t NormalTimeoutLow = 0x074;
constexpr uint16_t MaskCountLow = 0x078;
constexpr uint16_t Hysteresis = 0x07C;
constexpr uint16_t InitialMaskCountLow = 0x080;
constexpr uint16_t AutoTimeoutLow = 0x084;
// Holds the upper 12 bits of both timeouts, whose lower 32 bits have registers of their own;
// MaskCountsHigh does the same for the two mask counts.
constexpr uint16_t TimeoutsHigh = 0x088;
constexpr uint16_t MaskCountsHigh = 0x08C;
constexpr uint16_t Holdoff = 0x090;
constexpr uint16_t DerivedInitialHoldoff = 0x094;
constexpr uint16_t SoftwareTriggerLow = 0x098;
constexpr uint16_t SoftwareTriggerHigh = 0x09C;
constexpr uint16_t PulseMin = 0x0A0;
constexpr uint16_t PulseMax = 0x0A4;
constexpr uint16_t StartupSetting = 0x0C0;
constexpr uint16_t TimestampLow = 0x0C8;
constexpr uint16_t TimestampHigh = 0x0CC;
constexpr uint16_t SmartCableInitialHoldoff = 0x0D0;
constexpr uint16_t ForceTrigger = 0x0D4;
constexpr uint16_t TimestampOffsets0 = 0x0E4;
constexpr uint16_t TimestampOffsets1 = 0x0E8;
constexpr uint16_t JesdBerTest = 0x0FC;
constexpr uint16_t Sysmon = 0x100;
constexpr uint16_t TimestampReset = 0x104;
constexpr uint16_t DerivedConfigurationId = 0x194;
// One word shared by three groups: smart cable channels in bits 0 to 19 (four per port), derived
// channels in bits 20 to 23, analog channels in bits 24 to 27. Each setter must leave the other
// groups as they are.
constexpr uint16_t ChannelEnables = 0x1C0;
constexpr uint16_t PatternGeneratorEnables = 0x1C4;
constexpr uint16_t DdrState = 0x200;
constexpr uint16_t DdrSizeRegister = 0x204;
// Also the last word of the last pattern generator bank: 0x3F0 + 0x5C.
constexpr uint16_t LastRegister = 0x44C;
}  // namespace Reg

// Indexed with at(), so a channel above 3 throws std::out_of_range instead of yielding a stray
// address.
constexpr std::array<uint16_t, 4> kDerivedThresholdRegisters = {0x1B0, 0x1B4, 0x1B8, 0x1BC};
constexpr std::array<uint16_t, 5> kSmartCableConfigurationIdRegisters = {0x180, 0x184, 0x188, 0x18C, 0x190};
constexpr std::array<uint16_t, 5> kSmartCableInstrumentIdRegisters = {0x198, 0x19C, 0x1A0, 0x1A4, 0x1A8};
// The banks lie 0x60 bytes apart, room for 24 words: 20 smart cable channels followed by 4 derived
// ones. Each bank holds one parameter for all the channels.
constexpr std::array<uint16_t, 6> kPatternGeneratorBanks = {0x210, 0x270, 0x2D0, 0x330, 0x390, 0x3F0};

constexpr auto kSpiReadTimeout = 100ms;
constexpr auto kJesdLockTimeout = 2s;
constexpr auto kDdrTimeout = 2s;
constexpr int kSysmonAttempts = 100;

constexpr uint32_t Bit(uint32_t n) { return uint32_t{1} << n; }

// Both ends of the range are included, so (7, 4) clears the mask 0xF0. Setters use it to empty
// their own field before filling it.
uint32_t ClearBits(uint32_t value, uint32_t msb, uint32_t lsb)
{
    return value & ~Utilities::BitMask<uint32_t>(msb, lsb);
}

// Whole milliseconds, cut toward zero; used for log text, while the timeouts compare the
// full-resolution durations.
int64_t ElapsedMs(ChipClock::TimePoint start, ChipClock::TimePoint now)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count();
}

}  // namespace

uint32_t QuantizePulseWidth(uint32_t width)
{
    // Rounds down to a multiple of 10, then clamps: 27 becomes 20, and a width below 10 becomes 0
    // before the lower limit is applied. InternalSetDigitalConfiguration does not round, so a free
    // choice of width has to pass through here first.
    uint32_t quantized = 10 * (width / 10);
    if (quantized < KezConstants::MinGlitchFilterLength)
        quantized = KezConstants::MinGlitchFilterLength;
    if (quantized > KezConstants::MaxGlitchFilterLength)
        quantized = KezConstants::MaxGlitchFilterLength;
    return quantized;
}

KezFpga::KezFpga(I2cTransferFunction transfer, ChipClock clock)
    : mTransfer(std::move(transfer)), mClock(std::move(clock))
{
}

// --- register access ---------------------------------------------------------------------

void KezFpga::WriteRegister(uint16_t address, uint32_t value)
{
    ZLOG_DEBUG(Loggers::kez__fpga, "FPGA WriteRegister 0x{:04x} = 0x{:08x} ({})", address, value, value);
    // The address goes out high byte first but the value low byte first. Writing 0x01000002 to
    // 0x1C0 sends 01 C0 02 00 00 01.
    const uint8_t bytes[6] = {static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address),
                              static_cast<uint8_t>(value),        static_cast<uint8_t>(value >> 8),
                              static_cast<uint8_t>(value >> 16),  static_cast<uint8_t>(value >> 24)};
    mTransfer(bytes, {});
}

uint32_t KezFpga::ReadRegister(uint16_t address)
{
    // Same byte orders as in WriteRegister: the two address bytes high first, then four reply
    // bytes low first. Address and reply belong to a single transfer.
    const uint8_t request[2] = {static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address)};
    uint8_t reply[4] = {};
    mTransfer(request, reply);
    const uint32_t value = static_cast<uint32_t>(reply[0]) | (static_cast<uint32_t>(reply[1]) << 8) |
                           (static_cast<uint32_t>(reply[2]) << 16) | (static_cast<uint32_t>(reply[3]) << 24);
    ZLOG_DEBUG(Loggers::kez__fpga, "FPGA ReadRegister 0x{:04X} = 0x{:08X}", address, value);
    return value;
}

// --- SPI master ----------------------------------------------------------------------------

void KezFpga::WriteSpi(uint32_t data, SpiClockEdge edge, SpiWireConfiguration wire)
{
    ZELKOR_ASSERT(data < 0x1000000, "Upper 8 bits of data cannot be used in WriteSpi");
    // Bit 23 marks a read in the command word, so a write may use only bits 0 to 22. Without this
    // check the flag would be lost silently, as the data field below ends at bit 22.
    ZELKOR_ASSERT((data & Bit(23)) == 0, "R/W cannot be set when writing to SPI");
    uint32_t value = 0;
    SetFieldInternal(value, edge, 26, 26);
    SetFieldInternal(value, wire, 24, 24);
    SetFieldInternal(value, data, 22, 0);
    // Writing the command word is all this does; unlike the read path it does not poll for the end
    // of the transaction.
    WriteRegister(Reg::SpiMaster, value);
}

uint32_t KezFpga::ReadSpiTransaction(uint32_t address, SpiAddressDataFormat format, SpiClockEdge edge,
                                     SpiWireConfiguration wire)
{
    // Builds the read command, starts it by writing the register, then polls the same register for
    // the result. Bit 23 is the read flag, and the address sits directly below it: 15-bit address
    // 0x0210 gives 0x821000 and 7-bit address 0x05 gives 0x850000, before the edge, format and
    // wire bits are added.
    uint32_t command = 0;
    SetFieldInternal(command, edge, 26, 26);
    SetFieldInternal(command, format, 25, 25);
    SetFieldInternal(command, wire, 24, 24);
    SetFieldInternal(command, true, 23, 23);
    if (format == SpiAddressDataFormat::Address15Data8)
        SetFieldInternal(command, address, 22, 8);
    else
        SetFieldInternal(command, address, 22, 16);
    WriteRegister(Reg::SpiMaster, command);

    const auto start = mClock.Now();
    uint32_t value = ReadRegister(Reg::SpiMaster);
    // Bit 16 stays set while the transaction runs. The first read comes before any look at the
    // clock, so a quick transaction succeeds however slow the bus is. There is no sleep between
    // polls; each one is a full I2C transfer.
    while ((value & Bit(16)) != 0)
    {
        if (mClock.Now() - start > kSpiReadTimeout)
            throw DeviceError("Timed out while waiting for FPGA SPI read transaction to complete");
        value = ReadRegister(Reg::SpiMaster);
    }
    // The whole word is returned; the two public readers cut it down to the 8 or 16 data bits of
    // their format.
    return value;
}

uint8_t KezFpga::ReadSpi_15BitAddress(uint16_t address, SpiClockEdge edge, SpiWireConfiguration wire)
{
    // The address field is 15 bits wide and ends just below the read flag, so bit 15 has no place
    // in the command.
    ZELKOR_ASSERT((address & 0x8000) == 0, "Upper bit of address cannot be used");
    return static_cast<uint8_t>(ReadSpiTransaction(address, SpiAddressDataFormat::Address15Data8, edge, wire));
}

uint16_t KezFpga::ReadSpi_7BitAddress(uint8_t address, SpiClockEdge edge, SpiWireConfiguration wire)
{
    ZELKOR_ASSERT((address & 0x80) == 0, "Upper bit of address cannot be used");
    return static_cast<uint16_t>(ReadSpiTransaction(address, SpiAddressDataFormat::Address7Data16, edge, wire));
}

// --- core functions ------------------------------------------------------------------------

uint32_t KezFpga::ReadSysmon(uint8_t address)
{
    // The address is written to bits 16 and up, and the same register then delivers the result.
    WriteRegister(Reg::Sysmon, static_cast<uint32_t>(address) << 16);
    for (int attempt = 0; attempt < kSysmonAttempts; ++attempt)
    {
        const uint32_t value = ReadRegister(Reg::Sysmon);
        // Here a set bit 16 means finished, the opposite of its meaning in the SPI register. The
        // returned word still contains that flag, so callers must mask out the part they need.
        if ((value & Bit(16)) != 0)
            return value;
        // With 100 attempts of 10 ms each the wait lasts about a second plus the bus time. It is
        // bounded by attempts, not by the clock.
        mClock.Sleep(10ms);
    }
    throw DeviceError("Timed out while waiting for FPGA SYSMON read transaction to complete");
}

std::string JesdResetFailure::Describe() const
{
    // Takes the three lane masks from the raw status word, with the same byte positions as
    // GetJesdStatus. The attempt number counts from 1, since the reset loop stores attempt + 1.
    return fmt::format("Failed to reset JESD trasceivers (attempt {} of {}), JESD status: synced={:x}, locked={:x}, "
                       "error={:x}",
                       attempt, kAttempts, (status >> 8) & 0xFF, (status >> 24) & 0xFF, (status >> 16) & 0xFF);
}

// Repeats a reset cycle until the link is up and stays free of sync errors: assert reset, poll for
// lock, let it settle, check again. Both a missing lock and a later sync error count as a failed
// attempt, are reported through onFailure and are followed by a retry. It blocks for up to about
// two seconds per attempt without lock.
void KezFpga::ResetJesdPhyTransceivers(int channelCount, AdcResolution resolution,
                                       const std::function<void(const JesdResetFailure&)>& onFailure)
{
    ZELKOR_ASSERT(channelCount == 2 || channelCount == 4, "channel count must be 2 or 4");
    const bool ignoreSyncErrors = Utilities::GetEnvironmentVar("ZELKOR_IGNORE_JESD_SYNC_ERRORS").has_value();

    uint32_t reset = 0x10002;
    if (channelCount == 4)
        reset |= 0x10;
    if (resolution == AdcResolution::Bits9)
        reset |= 0x20;
    // The same settings with the two lowest bits cleared. Four channels at 9 bits give a reset
    // word of 0x10032 and a released word of 0x10030.
    const uint32_t released = reset & ~uint32_t{0x3};
    // With two channels only four of the eight lane bits are expected (0x5A), with four channels
    // all eight. The comparison is exact, so an extra synced lane also counts as not locked.
    const uint32_t expectedSynced = channelCount == 2 ? 0x5A : 0xFF;
    // Power good, init done and the three PLL flags, together 0x3B. Bit 2, the sync error flag, is
    // left out because it is judged separately after the settling time.
    constexpr uint32_t kLockBits = Bit(0) | Bit(1) | Bit(3) | Bit(4) | Bit(5);

    for (int attempt = 0;; ++attempt)
    {
        WriteRegister(Reg::JesdControl, reset);
        ZLOG_INFO(Loggers::kez__fpga, "JESD reset started, waiting for lock...");
        const auto start = mClock.Now();
        uint32_t status = 0;
        bool locked = false;
        while (true)
        {
            // The status is read before the time is checked, so a lock that appears during the
            // last sleep is still accepted.
            status = ReadRegister(Reg::JesdStatus);
            if (((status >> 8) & 0xFF) == expectedSynced && (status & kLockBits) == kLockBits)
            {
                locked = true;
                break;
            }
            if (mClock.Now() - start > kJesdLockTimeout)
                break;
            mClock.Sleep(1ms);
        }
        if (locked)
        {
            ZLOG_INFO(Loggers::kez__fpga, "Locked JESD after {} ms, {} retries", ElapsedMs(start, mClock.Now()),
                      attempt);
            // The link can lock and then report a sync error, so the status is read once more
            // after 10 ms; the earlier reading would miss it.
            mClock.Sleep(10ms);
            status = ReadRegister(Reg::JesdStatus);
            if ((status & Bit(2)) == 0)
            {
                if (!ignoreSyncErrors)
                    WriteRegister(Reg::JesdControl, released & ~Bit(16));
                return;
            }
            ZLOG_WARN(Loggers::kez__fpga, "JESD sync error detected after initial sync. Clearing and retrying.");
            // Writes the released word with bit 2 added before the next attempt starts again with
            // the full reset word. This path then falls through to the common failure handling
            // below.
            WriteRegister(Reg::JesdControl, released | 0x4);
        }
        ZLOG_WARN(Loggers::kez__fpga,
                  "Failed to reset JESD transceivers, JESD status: synced={:x}, locked={:x}, error={:x}",
                  (status >> 8) & 0xFF, (status >> 24) & 0xFF, (status >> 16) & 0xFF);
        // Called for the last attempt too, before the exception, so the callback sees each failure
        // with the most recent status. An exception from the callback would end the retries.
        if (onFailure)
            onFailure(JesdResetFailure{attempt + 1, status});
        if (attempt + 1 >= JesdResetFailure::kAttempts)
            throw DeviceError("Failed to reset JESD trasceivers");
        mClock.Sleep(100ms);
    }
}

void KezFpga::WaitForDdrReady()
{
    ZLOG_INFO(Loggers::kez__fpga, "Waiting for DDR locked and calibrated");
    const auto start = mClock.Now();
    // The time is checked before each read, so once two seconds have passed no further read is
    // made. The test is on elapsed time, not on a number of polls.
    while (mClock.Now() - start <= kDdrTimeout)
    {
        const uint32_t state = ReadRegister(Reg::DdrState);
        // Both flags must be set in the same reading; one alone keeps the loop going.
        if ((state & (Bit(4) | Bit(3))) == (Bit(4) | Bit(3)))
        {
            ZLOG_INFO(Loggers::kez__fpga, "Locked and calibrated DDR after {} ms", ElapsedMs(start, mClock.Now()));
            return;
        }
        mClock.Sleep(1ms);
    }
    throw DeviceError("Timed out while waiting for DDR to be locked and calibrated");
}

void KezFpga::EnableGpif(int64_t flushTimeoutNs)
{
    // One tick is 10 ns and the division drops the remainder: 125 ns gives 12 ticks, and less than
    // 10 ns gives 0.
    const int64_t ticks = flushTimeoutNs / 10;
    ZLOG_DEBUG(Loggers::kez__fpga, "Enabling GPIF, Flush timeout set to {}ns (every {} ticks @ 100Mhz)", flushTimeoutNs,
               ticks);
    uint32_t value = 0;
    SetFieldInternal(value, true, 31, 31);
    SetFieldInternal(value, ticks, 30, 0);
    WriteRegister(Reg::GpifFlushTimeout, value);
    // Enabled last, so that the flush timeout is already in place when the interface starts.
    WriteRegister(Reg::GpifEnable, 0x00010000);
}

uint64_t KezFpga::GetGpifFlushTimeout() { return uint64_t{ReadRegister(Reg::GpifFlushTimeout)} * 10; }

KezFpga::GpifCounters KezFpga::GetGpifCounters()
{
    // Sets bit 3 before the counters are read. The read-modify-write is needed because the same
    // register holds the channel count and resolution bits chosen by ResetJesdPhyTransceivers.
    WriteRegister(Reg::JesdControl, ReadRegister(Reg::JesdControl) | Bit(3));
    GpifCounters counters;
    for (int i = 0; i < 4; ++i)
    {
        const uint32_t value = ReadRegister(static_cast<uint16_t>(Reg::GpifCounters0 + 4 * i));
        // Each register packs two counters, the even one in the low half. A value of 0x00050003 in
        // register 0x014 gives counters[2] = 3 and counters[3] = 5.
        counters.counters[2 * i] = static_cast<uint16_t>(value);
        counters.counters[2 * i + 1] = static_cast<uint16_t>(value >> 16);
    }
    return counters;
}

// Puts the registers and their images into the same known state: all channels off, and only the
// channel count in the analog control word. The pattern generator arrays are not touched here.
void KezFpga::Initialize(DdrSize ddrSize, uint8_t analogChannelCount)
{
    mChannelEnableImage = 0;
    WriteRegister(Reg::ChannelEnables, 0);
    // Bit 8 marks a four-channel device. It survives later calls because
    // SetAnalogChannelConfiguration replaces only bits 7 to 4 of this image.
    mAnalogControlImage = analogChannelCount == 4 ? 0x100 : 0;
    WriteRegister(Reg::AnalogControl, mAnalogControlImage);
    uint32_t ddr = 0;
    SetFieldInternal(ddr, ddrSize, 7, 0);
    WriteRegister(Reg::DdrSizeRegister, ddr);
    uint32_t startup = 0;
    // 20 in the low five bits plus bit 5 makes the word 0x34.
    SetFieldInternal(startup, 20u, 4, 0);
    SetFieldInternal(startup, true, 5, 5);
    WriteRegister(Reg::StartupSetting, startup);
}

uint16_t KezFpga::GetFpgaBitstreamVersion()
{
    // Read once and then kept. If the transfer throws, nothing is stored and the next call tries
    // again.
    if (!mBitstreamVersion)
    {
        ZLOG_DEBUG(Loggers::kez__fpga, "Getting hardware revision");
        const uint32_t value = ReadRegister(Reg::BitstreamVersion);
        // Swaps the two low bytes: a register value of 0x1203 is returned as 0x0312.
        mBitstreamVersion = static_cast<uint16_t>(((value & 0xFF) << 8) | ((value >> 8) & 0xFF));
    }
    return *mBitstreamVersion;
}

uint64_t KezFpga::GetTimestamp()
{
    const uint64_t low = ReadRegister(Reg::TimestampLow);
    const uint64_t high = ReadRegister(Reg::TimestampHigh);
    return (high << 32) | low;
}

void KezFpga::ResetTimestamp() { WriteRegister(Reg::TimestampReset, 1); }

KezFpga::TimestampOffsets KezFpga::GetTimestampOffsets()
{
    const uint32_t first = ReadRegister(Reg::TimestampOffsets0);
    const uint32_t second = ReadRegister(Reg::TimestampOffsets1);
    TimestampOffsets offsets;
    // Two offsets per register, the lower-numbered one in the low half.
    offsets.offsets[0] = static_cast<uint16_t>(first);
    offsets.offsets[1] = static_cast<uint16_t>(first >> 16);
    offsets.offsets[2] = static_cast<uint16_t>(second);
    offsets.offsets[3] = static_cast<uint16_t>(second >> 16);
    return offsets;
}

KezFpga::DdrStatus KezFpga::GetDdrStatus()
{
    const uint32_t value = ReadRegister(Reg::DdrStatus);
    // The braces fill DdrStatus by position, so the order of the bits here is tied to the order of
    // its fields; reordering the struct would swap flags without a compile error.
    return {(value & Bit(11)) != 0, (value & Bit(10)) != 0, (value & Bit(9)) != 0, (value & Bit(8)) != 0,
            static_cast<uint8_t>(value)};
}

KezFpga::FpgaJesdStatus KezFpga::GetJesdStatus()
{
    // The bits are the ones the reset loop tests. The three lane masks occupy one byte each above
    // the flags, so the casts to 8 bits are what cut them out.
    const uint32_t value = ReadRegister(Reg::JesdStatus);
    FpgaJesdStatus status;
    status.power_good = (value & Bit(0)) != 0;
    status.init_done = (value & Bit(1)) != 0;
    status.sync_err = (value & Bit(2)) != 0;
    status.lane_0_3_pll = (value & Bit(3)) != 0;
    status.lane_4_7_pll = (value & Bit(4)) != 0;
    status.smpl_pll = (value & Bit(5)) != 0;
    status.synced = static_cast<uint8_t>(value >> 8);
    status.error = static_cast<uint8_t>(value >> 16);
    status.lock = static_cast<uint8_t>(value >> 24);
    return status;
}

KezFpga::JesdLaneMasks KezFpga::GetJesdLaneMasks()
{
    const uint32_t value = ReadRegister(Reg::JesdStatus);
    // Filled by position: the lock mask from the top byte first, then the error mask from the byte
    // below.
    return {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16)};
}

void KezFpga::SetJesdLaneBits()
{
    // Sets all of bits 15 to 8 and keeps the rest of the control word, which holds the link
    // settings.
    WriteRegister(Reg::JesdControl, ClearBits(ReadRegister(Reg::JesdControl), 15, 8) | 0xFF00);
}

void KezFpga::StartJesdBerTest(uint8_t selector)
{
    ZLOG_DEBUG(Loggers::kez__fpga, "Starting JESD BER test");
    SetJesdLaneBits();
    // The lane bits are set before the test starts. Selector 1 writes 3; every other selector
    // value writes 5.
    WriteRegister(Reg::JesdBerTest, selector == 1 ? 3 : 5);
}

void KezFpga::StopJesdBerTest()
{
    ZLOG_DEBUG(Loggers::kez__fpga, "Stopping JESD BER test");
    WriteRegister(Reg::JesdBerTest, 0);
}

void KezFpga::ForceTrigger()
{
    ZLOG_DEBUG(Loggers::kez__fpga, "Forcing Trigger");
    WriteRegister(Reg::ForceTrigger, 1);
}

void KezFpga::SetSoftwareTrigger(uint64_t timestamp)
{
    ZLOG_DEBUG(Loggers::device, "Setting software trigger at timestamp {}", timestamp);
    WriteRegister(Reg::SoftwareTriggerLow, static_cast<uint32_t>(timestamp));
    // Only 60 bits of the timestamp have a place in the two registers; the top four are masked
    // off.
    WriteRegister(Reg::SoftwareTriggerHigh, static_cast<uint32_t>(timestamp >> 32) & 0x0FFFFFFF);
}

void KezFpga::SetTestDataConfiguration(TestDataConfiguration config)
{
    ZLOG_DEBUG(Loggers::kez__fpga, "Setting test data configuration: testpattern={}, dataobject={}, size={}, freq={}",
               config.mTestPatternEnabled, config.mDataObjectEnabled, config.mSize, config.mFrequency);
    // Checked before anything is written, so a rejected configuration leaves the current generator
    // running unchanged.
    ZELKOR_ASSERT(!(config.mTestPatternEnabled && config.mDataObjectEnabled),
                  "Only one generator should be enabled at a time");
    uint32_t control = 0;
    SetFieldInternal(control, config.mTestPatternEnabled, 21, 21);
    SetFieldInternal(control, config.mDataObjectEnabled, 20, 20);
    SetFieldInternal(control, config.mFrequency, 19, 0);
    WriteRegister(Reg::TestDataSize, config.mSize);
    WriteRegister(Reg::TestDataControl, control);
}

KezFpga::TestDataConfiguration KezFpga::GetTestDataConfiguration()
{
    ZLOG_DEBUG(Loggers::kez__fpga, "Getting test data configuration");
    TestDataConfiguration config;
    // Size and frequency are both returned as 20-bit values, while the flags are taken from bits
    // 21 and 20 of the control word, matching the setter.
    config.mSize = ReadRegister(Reg::TestDataSize) & 0xFFFFF;
    const uint32_t control = ReadRegister(Reg::TestDataControl);
    config.mTestPatternEnabled = (control & Bit(21)) != 0;
    config.mDataObjectEnabled = (control & Bit(20)) != 0;
    config.mFrequency = control & 0xFFFFF;
    return config;
}

std::vector<uint32_t> KezFpga::ReadAllRegisters()
{
    std::vector<uint32_t> values;
    values.reserve(kRegisterCount);
    // Walks every word address, including those that have no name above, so the index is the
    // address divided by 4: register 0x1C0 is element 112. The range up to 0x44C gives 276 values,
    // each costing one transfer.
    for (uint32_t address = 0; address <= Reg::LastRegister; address += 4)
        values.push_back(ReadRegister(static_cast<uint16_t>(address)));
    return values;
}

void KezFpga::PrintAllRegisters()
{
    const std::vector<uint32_t> values = ReadAllRegisters();
    for (std::size_t i = 0; i < values.size(); ++i)
        ZLOG_INFO(Loggers::kez, "KEZ FPGA Register {:08x} = 0x{:08x}", 4 * i, values[i]);
}

// --- capture settings ---------------------------------------------------------------------

int64_t KezFpga::SamplesToTicks(int64_t samples)
{
    if (samples % 8 != 0)
        ZLOG_WARN(Loggers::kez__fpga, "Setting a trigger holdoff or timeout in samples that is not a multiple of 8: {}",
                  samples);
    // One tick covers 8 samples and a partial tick is rounded up, so a wait never becomes shorter
    // than asked: 16 samples give 2 ticks, 17 give 3. An uneven count is only logged, not
    // rejected.
    return (samples + 7) >> 3;
}

void KezFpga::SetAnalogChannelConfiguration(const AnalogChannelConfiguration& config,
                                            bool allow_sample_count_to_exceed_ddr)
{
    ZLOG_DEBUG(Loggers::kez__fpga,
               "\n  Setting analog channel configuration:\n    Downsample ratio:     {}\n    Pre-trigger length:   {}\n"
               "    Post-trigger length:  {}\n    Samples per chunk:    {}\n    Downsample mode:      {}\n"
               "    Analog stats enabled: {}\n",
               config.mDownsampleRatio, config.mPreTriggerLength, config.mPostTriggerLength, config.mSamplesPerChunk,
               config.mDownsampleMode, config.mAnalogStatsEnabled);
    // Widened to 64 bits and signed so that the negation and the sum below are well defined. The
    // window runs from -pre to post: a pre of -1000 and a post of 3000 give 2000 samples.
    const int64_t pre = config.mPreTriggerLength;
    const int64_t post = config.mPostTriggerLength;
    const int64_t total = pre + post;
    ZELKOR_ASSERT(total >= KezConstants::MinTriggerBufferSamples);
    ZELKOR_ASSERT(-pre < post);
    ZELKOR_ASSERT(post <= KezConstants::MaxTriggerBufferIndex);
    // The flag lifts only this limit on the total; the limits on each end of the window still
    // apply.
    ZELKOR_ASSERT(allow_sample_count_to_exceed_ddr || total <= KezConstants::MaxTriggerBufferSamples_Xilinx);
    ZELKOR_ASSERT(-pre >= KezConstants::MinTriggerBufferIndex_Xilinx);
    ZELKOR_ASSERT(config.mSamplesPerChunk >= FpgaConstants::MinSamplesPerPacket_Xilinx);
    ZELKOR_ASSERT(config.mSamplesPerChunk <= FpgaConstants::MaxSamplesPerPacket_Xilinx);
    if (config.mAnalogStatsEnabled)
    {
        ZELKOR_ASSERT(config.mSamplesPerChunk % FpgaConstants::SamplesPerPacketMultiple_WithStats == 0);
        ZELKOR_ASSERT(total % FpgaConstants::SamplesPerPacketMultiple_WithStats == 0);
    }
    ZELKOR_ASSERT(config.mDownsampleRatio >= 1, "Downsample ratio must be at least 1");

    // The start of the window is stored as a 48-bit two's complement number. A pre-trigger length
    // of 1000 gives 0xFFFFFC18 in the low register and 0xFFFF in the low half of the shared high
    // register.
    const auto negatedPre = static_cast<uint64_t>(-pre);
    const auto postBits = static_cast<uint64_t>(post);
    // The reciprocal scaled by 2^31: ratio 1 gives 0x80000000 and ratio 3 gives 715827883. The
    // earlier check for at least 1 prevents a division by zero and keeps the result within 32
    // bits.
    const auto reciprocal = static_cast<uint64_t>(std::round(2147483648.0 / config.mDownsampleRatio));
    const uint32_t lengthsHigh =
        static_cast<uint32_t>((negatedPre >> 32) & 0xFFFF) | (static_cast<uint32_t>((postBits >> 32) & 0xFFFF) << 16);

    WriteRegister(Reg::DownsampleRatio, config.mDownsampleRatio);
    WriteRegister(Reg::DownsampleReciprocal, static_cast<uint32_t>(reciprocal));
    WriteRegister(Reg::PreTriggerLow, static_cast<uint32_t>(negatedPre));
    WriteRegister(Reg::PostTriggerLow, static_cast<uint32_t>(postBits));
    WriteRegister(Reg::TriggerLengthsHigh, lengthsHigh);
    WriteRegister(Reg::SamplesPerChunk, config.mSamplesPerChunk);

    // Starts from the image so that the channel count bit stays, and replaces the overflow,
    // downsample mode and statistics bits as one group.
    uint32_t control = ClearBits(mAnalogControlImage, 7, 4);
    SetFieldInternal(control, config.mDdrOverflowBehavior == DdrOverflowBehavior::AbortWaveform, 7, 7);
    SetFieldInternal(control, config.mDownsampleMode, 6, 5);
    SetFieldInternal(control, config.mAnalogStatsEnabled, 4, 4);
    // Stored before the transfer, so if the write throws, the image already holds the new
    // settings.
    mAnalogControlImage = control;
    WriteRegister(Reg::AnalogControl, mAnalogControlImage);
}

void KezFpga::WriteChannelEnableImage() { WriteRegister(Reg::ChannelEnables, mChannelEnableImage); }

void KezFpga::SetAnalogChannelEnabled(const std::array<bool, 4>& enabled)
{
    ZLOG_DEBUG(Loggers::kez__fpga, "Setting analog channel enabled: {} {} {} {}", enabled[0], enabled[1], enabled[2],
               enabled[3]);
    // Changes only the analog group. With channels 0 and 2 enabled it sets bits 24 and 26, which
    // is 0x05000000, next to whatever the digital setters have stored.
    uint32_t image = ClearBits(mChannelEnableImage, 27, 24);
    for (uint32_t k = 0; k < 4; ++k)
        SetFieldInternal(image, enabled[k], 24 + k, 24 + k);
    mChannelEnableImage = image;
    WriteChannelEnableImage();
}

void KezFpga::DisableAnalogChannels()
{
    ZLOG_DEBUG(Loggers::kez__fpga, "Disabling analog channels");
    // Derived and smart cable enables remain as they were; only the four analog bits are dropped.
    mChannelEnableImage = ClearBits(mChannelEnableImage, 27, 24);
    WriteChannelEnableImage();
}

// Checks all settings first, then writes the counts, timeouts, levels and pulse limits, and the
// control word at the very end. Keep that order: the control word carries the enable bit, and it
// should not arrive before the parameters it relies on. Sample counts are converted to ticks of 8
// samples on the way.
void KezFpga::SetAnalogTriggerConfiguration(const AnalogTriggerConfiguration& config)
{
    ZLOG_DEBUG(Loggers::kez__fpga,
               "\n  Setting analog trigger configuration:\n    Channel:            {}\n    Type:               {}\n"
               "    Mode:               {}\n    Enabled:            {}\n    Threshold:          {}\n"
               "    Hysteresis Rising:  {}\n    Hysteresis Falling: {}\n    Pulse Type:         {}\n"
               "    Pulse Min:          {}\n    Pulse Max:          {}\n    Normal Timeout:     {}\n"
               "    Auto Timeout:       {}\n    Holdoff:            {}\n    Initial Mask Count: {}\n"
               "    Mask Count:         {}\n",
               config.mTriggerChannel, config.mTriggerType, config.mTriggerMode, config.mTriggerEnabled,
               config.mTriggerThreshold, config.mTriggerHysteresisRising, config.mTriggerHysteresisFalling,
               config.mTriggerPulseType, config.mTriggerPulseMin, config.mTriggerPulseMax,
               config.mTriggerNormal_TimeoutSamples, config.mTriggerAuto_TimeoutSamples, config.mTriggerHoldoffSamples,
               config.mTriggerInitialMaskCountSamples, config.mTriggerMaskCountSamples);
    ZELKOR_ASSERT(config.mTriggerNormal_TimeoutSamples <= KezConstants::MaxTimeoutSamples);
    ZELKOR_ASSERT(config.mTriggerAuto_TimeoutSamples <= KezConstants::MaxTimeoutSamples);
    ZELKOR_ASSERT(config.mTriggerHoldoffSamples <= KezConstants::MaxHoldoffSamples);
    ZELKOR_ASSERT(config.mTriggerInitialMaskCountSamples <= KezConstants::MaxInitialMaskCountSamples);
    ZELKOR_ASSERT(config.mTriggerMaskCountSamples <= KezConstants::MaxMaskCountSamples);
    // The falling level may not lie below the threshold and the rising level may not lie above it,
    // so the two enclose the threshold; equal values are accepted.
    ZELKOR_ASSERT(config.mTriggerHysteresisFalling >= config.mTriggerThreshold);
    ZELKOR_ASSERT(config.mTriggerHysteresisRising <= config.mTriggerThreshold);
    // Every field of the control word is checked before the first write.
    uint32_t control = 0;
    SetFieldInternal(control, config.mTriggerThreshold, 31, 16);
    SetFieldInternal(control, config.mTriggerPulseType, 11, 10);
    SetFieldInternal(control, config.mTriggerEnabled, 8, 8);
    SetFieldInternal(control, config.mTriggerType, 7, 4);
    SetFieldInternal(control, config.mTriggerMode, 3, 2);
    SetFieldInternal(control, config.mTriggerChannel, 1, 0);

    const auto holdoff = static_cast<uint64_t>(SamplesToTicks(static_cast<int64_t>(config.mTriggerHoldoffSamples)));
    const auto initialMask =
        static_cast<uint64_t>(SamplesToTicks(static_cast<int64_t>(config.mTriggerInitialMaskCountSamples)));
    const auto mask = static_cast<uint64_t>(SamplesToTicks(static_cast<int64_t>(config.mTriggerMaskCountSamples)));
    // The holdoff has a single register with no upper part, so it must fit 32 bits, about 34.4
    // billion samples. This is tested before the first write.
    ZELKOR_ASSERT(holdoff <= 0xFFFFFFFF);
    uint32_t maskHigh = 0;
    // Tick counts are split at bit 32, with 12 more bits in the shared word. A mask count of 2^35
    // samples is 2^32 ticks, which gives 0 in the low register and 1 here.
    SetFieldInternal(maskHigh, (mask >> 32) & 0xFFF, 11, 0);
    SetFieldInternal(maskHigh, (initialMask >> 32) & 0xFFF, 27, 16);
    WriteRegister(Reg::Holdoff, static_cast<uint32_t>(holdoff));
    WriteRegister(Reg::InitialMaskCountLow, static_cast<uint32_t>(initialMask));
    WriteRegister(Reg::MaskCountLow, static_cast<uint32_t>(mask));
    WriteRegister(Reg::MaskCountsHigh, maskHigh);

    const auto normal =
        static_cast<uint64_t>(SamplesToTicks(static_cast<int64_t>(config.mTriggerNormal_TimeoutSamples)));
    const auto automatic =
        static_cast<uint64_t>(SamplesToTicks(static_cast<int64_t>(config.mTriggerAuto_TimeoutSamples)));
    uint32_t timeoutHigh = 0;
    // Same split as for the mask counts: the normal timeout uses the lower field and the auto
    // timeout the upper one.
    SetFieldInternal(timeoutHigh, (normal >> 32) & 0xFFF, 11, 0);
    SetFieldInternal(timeoutHigh, (automatic >> 32) & 0xFFF, 27, 16);
    WriteRegister(Reg::NormalTimeoutLow, static_cast<uint32_t>(normal));
    WriteRegister(Reg::AutoTimeoutLow, static_cast<uint32_t>(automatic));
    WriteRegister(Reg::TimeoutsHigh, timeoutHigh);

    uint32_t hysteresis = 0;
    SetFieldInternal(hysteresis, config.mTriggerHysteresisFalling, 31, 16);
    SetFieldInternal(hysteresis, config.mTriggerHysteresisRising, 15, 0);
    WriteRegister(Reg::Hysteresis, hysteresis);
    WriteRegister(Reg::PulseMin, config.mTriggerPulseMin);
    WriteRegister(Reg::PulseMax, config.mTriggerPulseMax);
    WriteRegister(Reg::TriggerControl, control);
}

void KezFpga::DisableAnalogTrigger()
{
    ZLOG_DEBUG(Loggers::kez__fpga, "Disabling analog trigger");
    uint32_t control = 0;
    // The whole control word is replaced, so threshold, type and channel go to zero along with the
    // enable bit. Re-enabling needs a full SetAnalogTriggerConfiguration call.
    SetFieldInternal(control, TriggerMode::OneShot, 3, 2);
    WriteRegister(Reg::TriggerControl, control);
}

void KezFpga::SetConfigurationIds(uint32_t id0, uint32_t id1, uint32_t id2, uint32_t id3)
{
    ZLOG_DEBUG(Loggers::kez__fpga, "Setting scope configuration IDs: {} {} {} {}", id0, id1, id2, id3);
    const uint32_t ids[4] = {id0, id1, id2, id3};
    // Four consecutive words, 0x044 to 0x050; the next address is already the downsample ratio.
    for (uint16_t i = 0; i < 4; ++i)
        WriteRegister(static_cast<uint16_t>(Reg::ConfigurationId0 + 4 * i), ids[i]);
}

void KezFpga::SetDigitalDerivedConfigurationId(uint32_t id)
{
    ZLOG_DEBUG(Loggers::kez__fpga, "Setting digital derived configuration ID: id={}", id);
    WriteRegister(Reg::DerivedConfigurationId, id);
}

void KezFpga::SetDigitalDerivedConfiguration(uint8_t channel, DigitalChannelConfiguration config)
{
    InternalSetDigitalConfiguration(FpgaRegisters::CalculateDigitalConfigurationAddress_DigitalDerived(channel),
                                    config);
}

void KezFpga::SetDigitalDerivedThresholds(uint8_t channel, int16_t low, int16_t high)
{
    // Looked up before the value is built, so a bad channel throws std::out_of_range and nothing
    // is written.
    const uint16_t address = kDerivedThresholdRegisters.at(channel);
    uint32_t value = 0;
    SetFieldInternal(value, high, 31, 16);
    SetFieldInternal(value, low, 15, 0);
    WriteRegister(address, value);
}

void KezFpga::SetDigitalDerivedInitialHoldoff(int64_t samples)
{
    WriteRegister(Reg::DerivedInitialHoldoff, static_cast<uint32_t>(SamplesToTicks(samples)));
}

void KezFpga::SetEnabledDigitalDerivedChannels(const std::array<bool, 4>& enabled)
{
    // Touches only bits 23 to 20 of the shared enable word.
    uint32_t image = ClearBits(mChannelEnableImage, 23, 20);
    for (uint32_t k = 0; k < 4; ++k)
        SetFieldInternal(image, enabled[k], 20 + k, 20 + k);
    mChannelEnableImage = image;
    WriteChannelEnableImage();
}

void KezFpga::SetEnabledSmartCableDigitalChannels(int port, const std::array<bool, 4>& enabled)
{
    // Each port owns four bits: port 2 has bits 8 to 11. A negative port turns into a huge
    // unsigned number, so the single comparison below rejects it as well as ports above 4.
    const auto msb = static_cast<uint64_t>(4 * static_cast<int64_t>(port) + 3);
    ZELKOR_ASSERT(msb < 20);
    const uint64_t lsb = msb - 3;
    uint32_t image = ClearBits(mChannelEnableImage, static_cast<uint32_t>(msb), static_cast<uint32_t>(lsb));
    for (uint32_t k = 0; k < 4; ++k)
        SetFieldInternal(image, enabled[k], lsb + k, lsb + k);
    mChannelEnableImage = image;
    WriteChannelEnableImage();
}

void KezFpga::SetSmartCableDigitalConfiguration(uint8_t port, uint8_t channel, DigitalChannelConfiguration config)
{
    ZLOG_DEBUG(Loggers::kez__fpga,
               "Setting smart cable digital configuration: port={}, channel={}, invert={}, pulse_width={}", port,
               channel, config.mInvert, config.mPulseWidth);
    InternalSetDigitalConfiguration(FpgaRegisters::CalculateDigitalConfigurationAddress_SmartCable(port, channel),
                                    config);
}

void KezFpga::SetSmartCableConfigurationId(uint8_t port, uint32_t id)
{
    ZLOG_DEBUG(Loggers::kez__fpga, "Setting smart cable configuration ID: port={}, id={}", port, id);
    // Checked like the other per-port tables: a bad port never reaches another register.
    WriteRegister(kSmartCableConfigurationIdRegisters.at(port), id);
}

void KezFpga::SetSmartCableInstrumentId(uint8_t port, uint8_t id)
{
    // The table has five entries, and at() throws std::out_of_range for a port beyond them.
    const uint16_t address = kSmartCableInstrumentIdRegisters.at(port);
    WriteRegister(address, id);
}

void KezFpga::SetDigitalSmartCableInitialHoldoffSeconds(double seconds)
{
    ZELKOR_ASSERT(seconds >= MinHoldoffSeconds);
    ZELKOR_ASSERT(seconds <= MaxHoldoffSeconds);
    // Counts in units of 10 ns, rounded up so that the holdoff is not shorter than requested: 2.5
    // units become 3. A NaN fails the range checks above, since its comparisons are false.
    WriteRegister(Reg::SmartCableInitialHoldoff, static_cast<uint32_t>(std::ceil(seconds * 1e8)));
}

// Shared end of the derived and smart cable setters, which differ only in the address they
// compute. A width that breaks the rules is rejected here, not adjusted.
void KezFpga::InternalSetDigitalConfiguration(uint16_t address, DigitalChannelConfiguration config)
{
    ZELKOR_ASSERT(config.mPulseWidth >= KezConstants::MinGlitchFilterLength);
    ZELKOR_ASSERT(config.mPulseWidth <= KezConstants::MaxGlitchFilterLength);
    ZELKOR_ASSERT(config.mPulseWidth == 5 || config.mPulseWidth % 10 == 0, "Pulse width must be 5 or a multiple of 10");
    uint32_t value = 0;
    SetFieldInternal(value, config.mInvert, 20, 20);
    // The width fills the low 20 bits with the invert flag just above: inverted with width 40
    // gives 0x100028.
    SetFieldInternal(value, config.mPulseWidth, 19, 0);
    WriteRegister(address, value);
}

void KezFpga::SetEnabledPatternGeneratorChannel(int port, int channel, bool enabled)
{
    // Computed in 64 bits so that a large port cannot overflow before the check. Port 2, channel 3
    // is index 11.
    const int64_t index = 4 * static_cast<int64_t>(port) + channel;
    if (index < 0 || index >= static_cast<int64_t>(mSmartCablePatternGeneratorEnables.size()))
        throw std::out_of_range(fmt::format("pattern generator index {} out of range", index));
    mSmartCablePatternGeneratorEnables[static_cast<std::size_t>(index)] = enabled;
    WritePatternGeneratorEnables();
}

void KezFpga::SetEnabledPatternGenerators(const std::array<bool, 20>& smartCable, const std::array<bool, 4>& derived)
{
    mSmartCablePatternGeneratorEnables = smartCable;
    mDerivedPatternGeneratorEnables = derived;
    WritePatternGeneratorEnables();
}

// Rebuilds the complete word from both arrays, since the smart cable and derived generators share
// one register. That is why a change to a single channel first goes into the array.
void KezFpga::WritePatternGeneratorEnables()
{
    uint32_t value = 0;
    for (uint32_t i = 0; i < 20; ++i)
        SetFieldInternal(value, mSmartCablePatternGeneratorEnables[i], i, i);
    for (uint32_t k = 0; k < 4; ++k)
        SetFieldInternal(value, mDerivedPatternGeneratorEnables[k], 20 + k, 20 + k);
    WriteRegister(Reg::PatternGeneratorEnables, value);
}

namespace FpgaRegisters {

uint16_t CalculateDigitalConfigurationAddress_SmartCable(int port, int channel)
{
    // Ports are 16 bytes apart and channels 4 bytes: port 1, channel 2 is 0x138. Port 4, channel 3
    // ends at 0x16C, just before the derived block at 0x170.
    const auto address = static_cast<uint16_t>(0x120 + 16 * port + 4 * channel);
    ZELKOR_ASSERT(address < DigitalConfiguration_SmartCable_END);
    return address;
}

uint16_t CalculateDigitalConfigurationAddress_DigitalDerived(int channel)
{
    const auto address = static_cast<uint16_t>(0x170 + 4 * channel);
    ZELKOR_ASSERT(address < DigitalConfiguration_DigitalDerived_END);
    return address;
}

}  // namespace FpgaRegisters

int PatternGenerator_SmartCableOffset(int smart_cable_port, int channel)
{
    ZELKOR_ASSERT(smart_cable_port < FpgaConstants::SmartCableCount);
    ZELKOR_ASSERT(channel < FpgaConstants::SmartCableDigitalChannelCount);
    // A channel index, not a byte offset; SetSmartCableDigitalTestPattern multiplies it by 4.
    return 4 * smart_cable_port + channel;
}

// Writes the six parameters of one generator, one into each bank at the same byte offset. This
// does not switch the generator on; that is done by the enable setters of KezFpga.
void SetDigitalTestPattern(KezFpga& fpga, uint32_t offset, const KezFpga::DigitalTestPatternConfiguration& config)
{
    // The registers count in units of 10 samples, so the checks make the divisions below exact:
    // 250 samples are written as 25. All of them run before the first write.
    ZELKOR_ASSERT(config.mSamplesOn % 10 == 0, "mSamplesOn must be a multiple of 10");
    ZELKOR_ASSERT(config.mSamplesOff % 10 == 0, "mSamplesOff must be a multiple of 10");
    ZELKOR_ASSERT(config.mStartDelaySamples % 10 == 0, "mStartDelaySamples must be a multiple of 10");
    ZELKOR_ASSERT(config.mAllHighSamples % 10 == 0, "mAllHighSamples must be a multiple of 10");
    ZELKOR_ASSERT(config.mAllLowSamples % 10 == 0, "mAllLowSamples must be a multiple of 10");
    const auto at = [offset](std::size_t bank) { return static_cast<uint16_t>(kPatternGeneratorBanks[bank] + offset); };
    fpga.WriteRegister(at(0), static_cast<uint32_t>(config.mSamplesOn / 10));
    fpga.WriteRegister(at(1), static_cast<uint32_t>(config.mSamplesOff / 10));
    fpga.WriteRegister(at(2), static_cast<uint32_t>(config.mStartDelaySamples / 10));
    uint32_t parameters = 0;
    // Two 10-bit parameters share this word, the high one directly above the low one.
    SetFieldInternal(parameters, config.mPatternParameterHigh, 19, 10);
    SetFieldInternal(parameters, config.mPatternParameterLow, 9, 0);
    fpga.WriteRegister(at(3), parameters);
    fpga.WriteRegister(at(4), config.mAllHighSamples / 10);
    fpga.WriteRegister(at(5), config.mAllLowSamples / 10);
}

void SetSmartCableDigitalTestPattern(KezFpga& fpga, int port, int channel,
                                     const KezFpga::DigitalTestPatternConfiguration& config)
{
    SetDigitalTestPattern(fpga, static_cast<uint32_t>(4 * PatternGenerator_SmartCableOffset(port, channel)), config);
}

void SetDigitalDerivedTestPattern(KezFpga& fpga, uint32_t channel,
                                  const KezFpga::DigitalTestPatternConfiguration& config)
{
    // The derived generators follow the 20 smart cable words, so channels 0 to 3 use offsets 0x50
    // to 0x5C. Channel 1 starts at 0x264 in the first bank.
    SetDigitalTestPattern(fpga, 0x50 + 4 * channel, config);
}

}  // namespace Zelkor
