/*
 * Turns an emit call into an AnalyticsEvent and hands it to the registered callbacks on the
 * calling thread. Emit first consults the per-name counts under their own mutex, then builds the
 * event and invokes the registry without that mutex. EmitEvent does the same through one shared
 * emitter.
 */
#include "zelkor_base/Analytics.h"

#include "zelkor_base/Serialization.h"

#include <utility>

namespace Zelkor::Analytics {

const std::string* AnalyticsEvent::TypeName()
{
    // A static string keeps the returned pointer valid after the call and the same for every
    // event.
    static const std::string name = "Zelkor::Analytics::AnalyticsEvent";
    return &name;
}

AnalyticsEvent::AnalyticsEvent() : ConvertableObject(TypeName()) {}

AnalyticsEvent::~AnalyticsEvent() = default;

void AnalyticsEvent::Serialize(AnalyticsEvent& self, SerializeData& data)
{
    SerializeByPointer(self.mName, "/name", data);
    SerializeByPointer(self.mArgs, "/args", data);
    SerializeByPointer(self.mShouldUploadLogs, "/shouldUploadLogs", data);
}

AnalyticsEmitter::AnalyticsEmitter() : mRegistry(std::make_shared<AnalyticsRegistry>()) {}

void AnalyticsEmitter::Emit(std::string name, AnalyticsArgs args, const EmitOptions& options)
{
    {
        // Test and count in one step, so that concurrent emitters of one capped name
        // deliver exactly the cap. Released before the registry's lock is taken.
        std::lock_guard lock(mCountsMutex);
        auto found = mCounts.find(name);
        if (options.mMaxCountPerName && found != mCounts.end() && found->second >= *options.mMaxCountPerName)
            return;
        // The key is a copy, because name is still needed for the event below.
        if (found == mCounts.end())
            found = mCounts.emplace(name, 0).first;
        ++found->second;
    }

    AnalyticsEvent event;
    event.mName = std::move(name);
    event.mArgs = std::move(args);
    event.mShouldUploadLogs = options.mShouldUploadLogs;
    // An exception from a callback reaches the emitter's caller, with the event already counted.
    mRegistry->Invoke(event);
}

uint64_t AnalyticsEmitter::GetCount(const std::string& name) const
{
    std::lock_guard lock(mCountsMutex);
    const auto found = mCounts.find(name);
    // Uses find, so asking about an unknown name adds no entry.
    return found == mCounts.end() ? 0 : found->second;
}

AnalyticsEmitter& GetAnalyticsEmitter()
{
    static AnalyticsEmitter emitter;
    return emitter;
}

void EmitEvent(std::string name, AnalyticsArgs args, EmitOptions options)
{
    GetAnalyticsEmitter().Emit(std::move(name), std::move(args), options);
}

}  // namespace Zelkor::Analytics
