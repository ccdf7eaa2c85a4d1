/*
 * Decides whether a device type is left alone, by an ignore list read once or, while that list is
 * empty, by asking the user.
 */
#include "devices_manager/DeviceTypeFilter.h"

#include "devices_manager/UsbConfigurationError.h"

#include "zelkor_base/Logging.h"
#include "zelkor_base/Utilities.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <mutex>

namespace Zelkor {

DeviceTypeFilter::DeviceTypeFilter(DeviceQuestion question) : mQuestion(std::move(question))
{
    const auto value = Utilities::GetEnvironmentVar("ZELKOR_IGNORE_DEVICE");
    ZLOG_INFO(Loggers::usb, "ZELKOR_IGNORE_DEVICE is set to {}", value ? *value : std::string("NullOpt"));
    if (!value)
        return;
    for (const std::string& item : Utilities::SplitString(*value, ","))
    {
        const auto type = DeviceTypeFromString(item);
        if (!type)
            throw UsbConfigurationError(fmt::format("Invalid device type: {}", item));
        mIgnored.push_back(*type);
    }
}

bool DeviceTypeFilter::ShouldIgnore(DeviceType type, std::stop_token stop) const
{
    // A non-empty list decides alone: with just Kez on it, Pelto is accepted without a question
    // even when prompting is on.
    if (!mIgnored.empty())
        return std::find(mIgnored.begin(), mIgnored.end(), type) != mIgnored.end();
    if (!Utilities::GetEnvironmentVar("ZELKOR_PROMPT_FOR_DEVICE"))
        return false;
    ZLOG_INFO(Loggers::main, "prompting for device connection");
    // With nobody to ask, or once a stop is requested, the device is ignored, the same result as
    // the answer no.
    if (!mQuestion || stop.stop_requested())
        return true;
    const std::string text = fmt::format("Allow connection to {}?", DeviceTypeToString(type));
    const std::string title = fmt::format("Zelkor Pelto PID {}", Utilities::GetThisProcessId());
    return !mQuestion(text, title, std::move(stop));
}

const DeviceTypeFilter& GetDeviceTypeFilter()
{
    static std::mutex mutex;
    static std::unique_ptr<DeviceTypeFilter> filter;
    std::lock_guard lock(mutex);
    if (!filter)
        filter = std::make_unique<DeviceTypeFilter>();
    // The reference stays valid after the lock is released because the filter, once built, is not
    // replaced.
    return *filter;
}

}  // namespace Zelkor
