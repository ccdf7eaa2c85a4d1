#pragma once
// The device's six instrument slots: the oscilloscope in slot 0, one smart-cable logic
// analyzer per port in slots 1..5. A slot is found by the instrument's id: 0 for the
// oscilloscope, for a cable the slot index in bits 7..5 and the plug count's low five bits.
//
// What it promises:
// - Lookups (Get, Snapshot, Oscilloscope) from any thread; changes (PlaceOscilloscope, Add,
//   Remove, RecordError, ImposeError) from the device's mailbox thread.
// - Each instrument's own errors (all but code 2, the one the device imposes) go to the
//   `report` callback given at construction, which posts them to the device's mailbox.
// - Added, removed and error callbacks run after the change, outside the table lock.
// - A simulated device's instruments get a repeating "KezSimulation" task (100 ms) that ends
//   when the slot is emptied.
// - Deliver and Flush hand stream packets to the instruments (the bulk data path).
// - A cable that leaves still takes the packets of its id that the data path holds, which it
//   sent before it left, and publishes them: the slot keeps it, unseen by the lookups, until
//   another cable leaves that slot or the table is cleared. No other cable carries its id
//   meanwhile (an id repeats only after 32 plugs into the slot, and a slot's present cable is
//   asked first).
//
// Lock: one mutex over the slots (the device's first lock). The instruments' HandleData,
// FlushPendingData, ResetToDefault and SetError run under it and must not call back into the
// table. Order: this lock -> the device's interface lock -> the GenericDevice state lock; the
// `attach` step of Add runs under this lock and may take the interface lock.
//
// Errors: Add throws std::runtime_error "Invalid instrument index" and "Instrument index is
// already occupied", Remove "Tried to remove instrument that does not exist".

#include "kez_device/KezInstrument.h"
#include "kez_device/KezStreamCutter.h"

#include "task_executor/TaskExecutor.h"
#include "zelkor_base/CallbackProvider.h"

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

namespace Zelkor {

struct InstrumentInfo
{
    uint8_t id = 0;
    KezInstrumentType type = KezInstrumentType::Oscilloscope;
    uint8_t plugCount = 0;
    std::optional<KezInstrumentError> error;
};

class KezInstrumentTable
{
public:
    static constexpr size_t kSlots = 6;
    using Infos = std::array<std::optional<InstrumentInfo>, kSlots>;
    // An instrument's own error, with its id.
    using ErrorReport = std::function<void(uint8_t id, const KezInstrumentError& error)>;
    // Runs under the table lock once the slot is filled and before it counts as occupied: a USB
    // device tells the board the new id. The step may release `lock` around work that needs the
    // table (an error path) and must hold it again when it returns. Empty for a simulated
    // device: the table starts the instrument's simulation task instead.
    using Attach = std::function<void(uint8_t index, uint8_t id, std::unique_lock<std::mutex>& lock)>;
    // What a removed slot held (slot index 1..5).
    struct Removed
    {
        uint8_t index = 0;
        KezInstrumentType type = KezInstrumentType::DigitalProbe;
        uint8_t plugCount = 0;
    };

    // `executor` runs the simulation tasks (a simulated device only; may be null otherwise).
    KezInstrumentTable(std::shared_ptr<Tasks::TaskExecutor> executor, ErrorReport report);
    // Empties every slot.
    ~KezInstrumentTable();
    KezInstrumentTable(const KezInstrumentTable&) = delete;
    KezInstrumentTable& operator=(const KezInstrumentTable&) = delete;

    // --- lookups (any thread) ---
    std::shared_ptr<KezInstrument> Get(uint8_t id) const;
    std::shared_ptr<KezInstrument> Oscilloscope() const;
    Infos Snapshot() const;
    Graph::RegistrationHandle RegisterAddedCallback(std::function<void(uint8_t)> f);
    Graph::RegistrationHandle RegisterRemovedCallback(std::function<void(uint8_t)> f);
    Graph::RegistrationHandle RegisterErrorCallback(std::function<void(uint8_t)> f);

    // --- changes (the mailbox thread, and the device's constructor for slot 0) ---
    // Slot 0, id 0; no added callback (the device is still being built).
    void PlaceOscilloscope(std::shared_ptr<KezInstrument> scope);
    // Starts slot `index`'s simulation task (slot 0 at a simulated device's initialisation).
    void StartSimulation(size_t index);
    // Fills slot `index` (1..5) and returns the new id; then the added callbacks.
    uint8_t Add(uint8_t index, uint8_t plugCount, std::shared_ptr<KezInstrument> instrument, const Attach& attach);
    // Empties the cable slot of `id` (the packets of its id still reach it, see above; the cable
    // that left the slot before it is released outside the lock); `announce` runs under the
    // lock once the slot is found, the removed callbacks after.
    void Remove(uint8_t id, const std::function<void(const Removed&)>& announce);
    // Records an instrument's error in its slot; true (and the error callbacks) when a slot
    // holds `id`.
    bool RecordError(uint8_t id, const KezInstrumentError& error);
    // The device failed: every instrument gets `error` (code 2), recorded in its slot too.
    void ImposeError(const KezInstrumentError& error);
    void ResetToDefault();
    // Empties every slot (the device's destructor).
    void Clear();

    // --- stream packets (the bulk data path's worker) ---
    // One hold of the lock per batch: the table cannot change under a batch. A packet goes to
    // the slot's present instrument of its id, else to the cable that last left a slot with it.
    void Deliver(std::span<const KezStreamCutter::CutPacket> packets);
    void Flush();

private:
    struct Slot
    {
        uint8_t id = 0;
        KezInstrumentType type = KezInstrumentType::Oscilloscope;
        uint8_t plugCount = 0;
        std::optional<KezInstrumentError> error;
        std::shared_ptr<KezInstrument> instrument;
        Tasks::TaskHandle simulationTask;
        Graph::RegistrationHandle errorRegistration;
        bool occupied = false;
        // The cable that last left the slot, and its id: it takes the packets of that id.
        std::shared_ptr<KezInstrument> departed;
        uint8_t departedId = 0;
    };
    static void Empty(Slot& slot);
    // Under the lock: the instrument a packet of `id` goes to, or none.
    KezInstrument* RecipientLocked(uint8_t id);
    // Under the lock.
    void WatchErrors(Slot& slot);
    void StartSimulationLocked(Slot& slot);

    std::shared_ptr<Tasks::TaskExecutor> mExecutor;
    ErrorReport mReport;
    Graph::CallbackProvider<void(uint8_t)> mAdded;
    Graph::CallbackProvider<void(uint8_t)> mRemoved;
    Graph::CallbackProvider<void(uint8_t)> mError;
    mutable std::mutex mMutex;
    std::array<Slot, kSlots> mSlots;
};

}  // namespace Zelkor
