#pragma once
// Waiting until an instrument is attached, for code that wants a full KezDevice rather than
// the command context.
//
//     auto kez = WaitForKez(nullptr, std::chrono::seconds(30));   // ready, or throws
//     WaitForKez([](KezDevice& kez) { ... });                      // the first one attached
//
// Timed form: with a registry, its DevicesManagerProvider's manager is started (it must not
// have been started before: a manager starts once); without one, a registry of its own
// (MakeKezSearchRegistry) is made and kept until ReleaseWaitForKezServices or the end of the
// process, so that the manager keeps serving the device it returned. Every `poll` it walks
// the manager's devices in instance-id order and returns the first KezDevice in DSReady;
// others are skipped. Logs "Searching for Ready KEZ" on `main`.
// Errors: a registry without a DevicesManagerProvider throws ZelkorException "Unable to obtain
// desired interface"; a limit other than 0 that runs out throws std::runtime_error "Did not
// detect KEZ within timeout period" (a negative limit on the first pass; 0 waits forever).
//
// Callback form: a registry and manager of its own for the call; the first KezDevice the
// manager reports connected (before the manager initialises it, so it may not be ready yet) is
// handed to `use` on the calling thread; later ones are logged and ignored. Waits without a
// limit. Afterwards the manager stops and the device object is destroyed; `use` must not keep
// it. An empty `use` throws std::bad_function_call once the device is found.

#include "zelkor_base/DependencyInjector.h"

#include <chrono>
#include <functional>
#include <memory>

namespace Zelkor {
class KezDevice;
}  // namespace Zelkor

namespace Zelkor::Cli {

inline constexpr std::chrono::milliseconds kWaitForKezPollPeriod{100};

std::shared_ptr<KezDevice> WaitForKez(DependencyInjector* registry, std::chrono::duration<double> limit,
                                      std::chrono::milliseconds poll = kWaitForKezPollPeriod);

void WaitForKez(const std::function<void(KezDevice&)>& use);

// Stops the device managers that the timed form made for itself and releases their devices
// (joined on the calling thread). For an orderly end before exit, and for tests.
void ReleaseWaitForKezServices();

}  // namespace Zelkor::Cli
