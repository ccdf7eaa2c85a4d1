#pragma once
// The exception root. A ZelkorException carries its message and the call stack of the
// place where it was constructed; the stack is resolved only when what() or trace() is
// first asked for, so throwing one costs a capture but no symbol look-up.

#include "zelkor_base/StackTrace.h"

#include <exception>
#include <memory>
#include <string>

namespace Zelkor {

class ZelkorException : public std::exception
{
public:
    explicit ZelkorException(std::string message);
    ~ZelkorException() override;

    // The message, ":" and a line break, then the resolved stack trace (built once).
    const char* what() const noexcept override;
    // The message alone.
    const char* message() const noexcept;
    // The stack captured at construction; copies and rethrows keep it.
    const StackTrace& trace() const noexcept;

private:
    struct Cache;
    StackTrace mTrace;
    std::string mMessage;
    std::shared_ptr<Cache> mCache;  // shared by copies, so the text is resolved once
};

// Data from a device or a file that cannot be decoded.
class SerializationError : public ZelkorException
{
public:
    using ZelkorException::ZelkorException;
    ~SerializationError() override;
};

}  // namespace Zelkor
