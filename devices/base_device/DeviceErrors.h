#pragma once
// The exception family of every device failure. Each class carries only its message (and
// the stack trace ZelkorException captures); all are copyable and thrown by value.

#include "zelkor_base/Exceptions.h"

#include <string>

namespace Zelkor {

class DeviceError : public ZelkorException
{
public:
    using ZelkorException::ZelkorException;
    ~DeviceError() override;
};

// A failure after which the caller may retry or carry on.
class RecoverableException : public DeviceError
{
public:
    using DeviceError::DeviceError;
    ~RecoverableException() override;
};

class BitslipError : public DeviceError
{
public:
    BitslipError();
    ~BitslipError() override;
};

class DeviceRevisionUnsupportedError : public DeviceError
{
public:
    explicit DeviceRevisionUnsupportedError(const std::string& revision);
    ~DeviceRevisionUnsupportedError() override;
};

}  // namespace Zelkor
