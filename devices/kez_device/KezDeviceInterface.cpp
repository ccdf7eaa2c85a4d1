// Command channel, construction and the chip transports of the device interface.
#include "kez_device/KezDeviceInterface.h"

#include "kez_device/protocol/KezErrors.h"

#include "zelkor_base/Assert.h"
#include "zelkor_base/Logging.h"
#include "zelkor_base/Timing.h"

#include <fmt/format.h>

#include <algorithm>

namespace Zelkor {

namespace {

// A null device yields a default endpoint, not nullopt, so the required lookups succeed for a
// simulated instrument. The optional endpoints then look present as well and HasCmd2 returns true,
// so code using them must also check mUsb. For a real device nullopt means that no endpoint has
// this address.
std::optional<UsbEndpoint> FindEndpoint(UsbDevice* usb, uint8_t address)
{
    if (usb == nullptr)
        return UsbEndpoint{};
    for (const UsbEndpoint& endpoint : usb->GetEndpoints())
        if (endpoint.GetAddress() == address)
            return endpoint;
    return std::nullopt;
}

// Used for the bulk pair, whose absence must stop construction; the optional endpoints call
// FindEndpoint directly. The address is printed in hex without padding: 0x82 gives "0x82", 0x01
// gives "0x1".
UsbEndpoint RequireEndpoint(UsbDevice* usb, uint8_t address)
{
    auto endpoint = FindEndpoint(usb, address);
    if (!endpoint)
        throw DeviceError(fmt::format("Expected endpoint not found: 0x{:0x}", address));
    return *endpoint;
}

}  // namespace

// Calling an empty std::function throws, so each hook is tested first. TransferI2c returns after
// the reply has been fetched, which puts `after` behind the completed transfer.
void TransferI2cFn::operator()(std::span<const uint8_t> write, std::span<uint8_t> read) const
{
    if (before)
        before();
    interface->TransferI2c(device, write, read, 0);
    if (after)
        after();
}

// The order is endpoints, firmware version, then drivers, as the version read already needs the
// command channel. The transports built here capture `this`, so the object has to stay at its
// address while the drivers live.
KezDeviceInterface::KezDeviceInterface(UsbDevice* usb, ChipClock clock) : mUsb(usb), mClock(std::move(clock))
{
    mBulkOut = RequireEndpoint(usb, kBulkOutEndpoint);
    mBulkIn = RequireEndpoint(usb, kBulkInEndpoint);
    mCmd2Out = FindEndpoint(usb, kCmd2OutEndpoint);
    mCmd2In = FindEndpoint(usb, kCmd2InEndpoint);
    mAsyncIn = FindEndpoint(usb, kAsyncInEndpoint);

    mVersion = ReadFirmwareVersion();

    mSpiFlash = std::make_unique<KezSpiFlash>(
        [this](uint8_t writeProtect, std::span<const uint8_t> transmit, uint16_t receiveLength) {
            return SpiFlashTransaction(writeProtect, transmit, receiveLength);
        },
        mClock);
    mPmic = std::make_unique<Pmic_Tps650864>(I2c(0x5E, 3));
    mFpga = std::make_unique<KezFpga>(I2c(KezFpga::kI2cAddress, KezFpga::kI2cBus), mClock);
    // The ADC, VGA and DAC lambdas use mFpga and mChipSelectExpander when they are called, not
    // when they are created. The expander is built further down, so no SPI transfer may be started
    // before the constructor has passed that point.
    mAdc = std::make_unique<Adc_12qj1600>(
        [this](uint16_t address) {
            uint8_t value = 0;
            SpiBracket(0, [&] {
                value =
                    mFpga->ReadSpi_15BitAddress(address, KezFpga::SpiClockEdge(0), KezFpga::SpiWireConfiguration(0));
                ZLOG_DEBUG(Loggers::main, "ADC Read 0x{:x} = 0x{:x}", address, value);
            });
            return value;
        },
        [this](uint16_t address, uint8_t value) {
            ZLOG_DEBUG(Loggers::main, "ADC Write 0x{:x} = 0x{:x}", address, value);
            SpiBracket(0, [&] {
                // The address sits above the data byte: address 0x0123 with value 0x45 goes out as
                // 0x012345.
                mFpga->WriteSpi((static_cast<uint32_t>(address) << 8) | value, KezFpga::SpiClockEdge(0),
                                KezFpga::SpiWireConfiguration(0));
            });
        },
        mClock);
    // Channels 2 and 3 break the rising order, so the pin cannot be computed from the channel.
    // Each select pin is one above the coupling pin that ConfigureAfe drives for the same channel
    // on the same expander.
    constexpr std::array<uint8_t, 4> kVgaPins = {9, 11, 15, 13};
    for (size_t channel = 0; channel < 4; ++channel)
    {
        const uint8_t pin = kVgaPins[channel];
        mVgas[channel] = std::make_unique<Vga_LMH6518>([this, pin](uint16_t word) {
            SpiBracket(pin, [&] { mFpga->WriteSpi(word, KezFpga::SpiClockEdge(0), KezFpga::SpiWireConfiguration(1)); });
        });
    }
    // The mask sends the low 24 bits of the word. Unlike the ADC and the VGAs, the DAC uses clock
    // edge setting 1.
    mDac = std::make_unique<Dac_8565>([this](uint32_t word) {
        SpiBracket(
            4, [&] { mFpga->WriteSpi(word & 0xFFFFFF, KezFpga::SpiClockEdge(1), KezFpga::SpiWireConfiguration(0)); });
    });
    // Both fan controllers share one address and differ by bus alone, as do the two smart-cable
    // expanders at 0x27.
    mFans[0] = std::make_unique<FanController_LM96063>(I2c(0x4C, 1));
    mFans[1] = std::make_unique<FanController_LM96063>(I2c(0x4C, 2));
    mAfeExpander = std::make_unique<IoExpander_TCA6416A>(I2c(0x21, 2));
    mChipSelectExpander = std::make_unique<IoExpander_TCA6416A>(I2c(0x20, 2));
    mScExpanderA = std::make_unique<IoExpander_TCA6416A>(I2c(0x27, 1));
    TransferI2cFn expanderB = I2c(0x27, 2);
    // Expander B needs pin 13 of expander A high during its transfers, so each access to B also
    // causes two pin changes on A. The hooks must be set before expanderB is handed to its driver,
    // and A has to outlive B.
    expanderB.before = [this] { mScExpanderA->SetValue(13, true); };
    expanderB.after = [this] { mScExpanderA->SetValue(13, false); };
    mScExpanderB = std::make_unique<IoExpander_TCA6416A>(expanderB);
    mEeprom = std::make_unique<Eeprom_AT24C64D>(I2c(0x50, 3), mClock);
    mClockGen = std::make_unique<ClockGen_5P49V6975>(I2c(0x6A, 2), mClock);
    mLedI2c = I2c(0x30, 3);
    // This is the baseline that ConfigureAfe compares new settings with; filling it moves no
    // relay. A caller that cannot rely on the relays matching it passes force.
    mLastAfe.fill(AfeChannelConfiguration{1, 1, 1});
}

KezDeviceInterface::~KezDeviceInterface()
{
    // Reverse order of construction; nothing is sent.
    mLedI2c = {};
    mClockGen.reset();
    mEeprom.reset();
    mScExpanderB.reset();
    mScExpanderA.reset();
    mChipSelectExpander.reset();
    mAfeExpander.reset();
    mFans[1].reset();
    mFans[0].reset();
    mDac.reset();
    for (auto it = mVgas.rbegin(); it != mVgas.rend(); ++it)
        it->reset();
    mAdc.reset();
    // The ADC, VGA and DAC transports refer to the FPGA driver, so it is released after them.
    mFpga.reset();
    mPmic.reset();
    mSpiFlash.reset();
}

// Packs address and bus as TransferI2c expects them: address 0x5E on bus 3 becomes 0x5E03. Both
// hooks start empty.
TransferI2cFn KezDeviceInterface::I2c(uint8_t address, uint8_t bus)
{
    return TransferI2cFn{this, static_cast<uint16_t>((address << 8) | bus), {}, {}};
}

KezFirmware::CmdResponse KezDeviceInterface::SendRequest(uint8_t request, std::span<const uint8_t> payload)
{
    // With a count of 3, two requests pass and the third throws, leaving the counter at 0, which
    // switches the check off again. The test precedes the mUsb assertion and all traffic.
    if (mFailAfter > 0)
    {
        const int64_t before = mFailAfter--;
        if (before == 1)
            throw DeviceError("Forced failure");
        if (mFailAfter % 100 == 0)
            ZLOG_INFO(Loggers::device, "KEZ will fail after {} more requests", mFailAfter);
    }
    ZELKOR_ASSERT(mUsb != nullptr, "a simulated instrument has no command channel");

    UsbControlSetupPacket out;
    out.direction = 0x00;
    out.requestType = 0x40;
    out.recipient = 0;
    out.request = request;
    // The transfer call takes a mutable pointer because it serves both directions; the const_cast
    // is for an OUT transfer, which sends the payload.
    mUsb->SendControlTransfer(out, const_cast<uint8_t*>(payload.data()), static_cast<uint32_t>(payload.size()),
                              kControlTimeoutMs);

    // One fixed reply buffer per thread: never allocated per request.
    thread_local std::array<uint8_t, kReplyBufferBytes> replyBytes;
    UsbControlSetupPacket in;
    in.direction = 0x80;
    in.requestType = 0x40;
    in.recipient = 0;
    in.request = KezFirmware::RequestId(KezFirmware::KezRequest::FetchReply);
    const uint32_t received = mUsb->SendControlTransfer(in, replyBytes.data(), kReplyBufferBytes, kControlTimeoutMs);

    KezFirmware::CmdResponse response;
    // Parsing is limited to the bytes received, so leftovers of an earlier, longer reply in the
    // reused buffer are not read as part of this one.
    KezFirmware::ByteBuffer bb(replyBytes.data(), std::min<uint32_t>(received, kReplyBufferBytes));
    if (!KezFirmware::SerializeCmdResponse(&bb, &response))
        throw KezSerializationError(std::string(KezFirmware::kSerializeCmdResponseText));
    if (response.isError == 0)
        return response;

    KezFirmware::ErrorResponse error;
    KezFirmware::ByteBuffer errorBb(response.data, response.length);
    if (!KezFirmware::SerializeErrorResponse(&errorBb, &error))
        throw KezSerializationError(std::string(KezFirmware::kSerializeErrorResponseText));
    // The returned response still has isError set, so a caller that can meet this code must test
    // the flag before parsing the data. TransferPdUvdm does so.
    if (error.code == KezFirmware::kFirmwareCodeNoAnswer)
        return response;
    throw FirmwareError(error);
}

// Goes past SendRequest: no reply is fetched afterwards, and the forced-failure counter does not
// count it.
void KezDeviceInterface::HardReset()
{
    ZELKOR_ASSERT(mUsb != nullptr, "a simulated instrument cannot be reset");
    UsbControlSetupPacket out;
    out.direction = 0x00;
    out.requestType = 0x40;
    out.request = KezFirmware::RequestId(KezFirmware::KezRequest::HardReset);
    mUsb->SendControlTransfer(out, nullptr, 0, kControlTimeoutMs);
}

void KezDeviceInterface::TransferI2c(uint16_t device, std::span<const uint8_t> write, std::span<uint8_t> read,
                                     uint8_t flags)
{
    KezFirmware::I2cTransfer transfer;
    // Shifts the 7-bit address into the upper bits of the byte: device 0x5E03 gives address 0xBC
    // and bus 3.
    transfer.address = static_cast<uint8_t>((device >> 8) * 2);
    transfer.bus = static_cast<uint8_t>(device & 0xFF);
    transfer.flags = flags;
    transfer.writeLength = static_cast<uint16_t>(std::min<size_t>(write.size(), 0xFFFF));
    transfer.readLength = static_cast<uint16_t>(read.size());
    // The copy is clamped so that an oversized write cannot run past writeData; the size test
    // below then rejects it before anything is sent.
    std::copy_n(write.begin(), std::min<size_t>(write.size(), KezFirmware::kI2cMaxWriteBytes), transfer.writeData);
    std::array<uint8_t, kReplyBufferBytes> bytes;
    KezFirmware::ByteBuffer bb(KezFirmware::ByteBufferMode_Write, bytes.data(), kReplyBufferBytes);
    if (write.size() > KezFirmware::kI2cMaxWriteBytes || !KezFirmware::SerializeI2cTransfer(&bb, &transfer))
        throw KezSerializationError(std::string(KezFirmware::kSerializeI2cTransferText));
    const KezFirmware::CmdResponse reply =
        SendRequest(KezFirmware::KezRequest::TransferI2c, std::span(bytes.data(), bb.position));
    // A short or long reply is an error, so `read` is filled completely or not at all. A pure
    // write passes an empty span and expects a reply of length 0.
    if (reply.length != read.size())
    {
        const std::string text = fmt::format("TransferI2c returned unexpected number of bytes: expected={}, actual={}",
                                             read.size(), reply.length);
        ZLOG_ERROR(Loggers::kez, "{}", text);
        throw DeviceError(text);
    }
    std::copy_n(reply.data, reply.length, read.begin());
}

// Relies on the select pins keeping a low output level. ConfigureAfe shares mCsValues but changes
// other pins of it, so a new use of this expander must leave the select levels low.
void KezDeviceInterface::SpiBracket(uint8_t pin, const std::function<void()>& operation)
{
    // Every select pin's cached level is low: turning it into an output selects the chip.
    mCsDirections[pin] = IoExpander_TCA6416A::Direction::Output;
    mChipSelectExpander->SetDirections(mCsDirections);
    operation();
    mCsDirections[pin] = IoExpander_TCA6416A::Direction::Input;
    mChipSelectExpander->SetDirections(mCsDirections);
}

KezFirmware::CmdResponse KezDeviceInterface::SpiFlashTransaction(uint8_t writeProtect,
                                                                 std::span<const uint8_t> transmit,
                                                                 uint16_t receiveLength)
{
    ZELKOR_ASSERT(transmit.size() <= 1023, "SPI flash transmit too long");
    KezFirmware::SpiFlashTransfer transfer;
    // The flag is inverted on the wire: writeProtect 0 sends target 1, and any other value sends
    // target 0.
    transfer.target = writeProtect == 0 ? 1 : 0;
    transfer.transmitLength = static_cast<uint16_t>(transmit.size());
    transfer.receiveLength = receiveLength;
    std::copy(transmit.begin(), transmit.end(), transfer.transmitData);
    std::array<uint8_t, KezFirmware::kSpiFlashRequestBytes> bytes;
    KezFirmware::ByteBuffer bb(KezFirmware::ByteBufferMode_Write, bytes.data(), KezFirmware::kSpiFlashRequestBytes);
    if (!KezFirmware::SerializeSpiFlashTransfer(&bb, &transfer))
        throw KezSerializationError(std::string(KezFirmware::kSerializeSpiFlashTransferText));
    return SendRequest(KezFirmware::KezRequest::TransferSpiFlash, std::span(bytes.data(), bb.position));
}

KezFirmware::Version KezDeviceInterface::ReadFirmwareVersion()
{
    KezFirmware::Version version;
    // SendRequest asserts on a null device, so a simulated instrument gets the fixed version
    // 1.0.54 without using the channel.
    if (mUsb == nullptr)
    {
        version.version = kSimulatedVersion;
        return version;
    }
    TimedScope scope("GetFirmwareVersion");
    const KezFirmware::CmdResponse reply = SendSimple(KezFirmware::KezRequest::GetVersion);
    KezFirmware::ByteBuffer bb(reply.data, reply.length);
    if (!KezFirmware::SerializeVersion(&bb, &version))
        throw KezSerializationError(std::string(KezFirmware::kSerializeVersionText));
    return version;
}

}  // namespace Zelkor
