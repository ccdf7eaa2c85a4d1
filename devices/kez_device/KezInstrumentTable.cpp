/*
 * Holds the instruments by slot and routes calls, errors and stream packets to them by id. Add
 * fills a slot and marks it occupied last; Remove empties it but keeps the cable as departed, so
 * that Deliver and Flush can still reach it. An instrument's own error travels out through the
 * report callback and is written to the slot when RecordError is called with it. Add, Remove and
 * RecordError release the mutex before they run the registered callbacks, which may therefore look
 * up the table.
 */
#include "kez_device/KezInstrumentTable.h"

#include "zelkor_base/Assert.h"
#include "zelkor_base/Logging.h"

#include <stdexcept>

namespace Zelkor {

namespace {

// A smart-cable instrument's id: slot index in bits 7..5, the plug count's low five bits.
uint8_t InstrumentId(uint8_t index, uint8_t plugCount)
{
    // Slot 2 at plug count 33 gives 64 | 1 = 65. The largest id, slot 5 with low bits 31, is 191
    // and fits the byte; the smallest cable id is 32, so none equals the oscilloscope's 0.
    return static_cast<uint8_t>((index << 5) | (plugCount & 0x1F));
}

constexpr int64_t kSimulationPeriodUs = 100'000;

}  // namespace

KezInstrumentTable::KezInstrumentTable(std::shared_ptr<Tasks::TaskExecutor> executor, ErrorReport report)
    : mExecutor(std::move(executor)), mReport(std::move(report))
{
}

KezInstrumentTable::~KezInstrumentTable() { Clear(); }

std::shared_ptr<KezInstrument> KezInstrumentTable::Get(uint8_t id) const
{
    std::lock_guard lock(mMutex);
    // The occupied test matters for id 0, which is also the id of an empty slot.
    for (const Slot& slot : mSlots)
        if (slot.occupied && slot.id == id)
            return slot.instrument;
    return nullptr;
}

std::shared_ptr<KezInstrument> KezInstrumentTable::Oscilloscope() const
{
    std::lock_guard lock(mMutex);
    return mSlots[0].instrument;
}

KezInstrumentTable::Infos KezInstrumentTable::Snapshot() const
{
    Infos result;
    std::lock_guard lock(mMutex);
    for (size_t i = 0; i < kSlots; ++i)
        if (mSlots[i].occupied)
            result[i] = InstrumentInfo{mSlots[i].id, mSlots[i].type, mSlots[i].plugCount, mSlots[i].error};
    return result;
}

Graph::RegistrationHandle KezInstrumentTable::RegisterAddedCallback(std::function<void(uint8_t)> f)
{
    return mAdded.RegisterCallback(std::move(f));
}
Graph::RegistrationHandle KezInstrumentTable::RegisterRemovedCallback(std::function<void(uint8_t)> f)
{
    return mRemoved.RegisterCallback(std::move(f));
}
Graph::RegistrationHandle KezInstrumentTable::RegisterErrorCallback(std::function<void(uint8_t)> f)
{
    return mError.RegisterCallback(std::move(f));
}

void KezInstrumentTable::Empty(Slot& slot)
{
    slot.simulationTask.Cancel();
    // The fresh Slot drops everything, including the error registration and the departed cable, so
    // Remove has to move out what it wants to keep beforehand.
    slot = Slot{};
}

void KezInstrumentTable::WatchErrors(Slot& slot)
{
    const uint8_t id = slot.id;
    slot.errorRegistration = slot.instrument->RegisterErrorCallback([this, id](KezInstrumentError error) {
        // An imposed error is left out because ImposeError writes it to the slot itself.
        if (error.code != KezInstrumentError::kDeviceFailed)
            mReport(id, error);
    });
}

void KezInstrumentTable::StartSimulationLocked(Slot& slot)
{
    ZELKOR_ASSERT(mExecutor != nullptr, "an executor for the simulation tasks");
    // The task holds only a weak pointer, so it does not keep the instrument alive; a step in
    // progress does, through the locked pointer.
    std::weak_ptr<KezInstrument> weak = slot.instrument;
    slot.simulationTask = mExecutor->CreateRepeatingTask(
        [weak](Tasks::TaskHandle& task) {
            if (auto strong = weak.lock())
                strong->SimulationStep(task);
        },
        "KezSimulation", 0, kSimulationPeriodUs);
    slot.simulationTask.EnableTask();
}

void KezInstrumentTable::PlaceOscilloscope(std::shared_ptr<KezInstrument> scope)
{
    std::lock_guard lock(mMutex);
    Slot& slot = mSlots[0];
    slot.id = 0;
    slot.type = KezInstrumentType::Oscilloscope;
    slot.plugCount = 0;
    slot.instrument = std::move(scope);
    WatchErrors(slot);
    slot.occupied = true;
}

void KezInstrumentTable::StartSimulation(size_t index)
{
    std::lock_guard lock(mMutex);
    StartSimulationLocked(mSlots[index]);
}

uint8_t KezInstrumentTable::Add(uint8_t index, uint8_t plugCount, std::shared_ptr<KezInstrument> instrument,
                                const Attach& attach)
{
    // Slot 0 belongs to the oscilloscope and is filled by PlaceOscilloscope alone.
    if (index < 1 || index >= kSlots)
        throw std::runtime_error("Invalid instrument index");
    const uint8_t id = InstrumentId(index, plugCount);
    {
        std::unique_lock lock(mMutex);
        Slot& slot = mSlots[index];
        if (slot.occupied)
            throw std::runtime_error("Instrument index is already occupied");
        ZLOG_INFO(Loggers::kez, "Adding instrument index={}", index);
        // The fields are set one by one rather than by assigning a new Slot, so the cable that
        // left this slot earlier stays reachable as departed.
        slot.id = id;
        slot.type = instrument->GetType();
        slot.plugCount = plugCount;
        slot.instrument = instrument;
        WatchErrors(slot);
        // The instrument may have failed before its callback was registered, and that error would
        // not be announced again, so it is reported here.
        if (const auto error = instrument->GetError(); error && error->code != KezInstrumentError::kDeviceFailed)
            mReport(id, *error);
        if (attach)
            attach(index, id, lock);
        else
            StartSimulationLocked(slot);
        // Until this line lookups skip the slot, even while attach has released the lock. If
        // attach throws, the slot still counts as free.
        mSlots[index].occupied = true;
    }
    ZLOG_DEBUG(Loggers::kez, "Added instrument id={}, index={}", id, index);
    mAdded.Invoke(id);
    ZLOG_DEBUG(Loggers::kez, "Done calling callbacks");
    return id;
}

void KezInstrumentTable::Remove(uint8_t id, const std::function<void(const Removed&)>& announce)
{
    bool removed = false;
    std::shared_ptr<KezInstrument> released;  // let go outside the lock
    {
        std::lock_guard lock(mMutex);
        // The search starts at 1, so the oscilloscope cannot be removed: id 0 ends in the
        // exception below.
        for (size_t index = 1; index < kSlots; ++index)
        {
            Slot& slot = mSlots[index];
            if (!slot.occupied || slot.id != id)
                continue;
            ZLOG_INFO(Loggers::kez, "Removing SC instrument port={}", index - 1);
            if (announce)
                announce(Removed{static_cast<uint8_t>(index), slot.type, slot.plugCount});
            // What its packets still in the data path hold reaches it; the cable that left
            // before it goes.
            released = std::move(slot.departed);
            // Both pointers are taken out before Empty resets the slot. The earlier departed cable
            // lives on in released until the function returns, after the removed callbacks.
            std::shared_ptr<KezInstrument> leaving = std::move(slot.instrument);
            Empty(slot);
            slot.departed = std::move(leaving);
            slot.departedId = id;
            removed = true;
            break;
        }
    }
    if (!removed)
        throw std::runtime_error("Tried to remove instrument that does not exist");
    mRemoved.Invoke(id);
}

bool KezInstrumentTable::RecordError(uint8_t id, const KezInstrumentError& error)
{
    bool matched = false;
    {
        std::lock_guard lock(mMutex);
        ZLOG_INFO(Loggers::kez, "Instrument has error! {}", error.message);
        // Only occupied slots match, so an error reported by a cable that has since left is logged
        // but neither stored nor announced.
        for (Slot& slot : mSlots)
            if (slot.occupied && slot.id == id)
            {
                slot.error = error;
                matched = true;
                break;
            }
    }
    if (matched)
        mError.Invoke(id);
    return matched;
}

void KezInstrumentTable::ImposeError(const KezInstrumentError& error)
{
    std::lock_guard lock(mMutex);
    for (Slot& slot : mSlots)
        if (slot.occupied)
        {
            // An instrument that already has an error drops this one, yet its slot is overwritten:
            // after an own error of code 7, GetError still gives 7 while Snapshot shows code 2.
            // The table's error callbacks do not run here.
            slot.instrument->SetError(error);
            slot.error = error;
        }
}

void KezInstrumentTable::ResetToDefault()
{
    std::lock_guard lock(mMutex);
    for (Slot& slot : mSlots)
        if (slot.occupied)
            slot.instrument->ResetToDefault();
}

// The removed callbacks do not run for slots emptied this way.
void KezInstrumentTable::Clear()
{
    std::lock_guard lock(mMutex);
    for (Slot& slot : mSlots)
        if (slot.occupied)
            Empty(slot);
}

KezInstrument* KezInstrumentTable::RecipientLocked(uint8_t id)
{
    // All present instruments are searched before any departed one. If a cable left slot 2 at plug
    // count 1 and another sits there at 33, both have id 65 and the present one gets the packet.
    for (Slot& slot : mSlots)
        if (slot.occupied && slot.id == id)
            return slot.instrument.get();
    for (Slot& slot : mSlots)
        if (slot.departed && slot.departedId == id)
            return slot.departed.get();
    return nullptr;
}

void KezInstrumentTable::Deliver(std::span<const KezStreamCutter::CutPacket> packets)
{
    std::lock_guard lock(mMutex);
    // A packet whose id matches nothing is dropped. The recipient is a bare pointer, valid only
    // while the lock is held. An exception from HandleData leaves the rest of the batch
    // undelivered.
    for (const auto& packet : packets)
        if (KezInstrument* recipient = RecipientLocked(packet.header.mInstrumentId))
            recipient->HandleData(packet.header, packet.payload);
}

void KezInstrumentTable::Flush()
{
    std::lock_guard lock(mMutex);
    for (Slot& slot : mSlots)
    {
        if (slot.occupied)
            slot.instrument->FlushPendingData();
        // The departed cable is flushed on every call for as long as the slot keeps it, since its
        // last packets may arrive after it was removed.
        if (slot.departed)
            slot.departed->FlushPendingData();
    }
}

}  // namespace Zelkor
