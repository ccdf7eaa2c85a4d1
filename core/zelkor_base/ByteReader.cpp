/*
 * Holds the bounds checks that keep the cursor inside its bytes. Both throw before mPosition
 * moves, so a caller can catch the error and still read on from the same place.
 */
#include "zelkor_base/ByteReader.h"

#include "zelkor_base/Exceptions.h"

#include <fmt/format.h>

namespace Zelkor {

void ByteReader::CheckRead(std::size_t count, std::size_t typeSize) const
{
    if (count > typeSize)
        throw SerializationError(fmt::format("Read: Tried to read more bytes than in type T, position={}, size={}",
                                             mPosition, mData.size()));
    if (mPosition + typeSize > mData.size())
        throw SerializationError(
            fmt::format("Read: Reached end of data, position={}, size={}", mPosition, mData.size()));
}

std::span<const std::uint8_t> ByteReader::ReadSpan(std::size_t count)
{
    // Subtracting cannot wrap, as mPosition never passes the size, whereas mPosition + count could
    // overflow for a huge count.
    if (count > mData.size() - mPosition)
        throw SerializationError(fmt::format("ReadSpan: Reached end of data, count={}, position={}, size={}", count,
                                             mPosition, mData.size()));
    const auto span = mData.subspan(mPosition, count);
    mPosition += count;
    return span;
}

}  // namespace Zelkor
