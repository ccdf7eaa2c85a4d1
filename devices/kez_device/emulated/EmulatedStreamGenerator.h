#pragma once
// The instrument's bulk stream (endpoint 0x82): packets generated from the FPGA's capture
// registers as they stand and the input signals (EmulatedSignals.h). Each packet starts
// with a word [u16 length incl. header][u8 type][u8 instrument id]:
//
// - waveform chunks (type 0, instrument 0) of every enabled analog channel, interleaved
//   chunk by chunk: u32 configuration id (0x044 + 4c), u48 waveform id (one more per chunk;
//   a waveform's first chunks share it across channels), u16 flags (bit 15 this waveform
//   overflowed, 14 the previous one did, 13 not a real trigger, 12 statistics, 9 first,
//   8 last, 7..0 channel), u64 timestamp (the trigger's ADC sample, its low 3 bits counting
//   output samples), on first chunks 8 trigger samples of the trigger channel (the fifth is
//   the trigger sample), then the samples (a chunk of an odd count carries the sample after
//   its last as well, so that the packet is whole words), and with statistics a min/max
//   pyramid per 256;
// - digital packets (type 1) of derived channels (instrument 0, id 0x194) and smart-cable
//   channels (instrument id 0x198 + 4p, configuration id 0x180 + 4p): u32 word (run byte
//   count << 16, bit 9 start part, bit 8 first level, channel), on the first packet of a
//   stream u32 configuration id and u64 timestamp of its first sample, then the runs;
// - a GPIF time-out word (0x0004FFFF) when nothing was sent for the flush time-out and no
//   packet waits out the cables' lag.
//
// Smart-cable channels pass through their glitch filters (EmulatedLevelRuns.h) as set by
// their channel registers (0x120 + 16p + 4c, bits 19..0). With cablesFromWaveform their streams
// send nothing until that waveform is planned, and begin halfway through it. With
// cableStopsAfterMs port 0's streams end at that much of their own sample time after their
// first sample (their last packet is cut there) and send nothing more. With cableRestartsEveryMs
// port 0's streams restart in place every that much of their own sample time after their first
// sample: a packet ends there, and the next one carries a start part with its first sample,
// where the data before it ended, and the runs go on as the signal does. A cable that leaves its
// port (EmulatedKezInstrument::SetCable) ends its streams where the FPGA's timestamp stood when
// the generator saw it go (unpaced: where they stood): what they captured before still goes
// out, in its turn, and nothing after it. With cableLag every
// smart-cable packet is made as ever, then waits in a queue for that long (wall clock, from
// the read that made it, when its data was due) and joins the stream, unchanged, behind what
// the first read after its due time makes; the other packets pass it. With scopeLag the
// oscilloscope's packets (waveform chunks and derived-digital packets) wait the same way in a
// queue of their own. A queue holds at most kMaxLaggedBytes (each packet in storage of its own
// size, with its entry) and kMaxLaggedPackets: when full, its streams wait where they are (their
// data falls further behind, none is lost). That bounds an unpaced stream, whose reads make all
// they can.
//
// Trigger: the first output sample k (at or after the earliest allowed one) where the trigger
// fires on the trigger channel's downsampled signal (EmulatedTrigger.h: an edge, or the end of
// a pulse whose width meets the pulse condition). Modes: normal waits for it, auto
// takes the time-out's end when none comes (flag 13), one-shot stops after one waveform, free
// run places waveforms back to back (flag 13). A trigger that is not enabled fires no event:
// in auto mode every waveform comes at the time-out's end, in free run as ever, in normal and
// one-shot mode none comes (the host's "trigger off" while it reconfigures). Hysteresis
// levels are not applied. Downsampling: drop takes every ratio-th sample, average the mean of ratio
// samples rounded down.
//
// Buffers hold at most 131,072 bytes and always a multiple of 4; packets run across them.
// Paced, data is produced up to the FPGA's timestamp (ADC samples since its reset) and a
// read completes as on the real bulk endpoint: with a full buffer once that much is due, or
// with what there is once the oldest of it has waited the flush time-out (0x024; 5 ms
// when 0), or with a GPIF time-out word after a flush time-out without any data. The link
// carries linkBytesPerSecond: a waveform that would start while the link is more than 20 ms
// behind is dropped (the next one carries flag 14), and with the abort setting (0x040 bit 7)
// a waveform in progress ends early with flag 15; with the finish setting it completes.
// Unpaced, every read is filled at once, and new settings take over where the stream has got to
// (no earlier than the FPGA's timestamp): the stream runs ahead of the clock, and an instrument
// started then begins no earlier than data the stream already carries. With scopeStartsLate a
// change of the oscilloscope's settings takes over that long (wall clock) after it was written.

#include "kez_device/emulated/EmulatedCaptureSettings.h"
#include "kez_device/emulated/EmulatedKezOptions.h"

#include "usb_device/EmulatedUsbBus.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace Zelkor {

class EmulatedKezInstrument;

class EmulatedStreamGenerator : public EmulatedBulkSource
{
public:
    static constexpr std::size_t kMaxBuffer = 131072;
    static constexpr uint32_t kGpifTimeoutWord = 0x0004FFFF;
    static constexpr std::size_t kMaxLaggedBytes = 64u << 20;
    static constexpr std::size_t kMaxLaggedPackets = 65536;

    // Streaming from an instrument's registers.
    EmulatedStreamGenerator(const EmulatedKezOptions& options, std::weak_ptr<EmulatedKezInstrument> kez);
    // Streaming from fixed settings (tests and benchmarks). Next fills every read at once;
    // with `linkLimited`, Produce also counts the link's time and drops what it cannot carry.
    EmulatedStreamGenerator(const EmulatedKezOptions& options, EmulatedCaptureSettings settings,
                            bool linkLimited = false);
    ~EmulatedStreamGenerator() override;

    void Attach(std::weak_ptr<EmulatedUsbDevice> device);

    // Fills `out` with stream bytes (a multiple of 4) of data up to ADC sample `limit`;
    // returns the count.
    std::size_t Produce(std::span<uint8_t> out, uint64_t limit);
    uint64_t BytesProduced() const;

    std::optional<EmulatedReadOutcome> Next(std::span<uint8_t> buffer, Clock::time_point now,
                                            Clock::time_point& retryAt) override;

    // For tests: the bytes the lag queues take now, by their packets' storage and entries.
    std::size_t LaggedBytesHeld() const;

private:
    struct DigitalStream;
    struct Waveform;

    void Restart(const EmulatedCaptureSettings& settings, uint64_t position);
    // Makes the next packet whose data ends at or before `limit`; false when none. It goes
    // straight into `direct` when its largest size fits there (`written` counts its bytes),
    // else behind mPending (`written` is 0).
    bool NextPacket(uint64_t limit, std::span<uint8_t> direct, std::size_t& written);
    bool PlanWaveform(uint64_t limit);
    // Places a stream that has sent nothing at sample `start` of its own rate (and, for a cable
    // that stops or restarts, where it does).
    void PlaceAt(DigitalStream& d, uint64_t start) const;
    // Ends the streams of the ports without a cable (bit p of `cablePorts` clear) at ADC sample
    // `positionAdc`, or where they stand when that is later.
    void EndStreamsOfGoneCables(uint16_t cablePorts, uint64_t positionAdc);
    // The next waveform chunk's packet size; a waveform must be planned.
    std::size_t ChunkPacketBytes() const;
    // Write the next packet at `out`, which has room for its largest size, and return its
    // bytes; a chunk returns 0 when it is lost on the way or its waveform was dropped.
    std::size_t EmitChunk(uint8_t* out);
    std::size_t EmitDigital(DigitalStream& s, uint64_t limitAdc, uint8_t* out);
    void BuildTables();
    int16_t Output(int channel, uint64_t index) const;
    std::optional<uint64_t> NextCrossing(uint64_t from) const;
    // Paced: the bytes made and not yet sent, and the first `n` of them sent into `out`.
    std::size_t Staged() const;
    std::size_t TakeStaged(std::span<uint8_t> out, std::size_t n, Clock::time_point now);
    struct LagQueue;
    // Holds the packet made in mLagMade (`made` bytes) in `queue` until `lag` after now.
    void Hold(LagQueue& queue, std::chrono::milliseconds lag, std::size_t made);
    // Moves the held packets due at `now` behind the staged bytes, in the order of their due
    // times (each queue's in the order made).
    void ReleaseLagged(Clock::time_point now);
    // When the first held packet is due; nothing while none is held.
    std::optional<Clock::time_point> FirstLaggedDue() const;
    // The instrument's newest `settings` as they take over at `now`: with scopeStartsLate, a
    // change of the oscilloscope's part waits that long (the cables' part takes over at once).
    EmulatedCaptureSettings ScopeHeldBack(EmulatedCaptureSettings settings, Clock::time_point now);
    // The ADC sample up to which the stream has sent data of every kind.
    uint64_t SentUpTo() const;

    const EmulatedKezOptions mOptions;
    const std::weak_ptr<EmulatedKezInstrument> mKez;
    const bool mPaced;

    mutable std::mutex mMutex;
    // Guarded by mMutex.
    std::weak_ptr<EmulatedUsbDevice> mDevice;
    std::optional<EmulatedCaptureSettings> mFixed;
    EmulatedCaptureSettings mSettings;
    uint64_t mVersion = UINT64_MAX;
    bool mRunning = false;
    uint64_t mStart = 0;                          // ADC sample where the current settings took over
    uint64_t mLastPosition = 0;                   // the timestamp at the last restart
    std::array<std::vector<int16_t>, 4> mTables;  // one period of each channel's output samples
    std::vector<uint64_t> mCrossings;             // offsets within the trigger table's period where it fires
    std::unique_ptr<Waveform> mWaveform;
    uint64_t mNextTriggerMin = 0;  // output samples
    bool mOneShotDone = false;
    uint64_t mNextWaveformId = 1;
    uint64_t mWaveformsPlanned = 0;  // since the analog settings took over
    bool mPreviousOverflow = false;
    std::vector<std::unique_ptr<DigitalStream>> mDigital;
    std::vector<uint8_t> mPending;
    std::size_t mPendingOffset = 0;
    uint64_t mProduced = 0;
    double mLinkSeconds = 0;
    Clock::time_point mLastData{};
    Clock::time_point mStagedSince{};  // paced: when the oldest staged byte was made
    bool mOddDone = false;
    bool mTypeFaultDone = false;
    bool mLengthFaultDone = false;
    uint64_t mWaveformPackets = 0;    // waveform chunk packets made, lost ones included
    uint64_t mChannelLastChunks = 0;  // last chunks made of the channel that loses every other one
    uint64_t mDigitalPackets = 0;     // digital packets made
    std::optional<Clock::time_point> mDataPathSince;
    int mBlinkStep = 0;
    // Held packets of one lagging stream, in the order made; due times never decrease.
    struct Lagged
    {
        Clock::time_point due;
        std::vector<uint8_t> bytes;

        // What it takes: its entry and its bytes' storage.
        std::size_t Held() const { return sizeof(Lagged) + bytes.capacity(); }
    };
    struct LagQueue
    {
        std::deque<Lagged> packets;
        std::size_t bytes = 0;  // the Held() of every packet in it

        bool Full() const { return bytes >= kMaxLaggedBytes || packets.size() >= kMaxLaggedPackets; }
    };
    LagQueue mCableLagged;          // cableLag: the smart cables' packets
    LagQueue mScopeLagged;          // scopeLag: the waveform chunks and derived-digital packets
    std::vector<uint8_t> mLagMade;  // where a held packet is made
    Clock::time_point mNow{};       // the time of the read being served
    // When the oscilloscope's settings last changed without taking over yet (scopeStartsLate).
    std::optional<Clock::time_point> mScopeChangeSince;
};

}  // namespace Zelkor
