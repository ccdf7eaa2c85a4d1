/*
 * Changes go through the shared registry and so reach the other injectors that hold it.
 */
#include "zelkor_base/DependencyInjector.h"

#include <algorithm>

namespace Zelkor {

void DependencyInjector::Add(ServicePtr service)
{
    if (!mImplementation)
        mImplementation = std::make_shared<Detail::DependencyInjectorImplementation>();
    mImplementation->mServices.push_back(std::move(service));
}

DependencyInjector DependencyInjector::Clone() const
{
    DependencyInjector clone;
    // Copies the list of pointers, not the services, which both registries then own together.
    if (mImplementation)
        clone.mImplementation = std::make_shared<Detail::DependencyInjectorImplementation>(*mImplementation);
    return clone;
}

bool DependencyInjector::RemoveService(Predicate predicate)
{
    if (!mImplementation)
        return false;
    auto& services = mImplementation->mServices;
    const auto found = std::find_if(services.begin(), services.end(), predicate);
    if (found == services.end())
        return false;
    // Later services move up in order, and a removed one lives on while others still hold it.
    services.erase(found);
    return true;
}

}  // namespace Zelkor
