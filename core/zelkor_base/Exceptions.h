#pragma once
// The exception root. A ZelkorException carries its message and the call stack of the
// place where it was constructed. Neither throwing one nor what() reads debug information:
// what() gives the stack's addresses (FormatStackAddresses), which the log keeps and a reader
// resolves later. Resolving them here would hold whoever handles the error for seconds on a
// loaded machine (see StackTrace.h).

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

    // The message, ":" and a line break, then the stack's addresses (built once).
    const char* what() const noexcept override;
    // The message alone.
    const char* message() const noexcept;
    // The stack captured at construction; copies and rethrows keep it.
    const StackTrace& trace() const noexcept;

private:
    struct Cache;
    StackTrace mTrace;
    std::string mMessage;
    // what()'s text, the message and the stack's addresses: built on the first call, shared by
    // copies.
    std::shared_ptr<Cache> mCache;
};

// The text of any exception for a message of one's own: a ZelkorException's without its stack.
const char* MessageOf(const std::exception& error) noexcept;

// Data from a device or a file that cannot be decoded.
class SerializationError : public ZelkorException
{
public:
    using ZelkorException::ZelkorException;
    ~SerializationError() override;
};

}  // namespace Zelkor
