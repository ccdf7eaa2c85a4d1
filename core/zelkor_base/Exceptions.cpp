/*
 * Captures the call stack when an exception is built and leaves turning it into text to the first
 * what() call. Copies share one cache, so that text is built once for all of them, even when
 * threads race.
 */
#include "zelkor_base/Exceptions.h"

#include <mutex>

namespace Zelkor {

struct ZelkorException::Cache
{
    std::once_flag once;
    std::string what;
};

ZelkorException::ZelkorException(std::string message)
    : mTrace(1, static_cast<std::size_t>(-1)), mMessage(std::move(message)), mCache(std::make_shared<Cache>())
{
}

ZelkorException::~ZelkorException() = default;

const char* ZelkorException::what() const noexcept
{
    try
    {
        // A throw in here leaves the flag unset, so a later call tries again.
        std::call_once(mCache->once, [this] { mCache->what = mMessage + ":\n" + FormatStackAddresses(mTrace); });
        return mCache->what.c_str();
    }
    catch (...)
    {
        return mMessage.c_str();
    }
}

const char* ZelkorException::message() const noexcept { return mMessage.c_str(); }

const StackTrace& ZelkorException::trace() const noexcept { return mTrace; }

const char* MessageOf(const std::exception& error) noexcept
{
    if (const auto* own = dynamic_cast<const ZelkorException*>(&error))
        return own->message();
    return error.what();
}

SerializationError::~SerializationError() = default;

}  // namespace Zelkor
