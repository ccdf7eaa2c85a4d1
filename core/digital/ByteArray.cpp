/*
 * Ties the release of a buffer to the destructor of the one record that its copies share.
 */
#include "digital/ByteArray.h"

#include <cstring>

namespace Zelkor::Digital {

ByteArray::ByteArray(const std::uint8_t* data, std::uint64_t size, ReleaseFunction release)
    : mInternals(std::make_shared<const Internals>(data, size, std::move(release)))
{
}

ByteArray::Internals::~Internals()
{
    if (mRelease)
        mRelease(mData, mSize);
}

ByteArray CopyToByteArray(const std::uint8_t* data, std::uint64_t size)
{
    if (size == 0)
        return ByteArray(nullptr, 0, {});
    // std::function needs a callable that can be copied, which a lambda holding a unique_ptr is
    // not.
    auto buffer = std::make_shared<std::uint8_t[]>(size);
    std::memcpy(buffer.get(), data, size);
    // Read before the capture moves buffer out and leaves it null.
    const std::uint8_t* bytes = buffer.get();
    return ByteArray(bytes, size,
                     [buffer = std::move(buffer)](const std::uint8_t*, std::uint64_t) mutable { buffer.reset(); });
}

}  // namespace Zelkor::Digital
