#pragma once
// The subscriber's side of a callback registration. As long as a handle is kept, its
// callback stays registered; destroying the handle, calling Unregister, or move-assigning
// another handle over it removes the callback. Once that release returns, the callback is
// not running on any thread and is never called again, so the objects it uses may be
// destroyed right afterwards. A handle may outlive its registry; releasing it then does
// nothing.

#include <functional>

namespace Zelkor::Graph {

class RegistrationHandle
{
public:
    RegistrationHandle() = default;
    // Takes over the function that removes the registration; it is called at most once.
    explicit RegistrationHandle(std::function<void()> unregister);
    ~RegistrationHandle();

    RegistrationHandle(RegistrationHandle&& other) noexcept;
    // Releases this handle's own registration first, then takes over the other's.
    RegistrationHandle& operator=(RegistrationHandle&& other);
    RegistrationHandle(const RegistrationHandle&) = delete;
    RegistrationHandle& operator=(const RegistrationHandle&) = delete;

    // Removes the registration now; later calls and the destructor do nothing.
    void Unregister();
    // True while the handle still controls a registration it has not released.
    bool IsRegistered() const noexcept { return static_cast<bool>(mUnregister); }

private:
    std::function<void()> mUnregister;
};

}  // namespace Zelkor::Graph
