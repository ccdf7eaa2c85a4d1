/*
 * Chooses a worker count: a usable ZELKOR_THREAD_COUNT wins, otherwise the hardware count applies,
 * and the result is at least 1 either way.
 */
#include "task_executor/ThreadCount.h"

#include "zelkor_base/Logging.h"
#include "zelkor_base/Utilities.h"

#include <algorithm>
#include <stdexcept>
#include <thread>

namespace Zelkor::Tasks::Detail {

namespace {
std::optional<int32_t> ParseCount(const std::string& text)
{
    try
    {
        // " 8x" gives 8; "x8" and the empty string throw invalid_argument, and "3000000000" throws
        // out_of_range, which both end as no value.
        return std::stoi(text);  // int is 32 bits here; out of range throws
    }
    catch (const std::invalid_argument&)
    {
    }
    catch (const std::out_of_range&)
    {
    }
    return std::nullopt;
}
}  // namespace

int32_t ThreadCountFrom(const std::optional<std::string>& variable, uint32_t hardwareThreads)
{
    if (variable)
    {
        if (const auto count = ParseCount(*variable))
        {
            if (Loggers::main)
                ZLOG_DEBUG(Loggers::main, "ZELKOR_THREAD_COUNT used to set thread count to {}", *count);
            // An executor without workers would never run anything.
            return std::max<int32_t>(*count, 1);
        }
    }
    // The standard library may report 0 hardware threads when the number is unknown; the clamp
    // turns that into 1.
    return static_cast<int32_t>(std::clamp<uint32_t>(hardwareThreads, 1, INT32_MAX));
}

int32_t GetThreadCount()
{
    return ThreadCountFrom(Utilities::GetEnvironmentVar("ZELKOR_THREAD_COUNT"), std::thread::hardware_concurrency());
}

}  // namespace Zelkor::Tasks::Detail
