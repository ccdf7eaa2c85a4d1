#include "zelkor_base/Assert.h"

#include "zelkor_base/Logging.h"
#include "zelkor_base/StackTrace.h"

#include <atomic>
#include <mutex>

namespace Zelkor {
namespace {

// Read without the mutex by AssertionFailed on any thread, hence atomic.
std::atomic<AssertionHandler> gAssertionHandler{nullptr};
std::mutex gAssertionHandlerMutex;

[[noreturn]] void ForceCrash()
{
    FlushZelkorLog(true);
    __builtin_trap();
}

}  // namespace

std::string ComposeAssertionText(std::string_view condition, std::string_view message)
{
    std::string text;
    if (!message.empty())
    {
        text = "Assert: ";
        text += message;
        if (!condition.empty())
        {
            text += " : ";
            text += condition;
        }
    }
    else if (!condition.empty())
    {
        text = "Assert: ";
        text += condition;
    }
    return text;
}

void AssertionFailed(std::string_view condition, std::string_view function, std::string_view file, int32_t line,
                     std::string_view message)
{
    const std::string text = ComposeAssertionText(condition, message);
    if (AssertionHandler handler = gAssertionHandler.load(std::memory_order_acquire))
        handler(AssertionDetails{condition, function, file, line, text});

    // The views need not be NUL-terminated; spdlog's source location wants C strings.
    const std::string fileText(file);
    const std::string functionText(function);
    if (auto logger = spdlog::default_logger_raw())
        logger->log(spdlog::source_loc{fileText.c_str(), line, functionText.c_str()}, spdlog::level::critical, "{}",
                    text);
    if (Loggers::main)
    {
        // The addresses first, flushed: they reach the log even should resolving them take
        // longer than whatever ends a hung process.
        const StackTrace trace = CurrentStackTrace(1);
        {
            SpdLogStream stream(Loggers::main, spdlog::level::critical);
            stream << FormatStackAddresses(trace);
        }
        FlushZelkorLog(true);
        SpdLogStream stream(Loggers::main, spdlog::level::critical);
        stream << FormatStackTrace(trace);
    }
    ForceCrash();
}

void SetAssertionHandler(AssertionHandler handler)
{
    std::lock_guard lock(gAssertionHandlerMutex);
    if (handler != nullptr && gAssertionHandler.load() != nullptr)
        ForceCrash();
    gAssertionHandler.store(handler, std::memory_order_release);
}

}  // namespace Zelkor
