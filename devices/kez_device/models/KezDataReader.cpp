/*
 * Holds the reader's forward skip and the throw helpers that Read calls before it copies or
 * advances.
 */
#include "kez_device/models/KezDataReader.h"

#include <fmt/format.h>

namespace Zelkor {

void KezDataReader::Skip(uint64_t count)
{
    // Comparing with the bytes left avoids an addition that could wrap for a huge count; skipping
    // exactly to the end passes.
    if (count > BytesRemaining())
        throw KezSerializationError(
            fmt::format("Skip: Reached end of data, count_bytes={}, position={}, size={}", count, mPosition, Size()));
    mPosition += count;
}

void KezDataReader::ThrowReadTooWide() const
{
    throw KezSerializationError(
        fmt::format("Read: Tried to read more bytes than in type T, position={}, size={}", mPosition, Size()));
}

void KezDataReader::ThrowReadPastEnd() const
{
    throw KezSerializationError(fmt::format("Read: Reached end of data, position={}, size={}", mPosition, Size()));
}

}  // namespace Zelkor
