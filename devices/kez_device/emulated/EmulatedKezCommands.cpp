// The emulated firmware's command channel: every request id, its payload and its reply.
#include "kez_device/emulated/EmulatedBitstreamCheck.h"
#include "kez_device/emulated/EmulatedKezInstrument.h"
#include "kez_device/emulated/EmulatedKezRequests.h"
#include "kez_device/emulated/EmulatedStreamGenerator.h"
#include "kez_device/emulated/WireWriter.h"

#include "zelkor_base/ByteReader.h"
#include "zelkor_base/Exceptions.h"
#include "zelkor_base/Logging.h"

#include <fmt/format.h>

#include <cstring>

namespace Zelkor {

namespace {

// Text up to its NUL within `capacity` bytes; nothing when no NUL comes.
std::optional<std::string> StrictText(ByteReader& r, std::size_t capacity)
{
    std::string text;
    for (std::size_t i = 0; i < capacity && r.Remaining() > 0; ++i)
    {
        const char c = static_cast<char>(r.Read<uint8_t>());
        // The terminator is consumed but not stored, so with a capacity of 24 the longest name is
        // 23 characters.
        if (c == 0)
            return text;
        text.push_back(c);
    }
    return std::nullopt;
}

}  // namespace

// Builds an error reply as a code, nine zero bytes and the text. The leading true marks it as an
// error, which the host sees as the flag byte when it fetches the reply.
EmulatedKezInstrument::Reply EmulatedKezInstrument::Error(uint8_t code, const std::string& text)
{
    WireWriter w;
    w.U8(code).U8(0).U32(0).U32(0).Text(text, 128);
    return {true, w.Take()};
}

// Commands take two transfers: a vendor write runs the request and stages its reply in mStaged,
// then FetchReply reads it back. A failed request therefore still ends in UsbStatus::Success; the
// failure travels in the staged reply. Pipe is returned for a transfer of another type or
// direction.
UsbStatus EmulatedKezInstrument::OnControl(const UsbSetup& setup, uint8_t* data, uint32_t& transferred)
{
    transferred = 0;
    if (setup.requestType == 0xC0 && setup.request == static_cast<uint8_t>(EmulatedKezRequest::FetchReply))
    {
        std::lock_guard lock(mMutex);
        WireWriter w;
        // The four-byte header is a marker, the error flag and the data length. The length is that
        // of the whole reply even if setup.length cuts the copy short, so a host can tell that
        // bytes are missing. Fetching does not clear the reply; a repeated fetch returns it again.
        w.U8(0xA5).U8(mStaged.error ? 1 : 0).U16(static_cast<uint16_t>(mStaged.data.size())).Bytes(mStaged.data);
        const auto& bytes = w.View();
        transferred = static_cast<uint32_t>(std::min<std::size_t>(bytes.size(), setup.length));
        std::copy_n(bytes.begin(), transferred, data);
        return UsbStatus::Success;
    }
    if (setup.requestType != 0x40)
        return UsbStatus::Pipe;
    // Handled before the lock is taken and before failure injection, so failRequest does not
    // affect it and no reply is staged here.
    if (setup.request == static_cast<uint8_t>(EmulatedKezRequest::HardReset))
    {
        HardReset();
        return UsbStatus::Success;
    }
    // A null buffer becomes an empty payload whatever length the setup packet states.
    const std::span<const uint8_t> payload(data, data ? setup.length : 0);
    {
        std::lock_guard lock(mMutex);
        try
        {
            // An injected failure replaces the handler, so the request has no effect on the
            // instrument's state.
            mStaged =
                mOptions.failRequest == setup.request
                    ? Error(EmulatedKezError::kInjected, fmt::format("Emulated failure of request {}", setup.request))
                    : HandleRequestLocked(setup.request, payload);
        }
        catch (const SerializationError&)
        {
            // ByteReader throws when a payload runs out. What the handler changed before that
            // point stays changed, which is why handlers should read their fields before they act.
            mStaged = Error(EmulatedKezError::kBadPayload, fmt::format("Short payload for request {}", setup.request));
        }
    }
    transferred = static_cast<uint32_t>(payload.size());
    return UsbStatus::Success;
}

// Runs one request with mMutex held by the caller. An empty Reply means success without data.
// Fields the emulation has no use for are still read, so that a payload too short for them is
// refused.
EmulatedKezInstrument::Reply EmulatedKezInstrument::HandleRequestLocked(uint8_t request,
                                                                        std::span<const uint8_t> payload)
{
    using Request = EmulatedKezRequest;
    ByteReader r(payload);
    switch (static_cast<Request>(request))
    {
    case Request::GetScState: return ScStateLocked();
    case Request::EnableScPdProcessing:
    {
        // The enabled ports, then their complement; a port named in neither keeps its state.
        const uint16_t enabled = r.Read<uint16_t>();
        const uint16_t disabled = r.Read<uint16_t>();
        // Disabling wins when a port is in both masks: powered 0b011, enabled 0b100 and disabled
        // 0b001 give 0b110.
        SetPoweredPortsLocked(static_cast<uint16_t>((mPoweredPorts | enabled) & ~disabled));
        return {};
    }
    case Request::SetHeartbeatDetectionTimer:
        r.Read<uint8_t>();
        mHeartbeatMs = r.Read<uint32_t>();
        return {};
    case Request::SetSystemMonitorState:
    case Request::SetFanControlState: r.Read<uint8_t>(); return {};
    case Request::GetTemperatureState:
    {
        // FPGA, AFE, ADC, fan 0, fan 1, hot and critical thresholds, four words more.
        const float afe = mOptions.overheating ? 92.0f : 45.0f;
        WireWriter w;
        for (float t : {55.0f, afe, 50.0f, 40.0f, 41.0f, 65.0f, 80.0f})
            w.Put(t);
        for (int i = 0; i < 4; ++i)
            w.U32(0);
        return {false, w.Take()};
    }
    case Request::ConfigureGpio:
        for (int i = 0; i < 6; ++i)
            r.Read<uint8_t>();
        return {};
    case Request::TransferPdUvdm: return PdUvdmLocked(payload);
    case Request::StartFpgaProgramming:
        // Starts from an empty buffer, dropping a half-sent bitstream, and takes the FPGA off the
        // bus: until a new bitstream is accepted it acknowledges no transfer.
        mBitstream.emplace();
        mBitstreamRejection.clear();
        mFpga->SetConfigured(false);
        return {};
    // Nothing to do here; the bitstream is checked and applied by FpgaBitstreamSent.
    case Request::FinishFpgaProgramming: return {};
    case Request::FpgaBitstreamSent: return FinishBitstreamLocked();
    case Request::TransferI2c: return I2cLocked(payload);
    case Request::EnableGpifStreaming: mStreaming = true; return {};
    case Request::TransferSpiFlash: return SpiFlashLocked(payload);
    case Request::GetVersion:
    {
        static constexpr std::array<uint8_t, 3> kPlaceholderVersion{1, 0, 54};
        // The version from the options applies while the factory program runs; otherwise the fixed
        // one is reported. The info text and build date come from the options in both cases.
        const std::array<uint8_t, 3> v = mRunningFactoryProgram ? mOptions.firmwareVersion : kPlaceholderVersion;
        WireWriter w;
        w.U8(v[0]).U8(v[1]).U8(v[2]);
        w.Text(mOptions.firmwareInfo, 128).Text(mOptions.buildDate, 64);
        return {false, w.Take()};
    }
    case Request::EnableVSys:
    {
        // 1 asks whether the system supply is on; 2 switches it on, 0 off.
        const uint8_t mode = r.Read<uint8_t>();
        if (mode > 2)
            return Error(EmulatedKezError::kBadPayload, "Invalid VSys mode");
        // Both switching modes answer 1, off included; the answer reflects the supply's state just
        // for the query, mode 1.
        uint8_t answer = 1;
        if (mode == 1)
            answer = mVSysOn ? 1 : 0;
        else
            mVSysOn = mode == 2;
        return {false, {answer}};
    }
    case Request::GetPdState:
    {
        WireWriter w;
        w.U32(WallPdoLocked());
        return {false, w.Take()};
    }
    case Request::EnableEvents:
    {
        // 1 asks whether events are on; 2 switches them on.
        const uint8_t mode = r.Read<uint8_t>();
        if (mode == 1)
            return {false, {static_cast<uint8_t>(mEventsEnabled ? 1 : 0)}};
        // Mode 0 is refused as well, so events cannot be switched off through this request.
        if (mode != 2)
            return Error(EmulatedKezError::kBadPayload, "Invalid event mode");
        EnableEventsLocked();
        return {false, {1}};
    }
    case Request::GetWakeReason:
    {
        WireWriter w;
        w.U32(1);  // power-on
        return {false, w.Take()};
    }
    case Request::GetPmicShutdownSource: return {false, {0x08, 0x08}};  // cold off, twice
    case Request::EnableLpm: r.Read<uint8_t>(); return {};
    case Request::PeekDebugWord:
    {
        const std::optional<std::string> name = StrictText(r, 24);
        if (!name)
            return Error(EmulatedKezError::kBadPayload, "Debug word name without terminator");
        WireWriter w;
        // Looks the name up first because operator[] alone would insert an entry; peeking at an
        // unknown name gives 0 and leaves the map as it was.
        w.U32(mDebugWords.count(*name) ? mDebugWords[*name] : 0);
        return {false, w.Take()};
    }
    case Request::PokeDebugWord:
    {
        // The value comes before the name here. Both are read before the map is touched, so a bad
        // payload stores nothing.
        const uint32_t value = r.Read<uint32_t>();
        const std::optional<std::string> name = StrictText(r, 24);
        if (!name)
            return Error(EmulatedKezError::kBadPayload, "Debug word name without terminator");
        mDebugWords[*name] = value;
        return {};
    }
    case Request::ResetAllDebugWords: mDebugWords.clear(); return {};
    default: return Error(EmulatedKezError::kUnknownRequest, fmt::format("Unknown request {}", request));
    }
}

// With a weak supply configured, the weak offer stands until events have been enabled and
// mGoodPowerAt has passed. Before EnableEventsLocked sets that time, the wait has not begun and
// the offer stays weak however long the host takes.
uint32_t EmulatedKezInstrument::WallPdoLocked() const
{
    if (mOptions.weakPowerPdo && (!mGoodPowerAt || EmulatedBulkSource::Clock::now() < *mGoodPowerAt))
        return *mOptions.weakPowerPdo;
    return mOptions.wallPowerPdo;
}

void EmulatedKezInstrument::EnableEventsLocked()
{
    // Makes a repeated request harmless: without this the start-up events would be queued twice
    // and the weak-power period would begin anew.
    if (mEventsEnabled)
        return;
    mEventsEnabled = true;
    // The queue kicks the bus; the bus never calls back into this object under its lock.
    if (mOptions.weakPowerPdo)
    {
        // One due time serves both the delayed event and WallPdoLocked, so a host that reacts to
        // the event by asking for the power state finds the good offer.
        const auto due = EmulatedBulkSource::Clock::now() + mOptions.weakPowerFor;
        mGoodPowerAt = due;
        mInterrupt->Push(InterruptEvent(KezEventKind::kWallPower, KezWallPower::kInsufficient | 1));
        mInterrupt->PushAt(InterruptEvent(KezEventKind::kWallPower, KezWallPower::kContract | 2), due);
    }
    else
        mInterrupt->Push(InterruptEvent(KezEventKind::kWallPower, KezWallPower::kContract | 1));
    mInterrupt->Push(InterruptLogLine(5, "Events enabled"));
    mAsync->Push(AsyncText("emulated firmware ready\n"));
}

// Works out the SPI target from the expander pins at the moment of the call. Pins that are still
// inputs do not count as selecting, so after power-up the result is None.
EmulatedSpiChip EmulatedKezInstrument::SelectedSpiChip() const
{
    struct Pin
    {
        int pin;
        EmulatedSpiChip chip;
    };
    static constexpr Pin kPins[] = {{0, EmulatedSpiChip::Adc},   {4, EmulatedSpiChip::Dac},
                                    {9, EmulatedSpiChip::Vga0},  {11, EmulatedSpiChip::Vga1},
                                    {15, EmulatedSpiChip::Vga2}, {13, EmulatedSpiChip::Vga3}};
    EmulatedSpiChip selected = EmulatedSpiChip::None;
    // A second low pin turns the result into Several, and further ones keep it there. EmulatedFpga
    // ignores a word sent under Several or None.
    for (const Pin& p : kPins)
        if (mChipSelect->DrivenLow(p.pin))
            selected = selected == EmulatedSpiChip::None ? p.chip : EmulatedSpiChip::Several;
    return selected;
}

// Finds the chip by a key with the 7-bit address in the high byte and the bus in the low byte:
// 0x55 on bus 1 is 0x5501. A null result means nobody answers there, which I2cLocked reports as a
// NACK.
EmulatedI2cChip* EmulatedKezInstrument::ChipLocked(uint8_t address7, uint8_t bus)
{
    switch ((address7 << 8) | bus)
    {
    case 0x5501: return mFpga.get();
    case 0x5E03: return mPmic.get();
    case 0x4C01: return mFans[0].get();
    case 0x4C02: return mFans[1].get();
    case 0x5003: return &mEeprom;
    case 0x6A02: return mClock.get();
    case 0x2002: return mChipSelect.get();
    case 0x2102: return mAfeExpander.get();
    case 0x2701: return mCableExpanderA.get();
    case 0x2702:
        // Expander B sits behind a switch that expander A's pin 13 closes.
        return mCableExpanderA->IsOutput(13) && mCableExpanderA->OutputLatch(13) ? mCableExpanderB.get() : nullptr;
    case 0x3003: return mLed.get();
    default: return nullptr;
    }
}

// Carries out one I2C transaction: the lengths and write bytes are checked first, so a malformed
// request does not reach a chip. An absent chip and one that refuses the transfer give the same
// error.
EmulatedKezInstrument::Reply EmulatedKezInstrument::I2cLocked(std::span<const uint8_t> payload)
{
    ByteReader r(payload);
    const uint8_t address8 = r.Read<uint8_t>();
    const uint8_t bus = r.Read<uint8_t>();
    r.Read<uint8_t>();  // flags
    const uint16_t writeLength = r.Read<uint16_t>();
    const uint16_t readLength = r.Read<uint16_t>();
    // The read limit leaves room for the four-byte header of FetchReply: 1020 + 4 = 1024.
    if (writeLength > 512 || readLength > 1020)
        return Error(EmulatedKezError::kBadPayload, "I2C transfer too long");
    const std::span<const uint8_t> write = r.ReadSpan(writeLength);
    if (write.size() != writeLength)
        return Error(EmulatedKezError::kBadPayload, "I2C write bytes missing");
    // The host sends the address in 8-bit form, with the direction bit lowest: 0xAA becomes 0x55.
    EmulatedI2cChip* chip = ChipLocked(static_cast<uint8_t>(address8 >> 1), bus);
    std::vector<uint8_t> read(readLength);
    if (!chip || !chip->Transfer(write, read))
        return Error(EmulatedKezError::kI2cNack, fmt::format("I2C NACK from 0x{:02x} on bus {}", address8 >> 1, bus));
    // The chip has already done the full transfer; just the last byte of the reply is withheld, so
    // pointers and side effects are as in a normal read.
    if (mOptions.shortI2cReplies && !read.empty())
        read.pop_back();
    return {false, std::move(read)};
}

EmulatedKezInstrument::Reply EmulatedKezInstrument::SpiFlashLocked(std::span<const uint8_t> payload)
{
    ByteReader r(payload);
    r.Read<uint8_t>();  // target
    const uint16_t transmit = r.Read<uint16_t>();
    const uint16_t receive = r.Read<uint16_t>();
    if (transmit > 1024 || receive > 1020)
        return Error(EmulatedKezError::kBadPayload, "SPI flash transfer too long");
    const std::span<const uint8_t> out = r.ReadSpan(transmit);
    if (out.size() != transmit)
        return Error(EmulatedKezError::kBadPayload, "SPI flash bytes missing");
    // Comparing the counters before and after shows whether the flash really programmed or erased
    // something, without judging that from the opcode here.
    const uint32_t changes = mFlash.Programs() + mFlash.Erases();
    Reply reply{false, mFlash.Transaction(out, receive)};
    // A program or erase below the assert log replaces the program the flash held when
    // plugged: the controller boots the new one after its next reset.
    if (mFlash.Programs() + mFlash.Erases() != changes)
    {
        const bool chipErase = out[0] == 0xC7 || out[0] == 0x60;
        // The address follows the opcode high byte first: 01 00 00 is 0x010000. A whole-chip erase
        // carries no address, hence its separate test.
        const uint32_t address = out.size() >= 4 ? (uint32_t{out[1]} << 16) | (uint32_t{out[2]} << 8) | out[3] : 0;
        if (chipErase || address < KezFlashLayout::kAssertLogAddress)
            mProgramReplaced = true;
    }
    return reply;
}

// Reports five records of equal size, one per port. An empty port keeps its record, with its plug
// count and zeros for the cable's fields, so later records stay at fixed offsets.
EmulatedKezInstrument::Reply EmulatedKezInstrument::ScStateLocked() const
{
    // The firmware lists the ports in its own order: records 0..3 hold ports 3, 2, 1, 0.
    static constexpr int kPortOfRecord[5] = {3, 2, 1, 0, 4};
    WireWriter w;
    for (int record = 0; record < 5; ++record)
    {
        const int port = kPortOfRecord[record];
        // A plugged cable is reported as absent until CableSeenLocked lets it through;
        // PdUvdmLocked applies the same test, so the two agree on which ports have a cable.
        const std::optional<EmulatedCableOptions>& cable =
            CableSeenLocked(port) ? mCableOptions[port] : std::optional<EmulatedCableOptions>{};
        w.U32(mPlugCounts[port]).U8(0).U8(cable ? 1 : 0).U8(cable ? cable->orientation : 0);
        w.U16(cable ? cable->vendorId : 0).U16(cable ? cable->productId : 0).U32(0).U8(0);
        w.U8(cable ? cable->versionMinor : 0);
    }
    return {false, w.Take()};
}

// Exchanges vendor messages with a smart cable in two steps: type 0 sends a register read or
// write, and type 1 collects the answer to a read. All fields are parsed before the first check,
// so a short payload cannot leave a message half done.
EmulatedKezInstrument::Reply EmulatedKezInstrument::PdUvdmLocked(std::span<const uint8_t> payload)
{
    ByteReader r(payload);
    const uint8_t type = r.Read<uint8_t>();
    const uint8_t port = r.Read<uint8_t>();
    r.Read<uint8_t>();
    const uint16_t vendorBits = r.Read<uint16_t>();
    const uint8_t count = r.Read<uint8_t>();
    std::array<uint32_t, 6> objects{};
    for (uint32_t& o : objects)
        o = r.Read<uint32_t>();
    const uint8_t answerExpected = r.Read<uint8_t>();
    r.Read<uint16_t>();
    // These limits protect the indexing below: port selects one of five entries, and count must
    // fit the six objects.
    if (port >= 5 || count > 6 || type > 1)
        return Error(EmulatedKezError::kBadPayload, "Invalid PD message");
    if (!mCables[port] || !CableSeenLocked(port))
        return Error(EmulatedKezError::kNoCable, fmt::format("No smart cable on port {}", port));
    EmulatedSmartCable& cable = *mCables[port];
    if (type == 1)
    {
        if (!mPdAnswers[port])
            return Error(EmulatedKezError::kNoAnswerYet, "No response yet");
        // Moving the answer out and resetting the slot hands it over once; asking again gives
        // kNoAnswerYet until another read is sent.
        const std::vector<uint32_t> answer = std::move(*mPdAnswers[port]);
        mPdAnswers[port].reset();
        WireWriter w;
        w.U8(2).U8(port).U8(0).U16(mPdAnswerRegister[port]).U8(static_cast<uint8_t>(answer.size()));
        // Six objects are sent whatever the answer's size, padded with zeros; the count byte
        // before them tells how many are real.
        for (std::size_t i = 0; i < 6; ++i)
            w.U32(i < answer.size() ? answer[i] : 0);
        w.U8(0).U16(0);
        return {false, w.Take()};
    }
    // Bits 13..0 are the register and bit 14 marks a write: 0x4005 writes register 5, 0x0005 reads
    // it.
    const uint16_t reg = vendorBits & 0x3FFF;
    if (vendorBits & 0x4000)
        cable.Write(reg, std::span<const uint32_t>(objects.data(), count));
    else if (answerExpected)
    {
        // A new read replaces an answer not yet collected. The register is kept beside it so that
        // the reply can name what was read.
        mPdAnswers[port] = cable.Read(reg, count);
        mPdAnswerRegister[port] = reg;
    }
    return {};
}

// Ends programming by checking what the bulk pipe collected. The FPGA starts to acknowledge
// transfers if the check passes; a refusal is kept, logged, sent as device text and returned as
// the error.
EmulatedKezInstrument::Reply EmulatedKezInstrument::FinishBitstreamLocked()
{
    if (!mBitstream)
        return Error(EmulatedKezError::kFpgaConfiguration, "FPGA programming was not started");
    const std::vector<uint8_t> bitstream = std::move(*mBitstream);
    // Cleared before the check, so whether it passes or fails, another attempt must begin with
    // StartFpgaProgramming, and bulk data arriving until then is dropped.
    mBitstream.reset();
    if (const std::optional<std::string> reason = CheckEmulatedBitstream(bitstream))
    {
        mBitstreamRejection = *reason;
        ZLOG_WARN(Loggers::usb, "Emulated instrument refused the FPGA bitstream: {}", *reason);
        mAsync->Push(AsyncText("FPGA configuration failed\n"));
        return Error(EmulatedKezError::kFpgaConfiguration, "FPGA configuration failed: " + *reason);
    }
    mFpga->SetConfigured(true);
    return {};
}

// Serves the bulk endpoints under the same lock as the commands. Bit 7 of an endpoint number means
// device to host, so 0x83 carries the replies to commands sent on 0x03.
UsbStatus EmulatedKezInstrument::OnPipe(uint8_t endpoint, uint8_t* data, uint32_t length, uint32_t /*timeoutMs*/,
                                        uint32_t& transferred)
{
    transferred = 0;
    std::lock_guard lock(mMutex);
    switch (endpoint)
    {
    case 0x01:
        // The bitstream, while programming; otherwise the bytes go nowhere.
        if (mBitstream)
            mBitstream->insert(mBitstream->end(), data, data + length);
        // The full length is reported even when the bytes are dropped, so the host sees no error
        // for data sent outside programming.
        transferred = length;
        return UsbStatus::Success;
    case 0x03:
    {
        transferred = length;
        // Packets under five bytes are accepted without effect, which also guarantees the four
        // bytes that LoadU32 needs.
        if (length < 5)
            return UsbStatus::Success;
        const uint32_t command = LoadU32(data);
        if (command == static_cast<uint32_t>(EmulatedKezCmd2Command::SendLastAssert))
        {
            WireWriter w;
            // The log's size goes in front of its text, so an empty log still gives a reply of
            // twelve bytes. A new request replaces a reply not yet read to its end.
            w.U32(0).U32(0).U32(static_cast<uint32_t>(mOptions.assertLog.size()));
            w.Bytes({reinterpret_cast<const uint8_t*>(mOptions.assertLog.data()), mOptions.assertLog.size()});
            mCmd2Reply = w.Take();
        }
        else if (command == static_cast<uint32_t>(EmulatedKezCmd2Command::EnterFaultState))
            mFaultState = true;
        return UsbStatus::Success;
    }
    case 0x83:
    {
        if (mCmd2Reply.empty())
            return UsbStatus::Timeout;
        transferred = static_cast<uint32_t>(std::min<std::size_t>(length, mCmd2Reply.size()));
        std::copy_n(mCmd2Reply.begin(), transferred, data);
        // Removes just what was copied, so a long reply can be read in pieces: 100 bytes read 64
        // at a time come as 64, then 36, and then a timeout.
        mCmd2Reply.erase(mCmd2Reply.begin(), mCmd2Reply.begin() + transferred);
        return UsbStatus::Success;
    }
    default: return UsbStatus::Pipe;
    }
}

}  // namespace Zelkor
