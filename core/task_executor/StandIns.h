#pragma once
// Temporary local forms of three base-library pieces that are being written elsewhere: the
// cancel-callback registry with its registration handle, the root of injectable services and
// the thread-name call. They live in their own namespace so they can never collide with the
// real ones; this file goes away once those have landed.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace Zelkor::Tasks::StandIn {

class RegistrationHandle
{
public:
    RegistrationHandle() = default;
    explicit RegistrationHandle(std::function<void()> unregister) : mUnregister(std::move(unregister)) {}
    RegistrationHandle(RegistrationHandle&& other) noexcept : mUnregister(std::exchange(other.mUnregister, {})) {}
    RegistrationHandle& operator=(RegistrationHandle&& other) noexcept
    {
        Unregister();
        mUnregister = std::exchange(other.mUnregister, {});
        return *this;
    }
    RegistrationHandle(const RegistrationHandle&) = delete;
    RegistrationHandle& operator=(const RegistrationHandle&) = delete;
    ~RegistrationHandle() { Unregister(); }

    void Unregister()
    {
        if (auto unregister = std::exchange(mUnregister, {}))
            unregister();
    }

private:
    std::function<void()> mUnregister;
};

template <class F>
class CallbackProviderImplementation : public std::enable_shared_from_this<CallbackProviderImplementation<F>>
{
public:
    RegistrationHandle RegisterCallback(F function)
    {
        if (!function)
            throw std::runtime_error("Cannot register a nullptr function");
        std::lock_guard lock(mLock);
        const uint64_t id = mNextId++;
        mCallbacks.emplace(id, std::move(function));
        std::weak_ptr<CallbackProviderImplementation> weak = this->shared_from_this();
        return RegistrationHandle([weak, id] {
            if (auto self = weak.lock())
            {
                std::lock_guard lock(self->mLock);
                self->mCallbacks.erase(id);
            }
        });
    }

    template <class... Args>
    void Invoke(const Args&... args)
    {
        std::lock_guard lock(mLock);
        for (auto& [id, callback] : mCallbacks)
            callback(args...);
    }

private:
    std::mutex mLock;
    uint64_t mNextId = 0;
    std::map<uint64_t, F> mCallbacks;
};

struct DependencyInjectionBase
{
    virtual ~DependencyInjectionBase() = default;
};

// Names the calling thread; Linux keeps at most 15 bytes of it.
void SetThreadName(std::string_view name);

}  // namespace Zelkor::Tasks::StandIn
