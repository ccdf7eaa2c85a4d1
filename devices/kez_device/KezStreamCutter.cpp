/*
 * Queues bulk buffers and finds packet boundaries in them. Push appends under the mutex; the
 * header's ProcessBatches then alternates NextHeaderLocked, which only peeks, with
 * ReadIntoSharedSpanList, which consumes. Both pushes and reads keep to multiples of 4 bytes, so a
 * packet header never straddles two buffers. Errors are logged as critical and thrown as
 * DeviceError, after which DumpOnError can still show the recent packets and the queue's front.
 */
#include "kez_device/KezStreamCutter.h"

#include "base_device/DeviceErrors.h"
#include "zelkor_base/Assert.h"
#include "zelkor_base/HexDump.h"
#include "zelkor_base/Logging.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace Zelkor {

namespace {

std::string Dump(ByteSpan bytes) { return Utilities::FormatHexDump(bytes, 4, false); }

std::string Dump(const SharedSpanList& list)
{
    // The list may be in several pieces, while the hex dump takes one contiguous span, hence the
    // copy.
    std::vector<uint8_t> bytes(list.Size());
    if (!bytes.empty())
        list.Copy(bytes.data(), 0, bytes.size());
    return Dump(ByteSpan(bytes.data(), bytes.size()));
}

}  // namespace

void KezBufferQueue::PushBack(UsbDevice::Buffer buffer)
{
    ZELKOR_ASSERT_AS(buffer.size % 4 == 0, "buffer.mSize % 4 == 0");
    // An empty buffer would stand at the front without the 4 bytes a header needs.
    if (buffer.size == 0)
        return;
    // mTotal counts whole buffers, including the part of the front one already read; Size()
    // subtracts that part.
    mTotal += buffer.size;
    mBuffers.push_back(std::move(buffer));
}

uint32_t KezBufferQueue::PeekFirst4Bytes() const
{
    ZELKOR_ASSERT_AS(sizeof(uint32_t) <= Size(), "sizeof( uint32_t ) <= Size()");
    const auto& front = mBuffers.front();
    // Holds because sizes and offsets are multiples of 4 and a used-up front buffer is popped at
    // once.
    ZELKOR_ASSERT_AS(sizeof(uint32_t) <= front.size - mOffsetIntoFirstBuffer,
                     "sizeof( uint32_t ) <= ( mBuffers.front().mSize - mOffsetIntoFirstBuffer )");
    const uint8_t* p = front.data.get() + mOffsetIntoFirstBuffer;
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

// Takes bytes off the front without copying, one piece per buffer touched. With 16-byte buffers
// and offset 8, a read of 16 yields 8 bytes from the first, pops it, then 8 from the second and
// leaves the offset at 8. Each piece carries its buffer's shared pointer, so the memory outlives
// the pop.
SharedSpanList KezBufferQueue::ReadIntoSharedSpanList(uint64_t sizeBytes)
{
    ZELKOR_ASSERT_AS(sizeBytes <= Size(), "size_bytes <= Size()");
    ZELKOR_ASSERT_AS(sizeBytes % 4 == 0, "size_bytes % 4 == 0");
    SharedSpanList list;
    while (sizeBytes > 0)
    {
        auto& front = mBuffers.front();
        const uint64_t k = std::min<uint64_t>(sizeBytes, front.size - mOffsetIntoFirstBuffer);
        list.PushBack(ByteSpan(front.data.get() + mOffsetIntoFirstBuffer, k), front.data);
        mOffsetIntoFirstBuffer += k;
        ZELKOR_ASSERT_AS(mOffsetIntoFirstBuffer <= front.size, "mOffsetIntoFirstBuffer <= front.mSize");
        if (mOffsetIntoFirstBuffer == front.size)
        {
            // Total and offset change together, so Size() stays right; front is a dangling
            // reference after the pop.
            mTotal -= front.size;
            mOffsetIntoFirstBuffer = 0;
            mBuffers.pop_front();
        }
        sizeBytes -= k;
    }
    return list;
}

// Gives up the whole front buffer, including any part already read. The queue must not be empty.
UsbDevice::Buffer KezBufferQueue::PopFront()
{
    UsbDevice::Buffer front = std::move(mBuffers.front());
    mBuffers.pop_front();
    mTotal -= front.size;
    mOffsetIntoFirstBuffer = 0;
    return front;
}

void KezStreamCutter::Push(UsbDevice::Buffer buffer)
{
    // Checked before the queue is touched, so bad input raises DeviceError here and never reaches
    // PushBack's assertion.
    if (buffer.size % 4 != 0)
    {
        const std::string text = fmt::format("Received a bulk transfer of {} bytes, not a multiple of 4", buffer.size);
        ZLOG_CRITICAL(Loggers::kez, "{}", text);
        throw DeviceError(text);
    }
    std::lock_guard lock(mMutex);
    mQueue.PushBack(std::move(buffer));
    mMostQueued = std::max(mMostQueued, mQueue.Size());
}

uint64_t KezStreamCutter::QueuedBytes() const
{
    std::lock_guard lock(mMutex);
    return mQueue.Size();
}

uint64_t KezStreamCutter::MostQueuedBytes() const
{
    std::lock_guard lock(mMutex);
    return mMostQueued;
}

// Leaves the header in the queue: an incomplete packet is looked at again on the next call, and
// after a throw the bad header still leads the pending data in DumpOnError.
std::optional<KezDataHeader> KezStreamCutter::NextHeaderLocked()
{
    if (mQueue.Size() < 4)
        return std::nullopt;
    const uint32_t word = mQueue.PeekFirst4Bytes();
    const KezDataHeader header = ParseKezDataHeader(word);
    // Splits the word back into stream order, low byte first, for the dumps below.
    const std::array<uint8_t, 4> bytes = {static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8),
                                          static_cast<uint8_t>(word >> 16), static_cast<uint8_t>(word >> 24)};
    if (header.mType == KezDataType::Invalid)
    {
        ZLOG_CRITICAL(Loggers::kez, "Invalid KEZ data received, first 4 bytes:\n{}", Dump(ByteSpan(bytes.data(), 4)));
        throw DeviceError("Received invalid KEZ data type");
    }
    if (header.mLength > mQueue.Size())
        return std::nullopt;
    // The cast folds the lower bound into one comparison: length 0 wraps to 65,532 and fails
    // against 16,380, as does 16,388 (16,384), while 4 gives 0 and passes. A zero length let
    // through would consume nothing.
    if (static_cast<uint16_t>(header.mLength - 4) > kMaxPacketBytes - 4 || header.mLength % 4 != 0)
    {
        ZLOG_CRITICAL(Loggers::kez, "Bad packet length: {}", header.mLength);
        ZLOG_CRITICAL(Loggers::kez, "Header:\n{}", Dump(ByteSpan(bytes.data(), 4)));
        throw DeviceError(fmt::format("Unexpected KEZ packet length: {}", header.mLength));
    }
    // Counts time-out words too, so Packets() can exceed the number of packets delivered.
    mPackets.fetch_add(1, std::memory_order_relaxed);
    // The one accepted form is the word 0x0004FFFF: length 4, type 0xFF, instrument 0xFF.
    if (header.mType == KezDataType::GpifTimeout)
    {
        std::string text;
        if (header.mLength != 4)
            text = fmt::format("Unexpected packet length for GPIF timeout packet: {}", header.mLength);
        else if (header.mInstrumentId != 0xFF)
            text = fmt::format("Unexpected instrument id for GPIF timeout packet: {}", header.mInstrumentId);
        if (!text.empty())
        {
            ZLOG_CRITICAL(Loggers::kez, "{}", text);
            throw DeviceError(text);
        }
        mGpifTimeouts.fetch_add(1, std::memory_order_relaxed);
    }
    return header;
}

void KezStreamCutter::DumpOnError()
{
    std::lock_guard lock(mMutex);
    if (mPrevious.Size() > 0)
    {
        ZLOG_CRITICAL(Loggers::kez, "Previous packet ({} bytes):\n{}", mPrevious.Size(), Dump(mPrevious));
        ZLOG_CRITICAL(Loggers::kez, "Current packet ({} bytes):\n{}", mCurrent.Size(), Dump(mCurrent));
    }
    else
        ZLOG_CRITICAL(Loggers::kez, "No prior packet");
    // Both values are multiples of 4, as the read below asserts.
    const uint64_t count = std::min<uint64_t>(mQueue.Size(), 32'768);
    const SharedSpanList pending = mQueue.ReadIntoSharedSpanList(count);
    ZLOG_CRITICAL(Loggers::kez, "Pending data ({} bytes out of {} total bytes):\n{}", count, mQueue.Size(),
                  Dump(pending));
}

uint64_t KezStreamCutter::DropQueued()
{
    // Declared before the lock and so destroyed after it: the buffers are released with the mutex
    // free, and Push is not held up meanwhile.
    KezBufferQueue dropped;
    std::lock_guard lock(mMutex);
    std::swap(dropped, mQueue);
    return dropped.Size();
}

}  // namespace Zelkor
