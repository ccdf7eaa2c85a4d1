#pragma once
// A shared, immutable byte buffer that runs a release function (with its data and size)
// once its last holder lets go, so bytes received from the instrument are kept without
// copying. Copies share; an empty ByteArray has no data and size 0.

#include <cstdint>
#include <functional>
#include <memory>

namespace Zelkor::Digital {

class ByteArray
{
public:
    using ReleaseFunction = std::function<void(const std::uint8_t* data, std::uint64_t size)>;

    ByteArray() = default;
    // Takes the release function over; an empty function frees nothing.
    ByteArray(const std::uint8_t* data, std::uint64_t size, ReleaseFunction release);

    const std::uint8_t* Data() const { return mInternals ? mInternals->mData : nullptr; }
    std::uint64_t Size() const { return mInternals ? mInternals->mSize : 0; }
    bool Empty() const { return Size() == 0; }

private:
    struct Internals
    {
        const std::uint8_t* mData = nullptr;
        std::uint64_t mSize = 0;
        ReleaseFunction mRelease;
        Internals(const std::uint8_t* data, std::uint64_t size, ReleaseFunction release)
            : mData(data), mSize(size), mRelease(std::move(release))
        {
        }
        ~Internals();
        Internals(const Internals&) = delete;
        Internals& operator=(const Internals&) = delete;
    };
    std::shared_ptr<const Internals> mInternals;
};

// A ByteArray over a copy of the bytes, freed with it.
ByteArray CopyToByteArray(const std::uint8_t* data, std::uint64_t size);

}  // namespace Zelkor::Digital
