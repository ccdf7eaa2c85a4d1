#pragma once
// A small registry of long-lived shared services, looked up by the interface a component
// wants (a run-time type test over the services in registration order; the first match
// wins). Components receive a DependencyInjector by value and never name the concrete
// provider:
//
//     DependencyInjector injector;
//     injector.Add(std::make_shared<DefaultTaskExecutorProvider>());
//     auto provider = injector.GetInterface<TaskExecutorProvider>();   // throws when missing
//
// Copies share one registry (created by the first Add): a service added through one copy is
// found through every copy made after the registry existed; a copy taken before it existed
// stays empty. Clone gives an independent registry with the same services.
//
// No lock: all additions and removals happen during start-up, before any look-up on another
// thread; afterwards copies on several threads only read.

#include "zelkor_base/Exceptions.h"

#include <memory>
#include <vector>

namespace Zelkor {

// The root of every injectable service.
class DependencyInjectionBase
{
public:
    virtual ~DependencyInjectionBase() = default;
};

using ServicePtr = std::shared_ptr<DependencyInjectionBase>;

namespace Detail {
struct DependencyInjectorImplementation
{
    std::vector<ServicePtr> mServices;  // in insertion order; duplicates and nulls kept as given
};
}  // namespace Detail

class DependencyInjector
{
public:
    template <typename T>
    using Caster = std::shared_ptr<T> (*)(const ServicePtr& service);
    using Predicate = bool (*)(const ServicePtr& service);

    // Appends the service; creates the registry when this injector has none.
    void Add(ServicePtr service);

    // An injector with its own registry holding the same services in the same order; an
    // injector without a registry clones to one without.
    DependencyInjector Clone() const;

    // The first non-empty result of the caster over the services in order, or empty.
    template <typename T>
    std::shared_ptr<T> FindService(Caster<T> caster) const
    {
        if (!mImplementation)
            return {};
        for (const auto& service : mImplementation->mServices)
            if (auto found = caster(service))
                return found;
        return {};
    }

    // Removes the first service the predicate selects; false when none is selected.
    bool RemoveService(Predicate predicate);

    // The first registered service that implements T, sharing its ownership. Throws
    // ZelkorException "Unable to obtain desired interface" when there is none.
    template <typename T>
    std::shared_ptr<T> GetInterface() const
    {
        auto found = FindService<T>(&CastTo<T>);
        if (!found)
            throw ZelkorException("Unable to obtain desired interface");
        return found;
    }

    template <typename T>
    bool HasInterface() const
    {
        return FindService<T>(&CastTo<T>) != nullptr;
    }

private:
    template <typename T>
    static std::shared_ptr<T> CastTo(const ServicePtr& service)
    {
        return std::dynamic_pointer_cast<T>(service);
    }

    std::shared_ptr<Detail::DependencyInjectorImplementation> mImplementation;
};

}  // namespace Zelkor
