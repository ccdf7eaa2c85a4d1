/*
 * Cuts a thread name to 15 bytes, because pthread_setname_np rejects a longer one and sets
 * nothing.
 */
#include "task_executor/StandIns.h"

#include <pthread.h>

#include <string>

namespace Zelkor::Tasks::StandIn {

void SetThreadName(std::string_view name)
{
    const std::string cut(name.substr(0, 15));
    ::pthread_setname_np(::pthread_self(), cut.c_str());
}

}  // namespace Zelkor::Tasks::StandIn
