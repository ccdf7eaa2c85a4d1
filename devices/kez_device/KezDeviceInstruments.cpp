// The device's instruments: its table's lookups and changes (with the analytics events and the
// board's instrument ids), the smart-cable poll, instrument errors and fake instruments.
#include "kez_device/KezDevice.h"

#include "kez_device/protocol/KezErrors.h"

#include "zelkor_base/Analytics.h"
#include "zelkor_base/Assert.h"
#include "zelkor_base/Logging.h"

#include <fmt/format.h>

namespace Zelkor {

std::shared_ptr<KezInstrument> KezDevice::GetInstrument(uint8_t id) const { return mInstruments.Get(id); }

// Returns a copy of the table's entries, so later additions and removals do not show in it.
std::array<std::optional<InstrumentInfo>, KezDevice::MaxInstruments> KezDevice::GetInstruments() const
{
    return mInstruments.Snapshot();
}

Graph::RegistrationHandle KezDevice::RegisterInstrumentAddedCallback(std::function<void(uint8_t)> f)
{
    return mInstruments.RegisterAddedCallback(std::move(f));
}
Graph::RegistrationHandle KezDevice::RegisterInstrumentRemovedCallback(std::function<void(uint8_t)> f)
{
    return mInstruments.RegisterRemovedCallback(std::move(f));
}
Graph::RegistrationHandle KezDevice::RegisterInstrumentErrorCallback(std::function<void(uint8_t)> f)
{
    return mInstruments.RegisterErrorCallback(std::move(f));
}

std::shared_ptr<KezInstrumentFactory> KezDevice::Factory() const
{
    return mInjector.GetInterface<KezInstrumentFactory>();
}

// Hands the error over to the mailbox thread; the table is changed there, in the handler for this
// message, and not in the caller's context.
void KezDevice::ReportInstrumentError(uint8_t id, const KezInstrumentError& error)
{
    mMailbox.Post(InstrumentErrorEventMessage{id, error.code, error.message}, true);
}

void KezDevice::CreateOscilloscopeSlot()
{
    // The oscilloscope has its own way into the table, since AddInstrumentInternal refuses index
    // 0.
    mInstruments.PlaceOscilloscope(Factory()->CreateOscilloscope(mInjector, this, mCalibration));
}

// Puts an instrument into a slot and returns the id the table gives it. An index out of range
// throws, while a device in error gives 0 and adds nothing, so callers have two kinds of refusal
// to handle.
uint8_t KezDevice::AddInstrumentInternal(uint8_t index, uint8_t plugCount, std::shared_ptr<KezInstrument> instrument)
{
    ZELKOR_ASSERT_AS(mMailbox.IsOnMailboxThread(), "mMailbox.IsOnMailboxThread()");
    if (index < 1 || index >= MaxInstruments)
        throw std::runtime_error("Invalid instrument index");
    if (InErrorState())
        return 0;
    // A simulated device has no board to inform: no callback is passed, hence no analytics event
    // and no FPGA write.
    if (!mUsb)
        return mInstruments.Add(index, plugCount, std::move(instrument), nullptr);
    const KezInstrumentType type = instrument->GetType();
    // The callback gets the table's lock by reference, which lets it release that lock while it
    // reports an error. Slots count from 1 and board ports from 0, so slot 3 is announced and
    // programmed as port 2.
    return mInstruments.Add(index, plugCount, std::move(instrument),
                            [this, type, plugCount](uint8_t slot, uint8_t id, std::unique_lock<std::mutex>& lock) {
                                Analytics::EmitEvent("kezSmartCableConnected",
                                                     {{"port", static_cast<uint64_t>(slot - 1)},
                                                      {"plugCount", static_cast<uint64_t>(plugCount)},
                                                      {"type", std::string(EnumToName(type))},
                                                      {"deviceId", mDeviceId.id}});
                                try
                                {
                                    // Table lock, then the interface lock: the documented order.
                                    std::lock_guard interfaceLock(mInterfaceLock);
                                    mInterface->GetFpga().SetSmartCableInstrumentId(static_cast<uint8_t>(slot - 1), id);
                                }
                                catch (const DeviceError& error)
                                {
                                    // The interface lock has already been released by leaving the
                                    // try block. The table lock is dropped as well, so that the
                                    // error handling does not run under it, and is then taken
                                    // again so that it goes back to the table as it was received.
                                    lock.unlock();
                                    HandleDeviceError(ToKezStateError(error), "KEZ Communication Failure");
                                    lock.lock();
                                }
                            });
}

void KezDevice::RemoveInstrumentInternal(uint8_t id)
{
    ZELKOR_ASSERT_AS(mMailbox.IsOnMailboxThread(), "mMailbox.IsOnMailboxThread()");
    // The callback receives the details of the removed entry, from which the event is built. A
    // simulated device sends no event.
    mInstruments.Remove(id, [this](const KezInstrumentTable::Removed& removed) {
        if (mUsb)
            Analytics::EmitEvent("kezSmartCableDisconnected", {{"port", static_cast<uint64_t>(removed.index - 1)},
                                                               {"plugCount", static_cast<uint64_t>(removed.plugCount)},
                                                               {"type", std::string(EnumToName(removed.type))},
                                                               {"deviceId", mDeviceId.id}});
    });
}

// Brings the table in line with what the firmware says about the cable ports. A newly connected
// cable is added, a vanished one is removed, and one with a changed plug count is replaced.
void KezDevice::PollForInstruments()
{
    ZELKOR_ASSERT_AS(mMailbox.IsOnMailboxThread(), "mMailbox.IsOnMailboxThread()");
    if (!mUsb)
        return;
    KezFirmware::ScState state;
    try
    {
        // A failed read ends the poll silently: the table stays as it is.
        state = WithInterfaceNoErrorHandling([](KezDeviceInterface& kez) { return kez.GetScState(); });
    }
    catch (const DeviceError&)
    {
        return;
    }
    // One copy serves the whole loop. A pass looks just at its own port's slot, so the removals
    // and additions made along the way do not disturb the later passes.
    const auto snapshot = GetInstruments();
    // Ports 0 to 4 map to slots 1 to 5, so the poll leaves slot 0 alone.
    for (uint8_t port = 0; port < 5; ++port)
    {
        const auto& record = state.ports[port];
        const uint8_t index = static_cast<uint8_t>(port + 1);
        const auto& slot = snapshot[index];
        if (record.connected != 0)
        {
            ZLOG_INFO(Loggers::kez, "Smart Cable connected, fw_port={}", port);
            // The firmware counts plugs in 32 bits, the slot keeps the low byte.
            const uint8_t plugCount = static_cast<uint8_t>(record.instrumentWord & 0xFF);
            // An equal count means the same plug-in as before. A different one means the cable was
            // pulled and plugged between two polls: with 2 in the slot and 0x103 from the
            // firmware, the low byte is 3, so the old instrument goes and a new one is created.
            if (slot && slot->plugCount == plugCount)
                continue;
            if (slot)
                RemoveInstrumentInternal(slot->id);
            // States 1 and 2 become orientation 0 and 1 in the metadata below. With any other
            // value the slot stays empty, because the former instrument has already been removed.
            if (record.cableState == 1 || record.cableState == 2)
            {
                // The vendor id fills the low half and the product id the high half: vendor 0x1234
                // with product 0x5678 gives 0x56781234.
                const uint32_t ids = record.vendorId | (static_cast<uint32_t>(record.productId) << 16);
                const auto type = SmartCableTypeFromUsbIds(ids);
                // An unknown cable leaves the slot empty, so the next poll comes here again and
                // repeats the warning for as long as it stays connected.
                if (!type)
                {
                    ZLOG_WARN(Loggers::kez, "Unexpected: smart cable plugged in with unknown VID/PID: {}/{}",
                              record.vendorId, record.productId);
                    continue;
                }
                SmartCableMetadata cable{
                    port, static_cast<uint32_t>(record.cableState == 1 ? 0 : 1), *type, {0, record.identityByte, 0}};
                AddInstrumentInternal(index, plugCount, Factory()->CreateLogicAnalyzer(mInjector, this, cable));
            }
            else
                ZLOG_WARN(Loggers::kez, "Unexpected: smart cable plugged in without orientation information!");
        }
        else if (slot)
            RemoveInstrumentInternal(slot->id);
    }
}

uint8_t KezDevice::AddFakeInstrument(uint8_t index, KezInstrumentType type)
{
    ZELKOR_ASSERT_AS(index >= 1 && index < MaxInstruments, "port >= 1 && port < MaxInstruments",
                     "fake instruments only supported on instrument indexes >= 1.");
    // Shared between this caller and the message, so the result stays valid whichever side lets go
    // of it last. Waiting on the future before reading it makes sure the mailbox thread has
    // finished writing.
    auto result = std::make_shared<FakeInstrumentResult>();
    mMailbox.Post(AddFakeInstrumentMessage{index, type, result}, true).get();
    // The handler stores a failure as text; it becomes an exception again here, in the caller's
    // thread.
    if (result->error)
        throw std::runtime_error(*result->error);
    return result->id;
}

void KezDevice::RemoveFakeInstrument(uint8_t id)
{
    // Follows the same pattern as adding: wait for the mailbox thread, then turn a stored error
    // text into an exception.
    auto result = std::make_shared<FakeInstrumentResult>();
    mMailbox.Post(RemoveFakeInstrumentMessage{id, result}, true).get();
    if (result->error)
        throw std::runtime_error(*result->error);
}

std::future<bool> KezDevice::RequestInstrumentPoll() { return mMailbox.Post(PollForInstrumentsMessage{}, true); }

// --- instrument errors and fake instruments ------------------------------------------------------

void KezDevice::Mailbox_HandleMessage(const InstrumentErrorEventMessage& message)
{
    ZELKOR_ASSERT_AS(mMailbox.IsOnMailboxThread(), "mMailbox.IsOnMailboxThread()");
    // The error is recorded first, so it is in the table even if the board check below fails.
    mInstruments.RecordError(message.id, KezInstrumentError{message.code, message.message});
    if (!mUsb)
        return;
    // Does the instrument still answer? (The lock is gone when the handler runs.)
    try
    {
        std::lock_guard lock(mInterfaceLock);
        // The value is discarded; what matters is whether the read throws. If the board answers,
        // the fault stays with the instrument and the device keeps its state.
        mInterface->GetFpga().GetTimestamp();
    }
    catch (const DeviceError& error)
    {
        HandleDeviceError(ToKezStateError(error), "KEZ Communication Failure");
    }
}

void KezDevice::Mailbox_HandleMessage(AddFakeInstrumentMessage& message)
{
    ZELKOR_ASSERT_AS(mMailbox.IsOnMailboxThread(), "mMailbox.IsOnMailboxThread()");
    SmartCableType cableType = SmartCableType::DigitalProbe;
    if (message.type == KezInstrumentType::DigitalProbe)
        cableType = SmartCableType::DigitalProbe;
    else if (message.type == KezInstrumentType::DiffDigitalProbe)
        cableType = SmartCableType::DiffDigitalProbe;
    else
        ZELKOR_ASSERT(false, "Unknown or unsupported fake device type");
    // Port index - 1, orientation 0, version 0.0.0.
    const SmartCableMetadata cable{static_cast<uint8_t>(message.index - 1), 0, cableType, {0, 0, 0}};
    // Failures such as an invalid index are stored in the result, to be thrown again by the
    // waiting caller. A device in error is not such a failure: the id is then 0 and no error text
    // is set.
    try
    {
        message.result->id =
            AddInstrumentInternal(message.index, 0, Factory()->CreateLogicAnalyzer(mInjector.Clone(), this, cable));
    }
    catch (const std::runtime_error& error)
    {
        message.result->error = error.what();
    }
}

}  // namespace Zelkor
