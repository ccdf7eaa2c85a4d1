#pragma once
// A setting from the environment that discovery cannot use (ZELKOR_USB_IDS,
// ZELKOR_IGNORE_DEVICE, ZELKOR_ALLOW_BY_PORT). Its message names the variable or the item.

#include "zelkor_base/Exceptions.h"

namespace Zelkor {

class UsbConfigurationError : public ZelkorException
{
public:
    using ZelkorException::ZelkorException;
    ~UsbConfigurationError() override;
};

}  // namespace Zelkor
