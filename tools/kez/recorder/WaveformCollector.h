#pragma once
// Collects waveform chunks straight from a device's packet stream: each chunk whose
// configuration id (the first 32-bit field of its payload) equals the selector is reduced to
// its smallest and largest sample, and optionally kept whole.
//
//     WaveformCollector collector(kez, configurationId, true);
//     auto minMax = collector.WaitForWaveforms(4);   // empty after the wait limit (15 s)
//     auto samples = collector.TakeWaveforms();      // one list per kept chunk
//
// - Only packets of type Waveform are parsed (ParseKezWaveformData); its errors leave the
//   device's packet callback. The instrument id of a packet is not looked at.
// - A chunk whose samples are all 0 is logged ("ignoring all zero object" on `main`) and
//   dropped; a chunk without samples is kept as {32767, -32768}.
// - The samples are read little-endian from each byte range of the chunk's sample span; an
//   empty range adds nothing, a range of odd length throws std::runtime_error "Type to convert
//   to must divide evenly into the target span, sizeof(T)=2, span size=<n>".
// - Tracking runs from construction until WaitForWaveforms succeeds (it then unsubscribes) or
//   the collector is destroyed (the release waits for a packet being tracked). A collector
//   must not outlive its device.
//
// Threads: Track runs on the device's packet thread; WaitForWaveforms and TakeWaveforms on one
// caller thread. Locks: the device's packet registry, then mLock; WaitForWaveforms releases
// mLock before it unsubscribes.

#include "kez_device/models/KezStreamPayloads.h"
#include "zelkor_base/RegistrationHandle.h"
#include "zelkor_base/SpanList.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace Zelkor {
class KezDevice;
}  // namespace Zelkor

namespace Zelkor::Cli {

class WaveformCollector
{
public:
    using MinMax = std::pair<int16_t, int16_t>;
    static constexpr std::chrono::milliseconds kDefaultWaitLimit{15000};

    // Keeps the low 32 bits of `selector`; subscribes to the device's packets.
    WaveformCollector(KezDevice& device, uint64_t selector, bool keepSamples,
                      std::chrono::milliseconds waitLimit = kDefaultWaitLimit);
    WaveformCollector(const WaveformCollector&) = delete;
    WaveformCollector& operator=(const WaveformCollector&) = delete;

    // One chunk that passed the filter; `payload` is the packet's payload after its header.
    void Track(const KezWaveformData& waveform, const SharedSpanList& payload);

    // Waits until `count` chunks are kept, then unsubscribes and returns their {min, max}
    // in arrival order; empty when the wait limit passes first (still subscribed).
    std::optional<std::vector<MinMax>> WaitForWaveforms(int32_t count);

    // The kept chunks' samples, moved out; empty unless keepSamples was given.
    std::vector<std::vector<int16_t>> TakeWaveforms();

private:
    const uint32_t mSelector;
    std::vector<MinMax> mMinMax;
    std::mutex mLock;  // guards mMinMax and mSamples
    std::condition_variable mWakeUp;
    const bool mKeepSamples;
    std::vector<std::vector<int16_t>> mSamples;
    const std::chrono::milliseconds mWaitLimit;
    Graph::RegistrationHandle mRegistration;  // last: released first
};

}  // namespace Zelkor::Cli
