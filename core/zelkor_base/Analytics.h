#pragma once
// Analytics events: noteworthy moments of the device layer (a device entering its error
// state, a smart cable plugged in, a firmware update, malformed stream data, ...) reported
// as a name, a few typed arguments and a flag that asks the receiver to upload the logs.
//
//     Analytics::EmitEvent("updateUsbDevicesFailure", {}, EmitOptions{true, 10});   // upload logs, at most 10
//
// Events go through one process-wide callback registry; whoever wants them registers there
// and keeps the handle:
//
//     auto handle = Analytics::GetAnalyticsEmitter().GetRegistry()->RegisterCallback(
//         [](Analytics::AnalyticsEvent event) { ... });
//
// Callbacks run on the emitting thread with the registry's lock held, so a callback must
// not emit an analytics event itself. Every emitted event counts towards its name, capped or
// not; a cap drops the event once that many of its name were counted in the process.

#include "zelkor_base/CallbackProvider.h"
#include "zelkor_base/ConvertableObject.h"
#include "zelkor_base/SerializeData.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

namespace Zelkor::Analytics {

// One argument value. In JSON it is written as the held string or number without a tag;
// reading takes a string as the string and any number as the single-precision alternative.
using AnalyticsValue =
    std::variant<std::string, float, double, int8_t, int16_t, int32_t, int64_t, uint8_t, uint16_t, uint32_t, uint64_t>;
using AnalyticsArgs = std::unordered_map<std::string, AnalyticsValue>;

struct AnalyticsEvent : public ConvertableObject
{
    static const std::string* TypeName();

    AnalyticsEvent();
    AnalyticsEvent(const AnalyticsEvent&) = default;
    AnalyticsEvent(AnalyticsEvent&&) noexcept = default;
    AnalyticsEvent& operator=(const AnalyticsEvent&) = default;
    AnalyticsEvent& operator=(AnalyticsEvent&&) noexcept = default;
    ~AnalyticsEvent() override;

    std::string mName;  // lower camel case by convention ("deviceStateError")
    AnalyticsArgs mArgs;
    bool mShouldUploadLogs = false;

    // "/name", "/args", "/shouldUploadLogs", in that order; no "/type".
    static void Serialize(AnalyticsEvent& self, SerializeData& data);
};

struct EmitOptions
{
    // EmitOptions{} (no upload, no cap), EmitOptions{true}, EmitOptions{true, 10}.
    EmitOptions(bool shouldUploadLogs = false, std::optional<uint64_t> maxCountPerName = {})
        : mShouldUploadLogs(shouldUploadLogs), mMaxCountPerName(maxCountPerName)
    {
    }

    bool mShouldUploadLogs = false;
    std::optional<uint64_t> mMaxCountPerName;  // empty: no cap
};

using AnalyticsRegistry = Graph::Detail::CallbackProviderImplementation<void(AnalyticsEvent)>;

class AnalyticsEmitter
{
public:
    AnalyticsEmitter();
    AnalyticsEmitter(const AnalyticsEmitter&) = delete;
    AnalyticsEmitter& operator=(const AnalyticsEmitter&) = delete;

    // Counts the event under its name, then delivers it to every registered callback
    // unless the cap was already reached. Callable from any thread.
    void Emit(std::string name, AnalyticsArgs args, const EmitOptions& options);

    const std::shared_ptr<AnalyticsRegistry>& GetRegistry() const noexcept { return mRegistry; }
    // How many events of this name were emitted so far (capped ones included).
    uint64_t GetCount(const std::string& name) const;

private:
    std::shared_ptr<AnalyticsRegistry> mRegistry;
    // Guards mCounts only; never held while the registry's lock is taken.
    mutable std::mutex mCountsMutex;
    std::unordered_map<std::string, uint64_t> mCounts;
};

// The process-wide emitter, created on first use.
AnalyticsEmitter& GetAnalyticsEmitter();

// Emits one event through the process-wide emitter.
void EmitEvent(std::string name, AnalyticsArgs args = {}, EmitOptions options = {});

}  // namespace Zelkor::Analytics
