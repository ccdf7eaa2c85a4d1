#pragma once
// Callback registries: an event source keeps one registry per kind of event, subscribers
// register a function and keep the returned RegistrationHandle, and the source calls every
// registered function, in registration order, for each event.
//
//     CallbackProvider<void(uint8_t)> added;                        // owner side
//     RegistrationHandle handle = added.RegisterCallback([&](uint8_t index) { ... });
//     added.Invoke(uint8_t{3});                                     // calls the function
//     handle.Unregister();                                          // never called again
//
// Guarantees:
// - Registration, removal and invoke are serialised by the registry's own mutex, which is
//   held for the whole of an invoke: two invokes never interleave, a release waits for an
//   invoke in progress on another thread, and a registration made during an invoke is first
//   called by the next one.
// - Each callback receives its own copy of every argument its signature takes by value.
// - An exception from a callback leaves Invoke (the mutex released); the callbacks after it
//   are not called for that event.
// - A callback must not register into, release a registration of, or invoke the registry
//   that is calling it: that would deadlock on the registry's mutex, so it is a fatal
//   assertion instead.
// - The registry lives as long as its last shared owner; handles refer to it weakly, and
//   functions still registered when it goes are destroyed without being called.

#include "zelkor_base/Assert.h"
#include "zelkor_base/RegistrationHandle.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>

namespace Zelkor::Graph {

namespace Detail {

// The stored function type: a signature void(Args...) is held as std::function<void(Args...)>;
// a function-object type such as std::function<void(Args...)> is held as itself.
template <typename F>
struct CallbackFunctionOf
{
    using Type = F;
};
template <typename... Args>
struct CallbackFunctionOf<void(Args...)>
{
    using Type = std::function<void(Args...)>;
};

// A registry of functions, named by their signature (CallbackProviderImplementation<void(int)>)
// or by the function-object type (CallbackProviderImplementation<std::function<void(int)>>).
// Create it with std::make_shared: handles need a weak reference to it.
template <typename F>
class CallbackProviderImplementation : public std::enable_shared_from_this<CallbackProviderImplementation<F>>
{
public:
    using Function = typename CallbackFunctionOf<F>::Type;

    CallbackProviderImplementation() = default;
    CallbackProviderImplementation(const CallbackProviderImplementation&) = delete;
    CallbackProviderImplementation& operator=(const CallbackProviderImplementation&) = delete;

    // Stores the function under the next id (ids start at 0 and are never reused).
    // An empty function throws std::runtime_error and changes nothing.
    RegistrationHandle RegisterCallback(Function function)
    {
        if (!function)
            throw std::runtime_error("Cannot register a nullptr function");
        std::weak_ptr<CallbackProviderImplementation> self = this->weak_from_this();
        ZELKOR_ASSERT(!self.expired(), "a callback registry must be owned by a std::shared_ptr");
        AssertNotInsideOwnInvoke();

        uint64_t id = 0;
        {
            std::lock_guard lock(mLock);
            id = mNextId++;
            mCallbacks.emplace(id, std::move(function));
        }
        return RegistrationHandle([self = std::move(self), id] {
            if (auto registry = self.lock())
                registry->Remove(id);
        });
    }

    // Calls every registered function in ascending id with the given arguments; each
    // call receives the arguments as lvalues, so by-value parameters get their own copy.
    template <typename... CallArgs>
    requires std::is_invocable_v<Function&, CallArgs&...>
    void Invoke(CallArgs&&... args)
    {
        AssertNotInsideOwnInvoke();
        std::lock_guard lock(mLock);
        InvokingThreadMark mark(mInvokingThread);
        for (auto& [id, callback] : mCallbacks)
            callback(args...);
    }

    // Number of registered functions (for diagnostics; may change right after it returns).
    size_t CallbackCount() const
    {
        std::lock_guard lock(mLock);
        return mCallbacks.size();
    }

private:
    // Records the thread that runs the callbacks, so that a callback calling back into this
    // registry is reported instead of deadlocking. Cleared also when a callback throws.
    struct InvokingThreadMark
    {
        explicit InvokingThreadMark(std::atomic<std::thread::id>& slot) : mSlot(slot)
        {
            mSlot.store(std::this_thread::get_id(), std::memory_order_relaxed);
        }
        ~InvokingThreadMark() { mSlot.store(std::thread::id{}, std::memory_order_relaxed); }
        InvokingThreadMark(const InvokingThreadMark&) = delete;
        InvokingThreadMark& operator=(const InvokingThreadMark&) = delete;
        std::atomic<std::thread::id>& mSlot;
    };

    void AssertNotInsideOwnInvoke() const
    {
        ZELKOR_ASSERT(mInvokingThread.load(std::memory_order_relaxed) != std::this_thread::get_id(),
                      "a callback must not register into, release from or invoke the registry that is calling it");
    }

    void Remove(uint64_t id)
    {
        AssertNotInsideOwnInvoke();
        Function removed;
        {
            std::lock_guard lock(mLock);
            const auto found = mCallbacks.find(id);
            if (found == mCallbacks.end())
                return;
            removed = std::move(found->second);
            mCallbacks.erase(found);
        }
        // Destroyed before the release returns but after the mutex is released: a function
        // may own the last reference to a subscriber whose own handle then releases another
        // registration of this registry.
    }

    mutable std::mutex mLock;
    uint64_t mNextId = 0;
    std::map<uint64_t, Function> mCallbacks;
    // Only ever equal to the calling thread's id while that thread is inside Invoke, so a
    // relaxed read from any other thread sees a value different from its own id.
    std::atomic<std::thread::id> mInvokingThread{};
};

}  // namespace Detail

// The owner's holder of one registry: a value type whose copies share the registry.
template <typename F>
class CallbackProvider
{
public:
    using Implementation = Detail::CallbackProviderImplementation<F>;
    using Function = typename Implementation::Function;

    CallbackProvider() : mImplementation(std::make_shared<Implementation>()) {}

    RegistrationHandle RegisterCallback(Function function) const
    {
        return mImplementation->RegisterCallback(std::move(function));
    }

    template <typename... CallArgs>
    void Invoke(CallArgs&&... args) const
    {
        mImplementation->Invoke(std::forward<CallArgs>(args)...);
    }

    const std::shared_ptr<Implementation>& GetImplementation() const noexcept { return mImplementation; }

private:
    std::shared_ptr<Implementation> mImplementation;
};

}  // namespace Zelkor::Graph
