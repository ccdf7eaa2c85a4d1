#include "kez/maintenance/WaitForKez.h"

#include "devices_manager/DevicesManager.h"
#include "kez/maintenance/KezSearchServices.h"
#include "kez_device/KezDevice.h"
#include "zelkor_base/Exceptions.h"
#include "zelkor_base/Logging.h"

#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <variant>
#include <vector>

namespace Zelkor::Cli {
namespace {

// The registries the timed form made for itself: they keep the managers, their connection
// threads and the returned devices alive for the process; released before static teardown
// ends the loggers, since this holder is created after them.
struct KeptRegistries
{
    std::mutex lock;
    std::vector<DependencyInjector> registries;
};

KeptRegistries& Kept()
{
    static KeptRegistries kept;
    return kept;
}

std::shared_ptr<DevicesManager> ManagerOf(const DependencyInjector& registry)
{
    const auto provider = registry.FindService<DevicesManagerProvider>(
        [](const ServicePtr& service) { return std::dynamic_pointer_cast<DevicesManagerProvider>(service); });
    if (!provider)
        throw ZelkorException("Unable to obtain desired interface");
    return provider->GetDevicesManager();
}

double SteadyNanoseconds()
{
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

std::shared_ptr<KezDevice> WaitForKez(DependencyInjector* registry, std::chrono::duration<double> limit,
                                      std::chrono::milliseconds poll)
{
    std::shared_ptr<DevicesManager> manager;
    if (registry)
    {
        manager = ManagerOf(*registry);
    }
    else
    {
        DependencyInjector own = MakeKezSearchRegistry();
        manager = ManagerOf(own);
        std::lock_guard lock(Kept().lock);
        Kept().registries.push_back(std::move(own));
    }

    ZLOG_INFO(Loggers::main, "Searching for Ready KEZ");
    manager->Start();
    const double start = SteadyNanoseconds();
    const double deadline = start + limit.count() * 1e9;
    while (true)
    {
        if (limit.count() != 0 && SteadyNanoseconds() >= deadline)
            throw std::runtime_error("Did not detect KEZ within timeout period");
        std::this_thread::sleep_for(poll);
        for (const auto& [id, device] : manager->GetDevices())
        {
            auto kez = std::dynamic_pointer_cast<KezDevice>(device);
            if (kez && std::holds_alternative<DSReady>(kez->GetState()))
                return kez;
        }
    }
}

void WaitForKez(const std::function<void(KezDevice&)>& use)
{
    DependencyInjector registry = MakeKezSearchRegistry();
    std::shared_ptr<DevicesManager> manager = ManagerOf(registry);
    std::promise<std::shared_ptr<KezDevice>> found;
    std::future<std::shared_ptr<KezDevice>> future = found.get_future();
    // Runs on the connection thread only, so a plain flag serves. A second instrument must not
    // fulfil the promise again: the error would escape into the connection thread.
    bool fulfilled = false;
    Graph::RegistrationHandle registration = manager->RegisterDeviceConnectedCallback(
        [&found, &fulfilled](DeviceInstanceId id, std::shared_ptr<GenericDevice> device) {
            auto kez = std::dynamic_pointer_cast<KezDevice>(device);
            if (!kez)
                return;
            if (fulfilled)
            {
                ZLOG_INFO(Loggers::main, "Another KEZ found ({}), ignored", id);
                return;
            }
            ZLOG_INFO(Loggers::main, "KEZ Found");
            fulfilled = true;
            found.set_value(std::move(kez));
        });

    ZLOG_INFO(Loggers::main, "Searching for KEZ");
    manager->Start();
    std::shared_ptr<KezDevice> device = future.get();
    use(*device);
    // Leaving releases, in reverse order of declaration: this holder of the device, the
    // registration, the promise, the manager and the registry; the last holders gone, the
    // manager joins its connection thread and the device object is destroyed.
}

void ReleaseWaitForKezServices()
{
    std::vector<DependencyInjector> registries;
    {
        std::lock_guard lock(Kept().lock);
        registries.swap(Kept().registries);
    }
    // Destroyed here, outside the lock: each manager joins its connection thread.
}

}  // namespace Zelkor::Cli
