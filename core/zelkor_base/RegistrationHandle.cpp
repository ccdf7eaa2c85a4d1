/*
 * Stores a function that ends a registration and runs it at most once; destructor, move assignment
 * and explicit release all go through Unregister.
 */
#include "zelkor_base/RegistrationHandle.h"

#include <utility>

namespace Zelkor::Graph {

RegistrationHandle::RegistrationHandle(std::function<void()> unregister) : mUnregister(std::move(unregister)) {}

RegistrationHandle::~RegistrationHandle() { Unregister(); }

// A moved-from std::function has an unspecified value, so the source is emptied explicitly;
// otherwise both handles could run the same release.
RegistrationHandle::RegistrationHandle(RegistrationHandle&& other) noexcept
    : mUnregister(std::exchange(other.mUnregister, nullptr))
{
}

RegistrationHandle& RegistrationHandle::operator=(RegistrationHandle&& other)
{
    if (this != &other)
    {
        Unregister();
        mUnregister = std::exchange(other.mUnregister, nullptr);
    }
    return *this;
}

void RegistrationHandle::Unregister()
{
    // Emptied before the call, so a release that throws is still not repeated.
    if (auto unregister = std::exchange(mUnregister, nullptr))
        unregister();
}

}  // namespace Zelkor::Graph
