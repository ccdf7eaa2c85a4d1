// The instrument table, the mailbox's dispatch and the device's error entry point.
#include "kez_device/KezDevice.h"

#include "kez_device/protocol/KezErrors.h"

#include "zelkor_base/Analytics.h"
#include "zelkor_base/Assert.h"
#include "zelkor_base/Logging.h"

#include <fmt/format.h>

namespace Zelkor {

namespace {

// A smart-cable instrument's id: slot index in bits 7..5, the plug count's low five bits.
uint8_t InstrumentId(uint8_t index, uint8_t plugCount)
{
    // Index 5 with plug count 3 gives 160 | 3 = 163. Plug counts 1 and 33 share their low five
    // bits and so give the same id in one slot, which is why the slot also keeps the plug count
    // itself.
    return static_cast<uint8_t>((index << 5) | (plugCount & 0x1F));
}

}  // namespace

// Finds the instrument with this id, or gives null. The caller shares ownership, so the instrument
// stays alive even if it is removed from the table right after the lock is released.
std::shared_ptr<KezInstrument> KezDevice::GetInstrument(uint8_t id) const
{
    std::lock_guard lock(mDeviceMutex);
    for (const InstrumentSlot& slot : mSlots)
        if (slot.occupied && slot.id == id)
            return slot.instrument;
    return nullptr;
}

// Copies the table under the lock. Positions in the result are slot indexes, and a free slot is an
// empty optional.
std::array<std::optional<InstrumentInfo>, KezDevice::MaxInstruments> KezDevice::GetInstruments() const
{
    std::array<std::optional<InstrumentInfo>, MaxInstruments> result;
    std::lock_guard lock(mDeviceMutex);
    for (size_t i = 0; i < MaxInstruments; ++i)
        if (mSlots[i].occupied)
            result[i] = InstrumentInfo{mSlots[i].id, mSlots[i].type, mSlots[i].plugCount, mSlots[i].error};
    return result;
}

Graph::RegistrationHandle KezDevice::RegisterInstrumentAddedCallback(std::function<void(uint8_t)> f)
{
    // The callback runs on the mailbox thread after the device mutex is released, when
    // GetInstrument already finds the new id.
    return mInstrumentAdded.RegisterCallback(std::move(f));
}
Graph::RegistrationHandle KezDevice::RegisterInstrumentRemovedCallback(std::function<void(uint8_t)> f)
{
    // By the time this callback runs the slot is empty, so GetInstrument no longer finds the id it
    // is given.
    return mInstrumentRemoved.RegisterCallback(std::move(f));
}
Graph::RegistrationHandle KezDevice::RegisterInstrumentErrorCallback(std::function<void(uint8_t)> f)
{
    return mInstrumentError.RegisterCallback(std::move(f));
}

// Cancels the simulation task before the slot is overwritten. The caller holds the device mutex
// and should keep its own reference to the instrument, or the instrument may be destroyed under
// that mutex.
void KezDevice::EmptySlot(InstrumentSlot& slot)
{
    slot.simulationTask.Cancel();
    slot = InstrumentSlot{};
}

// Puts an instrument into a free slot, tells the FPGA its id or starts its simulation, then calls
// the added callbacks. Throws for an index out of range or an occupied slot. In the error state it
// adds nothing and gives 0, which is no id of slots 1 to 7, whose lowest is 32.
uint8_t KezDevice::AddInstrumentInternal(uint8_t index, uint8_t plugCount, std::shared_ptr<KezInstrument> instrument)
{
    ZELKOR_ASSERT(mMailbox.IsOnMailboxThread(), "mMailbox.IsOnMailboxThread()");
    if (index < 1 || index >= MaxInstruments)
        throw std::runtime_error("Invalid instrument index");
    if (InErrorState())
        return 0;
    const uint8_t id = InstrumentId(index, plugCount);
    {
        std::unique_lock lock(mDeviceMutex);
        InstrumentSlot& slot = mSlots[index];
        if (slot.occupied)
            throw std::runtime_error("Instrument index is already occupied");
        ZLOG_INFO(Loggers::kez, "Adding instrument index={}", index);
        const KezInstrumentType type = instrument->GetType();
        if (mUsb)
            Analytics::EmitEvent("kezSmartCableConnected", {{"port", static_cast<uint64_t>(index - 1)},
                                                            {"plugCount", static_cast<uint64_t>(plugCount)},
                                                            {"type", std::string(EnumToName(type))},
                                                            {"deviceId", mDeviceId.id}});
        slot.id = id;
        slot.type = type;
        slot.plugCount = plugCount;
        slot.instrument = instrument;
        // The callback only posts a message and captures the id by value, so it touches neither
        // the table nor the device mutex. Errors with kDeviceFailed are not posted as instrument
        // errors.
        slot.errorRegistration = instrument->RegisterErrorCallback([this, id](KezInstrumentError error) {
            if (error.code != KezInstrumentError::kDeviceFailed)
                mMailbox.Post(InstrumentErrorEventMessage{id, error.code, error.message}, true);
        });
        // Read after registering: an error the instrument had before the callback existed would
        // otherwise go unreported.
        if (const auto error = instrument->GetError(); error && error->code != KezInstrumentError::kDeviceFailed)
            mMailbox.Post(InstrumentErrorEventMessage{id, error->code, error->message}, true);
        if (!mUsb)
        {
            // The task holds the instrument weakly, so it does not keep it alive; a step that
            // finds it gone does nothing.
            std::weak_ptr<KezInstrument> weak = instrument;
            slot.simulationTask = mExecutor->CreateRepeatingTask(
                [weak](Tasks::TaskHandle& task) {
                    if (auto strong = weak.lock())
                        strong->SimulationStep(task);
                },
                "KezSimulation", 0, 100'000);
            slot.simulationTask.EnableTask();
        }
        else
        {
            try
            {
                // Device mutex, then the interface lock: the documented order.
                std::lock_guard interfaceLock(mInterfaceLock);
                // Ports count from 0 and slots from 1, so slot 1 is port 0. The id is the one the
                // slot holds, against which packet headers are matched.
                mInterface->GetFpga().SetSmartCableInstrumentId(static_cast<uint8_t>(index - 1), id);
            }
            catch (const DeviceError& error)
            {
                // The interface lock was already released when the exception left the try block.
                // Giving up the device mutex too means that the error handler is called with
                // neither held.
                lock.unlock();
                HandleDeviceError(ToKezStateError(error), "KEZ Communication Failure");
                lock.lock();
            }
        }
        // Set last: lookups and packet delivery skip an unoccupied slot, so they do not see a
        // half-filled one, even while the mutex is given up above.
        mSlots[index].occupied = true;
    }
    ZLOG_DEBUG(Loggers::kez, "Added instrument id={}, index={}", id, index);
    mInstrumentAdded.Invoke(id);
    ZLOG_DEBUG(Loggers::kez, "Done calling callbacks");
    return id;
}

// Empties the slot with this id and then calls the removed callbacks outside the mutex. Throws if
// no slot from 1 up has the id.
void KezDevice::RemoveInstrumentInternal(uint8_t id)
{
    ZELKOR_ASSERT(mMailbox.IsOnMailboxThread(), "mMailbox.IsOnMailboxThread()");
    bool removed = false;
    std::shared_ptr<KezInstrument> released;  // let go outside the device mutex
    {
        std::lock_guard lock(mDeviceMutex);
        for (size_t index = 1; index < MaxInstruments; ++index)
        {
            InstrumentSlot& slot = mSlots[index];
            if (!slot.occupied || slot.id != id)
                continue;
            ZLOG_INFO(Loggers::kez, "Removing SC instrument port={}", index - 1);
            if (mUsb)
                Analytics::EmitEvent("kezSmartCableDisconnected", {{"port", static_cast<uint64_t>(index - 1)},
                                                                   {"plugCount", static_cast<uint64_t>(slot.plugCount)},
                                                                   {"type", std::string(EnumToName(slot.type))},
                                                                   {"deviceId", mDeviceId.id}});
            // Copied before the slot is cleared. This reference lasts until the function returns,
            // so it also outlives the removed callbacks.
            released = slot.instrument;
            EmptySlot(slot);
            removed = true;
            break;
        }
    }
    if (!removed)
        throw std::runtime_error("Tried to remove instrument that does not exist");
    mInstrumentRemoved.Invoke(id);
}

// Brings the table in line with the ports the firmware reports: new plugs are added, vanished ones
// removed, and changed ones removed and added again. Does nothing without USB.
void KezDevice::PollForInstruments()
{
    ZELKOR_ASSERT(mMailbox.IsOnMailboxThread(), "mMailbox.IsOnMailboxThread()");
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
    // One snapshot serves the whole loop: adding and removing are bound to this mailbox thread,
    // and each port touches only its own slot.
    const auto snapshot = GetInstruments();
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
            // An equal count means the same plug as at the last poll. If the slot has 3 and the
            // firmware reports 4, the cable was replugged in between, and the old instrument must
            // go even though the port looks connected both times.
            if (slot && slot->plugCount == plugCount)
                continue;
            // Must come before the add, which throws on an occupied slot.
            if (slot)
                RemoveInstrumentInternal(slot->id);
            // States 1 and 2 are the known orientations and become 0 and 1 in the metadata. With
            // another state the slot stays empty and a warning is logged.
            if (record.cableState == 1 || record.cableState == 2)
            {
                // Vendor in the low half, product in the high half: vendor 0x1234 and product
                // 0x5678 give 0x56781234.
                const uint32_t ids = record.vendorId | (static_cast<uint32_t>(record.productId) << 16);
                const auto type = SmartCableTypeFromUsbIds(ids);
                if (!type)
                {
                    ZLOG_WARN(Loggers::kez, "Unexpected: smart cable plugged in with unknown VID/PID: {}/{}",
                              record.vendorId, record.productId);
                    continue;
                }
                SmartCableMetadata cable{port, static_cast<uint32_t>(record.cableState == 1 ? 0 : 1), *type,
                                         {0, record.identityByte, 0}};
                AddInstrumentInternal(index, plugCount, Factory()->CreateLogicAnalyzer(mInjector, this, cable));
            }
            else
                ZLOG_WARN(Loggers::kez, "Unexpected: smart cable plugged in without orientation information!");
        }
        else if (slot)
            RemoveInstrumentInternal(slot->id);
    }
}

// Lets any other thread add an instrument: the work is posted to the mailbox and the caller waits
// for it. An error comes back as text in the shared result and is thrown here, on the caller's
// thread.
uint8_t KezDevice::AddFakeInstrument(uint8_t index, KezInstrumentType type)
{
    ZELKOR_ASSERT(index >= 1 && index < MaxInstruments, "fake instruments only supported on instrument indexes >= 1.");
    auto result = std::make_shared<FakeInstrumentResult>();
    mMailbox.Post(AddFakeInstrumentMessage{index, type, result}, true).get();
    if (result->error)
        throw std::runtime_error(*result->error);
    return result->id;
}

void KezDevice::RemoveFakeInstrument(uint8_t id)
{
    auto result = std::make_shared<FakeInstrumentResult>();
    mMailbox.Post(RemoveFakeInstrumentMessage{id, result}, true).get();
    if (result->error)
        throw std::runtime_error(*result->error);
}

std::future<bool> KezDevice::RequestInstrumentPoll()
{
    // Posted because the poll must run on the mailbox thread; the caller may wait on the future or
    // ignore it.
    return mMailbox.Post(PollForInstrumentsMessage{}, true);
}

}  // namespace Zelkor
