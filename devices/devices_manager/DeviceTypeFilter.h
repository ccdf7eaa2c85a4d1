#pragma once
// Which device types the user wants left alone: ZELKOR_IGNORE_DEVICE (comma-separated
// display names, read when the filter is built) and ZELKOR_PROMPT_FOR_DEVICE (any value:
// ask before accepting a device, read at every question, only while the ignore list is
// empty). The enumerators of a process share one filter (GetDeviceTypeFilter); tests build
// their own with a question of their choice.

#include "devices_manager/TerminalQuestion.h"

#include "zelkor_base/DeviceType.h"

#include <stop_token>
#include <vector>

namespace Zelkor {

class DeviceTypeFilter
{
public:
    // Reads ZELKOR_IGNORE_DEVICE now and logs "ZELKOR_IGNORE_DEVICE is set to {}" (or NullOpt).
    // Items are not trimmed; one that is no display name throws UsbConfigurationError
    // "Invalid device type: {}".
    explicit DeviceTypeFilter(DeviceQuestion question = TerminalDeviceQuestion());

    // With an ignore list: whether the type is on it. Else, with ZELKOR_PROMPT_FOR_DEVICE set:
    // asks "Allow connection to {}?" titled "Zelkor Pelto PID {}" and is true unless the answer
    // is yes. Else false. A stop request makes a pending question answer no.
    bool ShouldIgnore(DeviceType type, std::stop_token stop = {}) const;

    const std::vector<DeviceType>& IgnoreList() const { return mIgnored; }

private:
    DeviceQuestion mQuestion;
    std::vector<DeviceType> mIgnored;
};

// The process-wide filter, asking on the terminal; built at the first successful call
// (concurrent first calls wait for it; a malformed ZELKOR_IGNORE_DEVICE throws every time).
const DeviceTypeFilter& GetDeviceTypeFilter();

}  // namespace Zelkor
