#pragma once
// The bulk stream's byte queue and packet cutter. The read stream hands over buffers of any
// size that ignore packet boundaries; Push queues them (sharing their memory, no copy), and
// Process cuts every complete packet by its 4-byte header
//     bits 0..7 instrument id, 8..15 type (0 waveform, 1 digital, 0xFF GPIF time-out),
//     16..31 length of the whole packet in bytes (4..16,384, a multiple of 4)
// and hands each waveform or digital packet's payload (the bytes after the header, as a
// SharedSpanList over the queued buffers) to the caller. GPIF time-out words are only counted.
//
// Bad data: a buffer whose length is not a multiple of 4 (Push), an invalid type byte or
// length, or a malformed time-out word (Process) throws DeviceError after the critical log
// lines; the caller then runs its bad-data path (DumpOnError, "kezBadData", failed flag).
// An incomplete packet is no error: Process returns and the next Push completes it.
//
// Threads: Push (the read stream's completion thread) and Process (one worker at a time)
// meet only under the queue mutex, which is never held while a packet is delivered.
// No allocation per packet: a payload spanning at most two buffers lives in the span list's
// inline storage. The queue mutex is taken once per batch of packets, not once per packet.

#include "kez_device/models/KezStreamPayloads.h"

#include "usb_device/UsbDevice.h"
#include "zelkor_base/SpanList.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <utility>

namespace Zelkor {

class KezBufferQueue
{
public:
    // The buffer's size must be a multiple of 4 (assertion); empty buffers are dropped.
    void PushBack(UsbDevice::Buffer buffer);
    uint32_t PeekFirst4Bytes() const;
    SharedSpanList ReadIntoSharedSpanList(uint64_t sizeBytes);
    uint64_t Size() const { return mTotal - mOffsetIntoFirstBuffer; }
    UsbDevice::Buffer PopFront();

private:
    std::deque<UsbDevice::Buffer> mBuffers;
    uint64_t mTotal = 0;
    uint64_t mOffsetIntoFirstBuffer = 0;
};

class KezStreamCutter
{
public:
    static constexpr uint32_t kMaxPacketBytes = 16'384;
    // Packets cut under one hold of the queue mutex and then delivered together.
    static constexpr std::size_t kBatchPackets = 32;
    struct CutPacket
    {
        KezDataHeader header;
        SharedSpanList payload;
    };

    // Throws DeviceError for a buffer whose length is not a multiple of 4 (nothing queued).
    void Push(UsbDevice::Buffer buffer);
    // Cuts and delivers every complete packet; returns when less than a packet is queued.
    // `deliver` may throw; the packet then counts as consumed, and so do the others cut with
    // it in its batch (the caller's bad-data path ends the stream).
    template <class F>
    void Process(F&& deliver);
    // The same, a batch of at most kBatchPackets packets at a time, in stream order:
    // deliverBatch(std::span<const CutPacket>), so that a caller takes its own locks once per
    // batch instead of once per packet.
    template <class F>
    void ProcessBatches(F&& deliverBatch);
    // The same, asking `stopped()` (a cheap, thread-safe bool) before every packet it cuts and
    // before every batch it delivers: once it answers true, the packets cut but not delivered
    // are let go and the call returns, leaving the rest queued. At most the batch being
    // delivered when the answer turns goes out after it.
    template <class F, class S>
    void ProcessBatches(F&& deliverBatch, S&& stopped);

    uint64_t Packets() const { return mPackets.load(std::memory_order_relaxed); }
    uint64_t GpifTimeouts() const { return mGpifTimeouts.load(std::memory_order_relaxed); }
    uint64_t QueuedBytes() const;
    // The most bytes that waited to be cut at once: how far decoding fell behind the stream.
    uint64_t MostQueuedBytes() const;
    // The error dump: previous and current packet, then up to 32,768 pending bytes (consumed).
    void DumpOnError();
    // Lets go of every queued byte, uncut (the buffers go back to their owner); returns how
    // many there were. A packet split over the queue's end is lost with it.
    uint64_t DropQueued();

private:
    // Under mMutex: the next complete packet's header, or nothing. Throws on a bad header.
    std::optional<KezDataHeader> NextHeaderLocked();

    mutable std::mutex mMutex;
    KezBufferQueue mQueue;
    uint64_t mMostQueued = 0;  // under mMutex
    SharedSpanList mPrevious;
    SharedSpanList mCurrent;
    std::atomic<uint64_t> mPackets{0};
    std::atomic<uint64_t> mGpifTimeouts{0};
};

template <class F>
void KezStreamCutter::ProcessBatches(F&& deliverBatch)
{
    ProcessBatches(std::forward<F>(deliverBatch), [] { return false; });
}

template <class F, class S>
void KezStreamCutter::ProcessBatches(F&& deliverBatch, S&& stopped)
{
    std::array<CutPacket, kBatchPackets> batch;
    for (;;)
    {
        std::size_t count = 0;
        bool halted = false;
        std::exception_ptr badHeader;
        {
            std::lock_guard lock(mMutex);
            try
            {
                while (count < kBatchPackets)
                {
                    if (stopped())
                    {
                        halted = true;
                        break;
                    }
                    const auto next = NextHeaderLocked();
                    if (!next)
                        break;
                    mPrevious = std::move(mCurrent);
                    mCurrent = mQueue.ReadIntoSharedSpanList(next->mLength);
                    if (next->mType == KezDataType::GpifTimeout)
                        continue;
                    batch[count].header = *next;
                    batch[count].payload = mCurrent.SharedSubSpan(4, next->mLength - 4u);
                    ++count;
                }
            }
            catch (...)
            {
                // The packets cut before the bad header still go out, as they arrived.
                badHeader = std::current_exception();
            }
        }
        // Released at once, also when the delivery throws or the batch is let go: the read
        // stream's chunks go back to its pool.
        struct Release
        {
            std::array<CutPacket, kBatchPackets>& batch;
            std::size_t count;
            ~Release()
            {
                for (std::size_t i = 0; i < count; ++i)
                    batch[i].payload = SharedSpanList{};
            }
        } release{batch, count};
        if (halted || (count != 0 && stopped()))
            return;
        if (count != 0)
            deliverBatch(std::span<const CutPacket>(batch.data(), count));
        if (badHeader)
            std::rethrow_exception(badHeader);
        if (count < kBatchPackets)
            return;
    }
}

template <class F>
void KezStreamCutter::Process(F&& deliver)
{
    ProcessBatches([&deliver](std::span<const CutPacket> packets) {
        for (const CutPacket& packet : packets)
            deliver(packet.header, packet.payload);
    });
}

}  // namespace Zelkor
