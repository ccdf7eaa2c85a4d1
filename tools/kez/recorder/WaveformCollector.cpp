/*
 * Reduces the waveform chunks of one configuration id to {min, max} pairs as they arrive. The
 * packet callback filters by type and id and passes a match to Track, which scans the samples
 * without the lock, then stores the result under mLock and wakes the waiter. WaitForWaveforms
 * counts the stored pairs, so dropped chunks don't count towards its target.
 */
#include "kez/recorder/WaveformCollector.h"

#include "kez_device/KezDevice.h"
#include "zelkor_base/ByteReader.h"
#include "zelkor_base/Logging.h"

#include <algorithm>
#include <bit>
#include <limits>

namespace Zelkor::Cli {

WaveformCollector::WaveformCollector(KezDevice& device, uint64_t selector, bool keepSamples,
                                     std::chrono::milliseconds waitLimit)
    : mSelector(static_cast<uint32_t>(selector)), mKeepSamples(keepSamples), mWaitLimit(waitLimit)
{
    // Subscribed in the body, once the other members exist, as a packet may reach Track at once.
    mRegistration = device.RegisterStreamPacketCallback([this](uint8_t, KezDataHeader header, SharedSpanList payload) {
        if (header.mType != KezDataType::Waveform)
            return;
        const KezWaveformData waveform = ParseKezWaveformData(payload);
        if (waveform.mConfigurationId == mSelector)
            Track(waveform, payload);
    });
}

void WaveformCollector::Track(const KezWaveformData& waveform, const SharedSpanList& payload)
{
    // Inverted start values let the first sample replace both: 5 then -3 gives {5, 5}, then {-3,
    // 5}.
    int16_t minimum = std::numeric_limits<int16_t>::max();
    int16_t maximum = std::numeric_limits<int16_t>::min();
    const uint64_t bytes = uint64_t{waveform.mSampleCount} * sizeof(int16_t);
    for (const ByteSpan range : payload.UnownedSubSpan(waveform.mSamplesOffset, bytes))
    {
        // Checks the length only (with its error text); the bytes are read unaligned below.
        SpanCast<int16_t>(range);
        ByteReader reader(std::span<const uint8_t>(range.data(), range.size()));
        while (reader.Remaining() != 0)
        {
            // The cast restores the sign: 0xFFFE becomes -2.
            const auto sample = static_cast<int16_t>(reader.Read<uint16_t>());
            minimum = std::min(minimum, sample);
            maximum = std::max(maximum, sample);
        }
    }
    if (minimum == 0 && maximum == 0)
    {
        ZLOG_INFO(Loggers::main, "ignoring all zero object");
        return;
    }

    std::vector<int16_t> samples;
    if (mKeepSamples)
    {
        static_assert(std::endian::native == std::endian::little, "samples are copied as they lie in the stream");
        samples.resize(waveform.mSampleCount);
        payload.Copy(samples.data(), waveform.mSamplesOffset, bytes);
    }
    {
        // One lock for both appends keeps index i of mMinMax and mSamples on the same chunk.
        std::lock_guard lock(mLock);
        mMinMax.emplace_back(minimum, maximum);
        if (mKeepSamples)
            mSamples.push_back(std::move(samples));
    }
    mWakeUp.notify_one();
}

std::optional<std::vector<WaveformCollector::MinMax>> WaveformCollector::WaitForWaveforms(int32_t count)
{
    {
        std::unique_lock lock(mLock);
        // Chunks stored before the call count too; a `count` of 0 or less returns without waiting.
        const bool reached = mWakeUp.wait_for(
            lock, mWaitLimit, [&] { return static_cast<int64_t>(mMinMax.size()) >= static_cast<int64_t>(count); });
        if (!reached)
            return std::nullopt;
    }
    // Outside mLock: the release waits for a Track in progress, which takes mLock.
    mRegistration.Unregister();
    // Chunks tracked before the release finished are included, so the result may hold more than
    // `count`.
    std::lock_guard lock(mLock);
    return mMinMax;
}

std::vector<std::vector<int16_t>> WaveformCollector::TakeWaveforms()
{
    std::lock_guard lock(mLock);
    return std::exchange(mSamples, {});
}

}  // namespace Zelkor::Cli
