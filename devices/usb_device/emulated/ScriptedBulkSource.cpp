/*
 * Plays a list of steps as answers to bulk reads. The chained setters append steps or set options
 * and return the same source; afterwards the event thread calls Next for a waiting read. Next
 * moves on from a step when its count is used up, and either answers the read or gives a time to
 * ask again, where the maximum time point means that only a kick will do.
 */
#include "usb_device/emulated/ScriptedBulkSource.h"

#include <algorithm>
#include <cstring>

namespace Zelkor {

std::shared_ptr<ScriptedBulkSource> ScriptedBulkSource::Add(Step step)
{
    mSteps.push_back(step);
    return shared_from_this();
}

std::shared_ptr<ScriptedBulkSource> ScriptedBulkSource::Data(uint32_t size, uint64_t count)
{
    return Add({Kind::Data, count, size});
}

std::shared_ptr<ScriptedBulkSource> ScriptedBulkSource::Error(UsbStatus status, uint64_t count)
{
    return Add({Kind::Error, count, 0, status});
}

std::shared_ptr<ScriptedBulkSource> ScriptedBulkSource::Hold() { return Add({Kind::Hold, 1}); }

std::shared_ptr<ScriptedBulkSource> ScriptedBulkSource::Remove() { return Add({Kind::Remove, 1}); }

std::shared_ptr<ScriptedBulkSource> ScriptedBulkSource::Rate(uint64_t bytesPerSecond)
{
    mRate = bytesPerSecond;
    return shared_from_this();
}

std::shared_ptr<ScriptedBulkSource> ScriptedBulkSource::FillPayload(bool fill)
{
    mFill = fill;
    return shared_from_this();
}

void ScriptedBulkSource::Release() { mReleased = true; }

// Takes at most 8 bytes, lowest first: 34 12 in hex gives 0x1234, and size 0 gives 0.
uint64_t ScriptedBulkSource::ReadNumber(const uint8_t* data, uint64_t size)
{
    uint64_t number = 0;
    for (uint64_t i = 0; i < std::min<uint64_t>(size, 8); ++i)
        number |= static_cast<uint64_t>(data[i]) << (8 * i);
    return number;
}

std::optional<EmulatedReadOutcome> ScriptedBulkSource::Next(std::span<uint8_t> buffer, Clock::time_point now,
                                                            Clock::time_point& retryAt)
{
    while (true)
    {
        // The rate check comes before the steps, so an error or a removal after a data read is
        // spaced out too.
        if (mRate != 0 && now < mNextAt)
        {
            retryAt = mNextAt;
            return std::nullopt;
        }
        // A loop, because steps with a count of 0 are passed over as well.
        while (mStep < mSteps.size() && mDoneInStep >= mSteps[mStep].count)
        {
            ++mStep;
            mDoneInStep = 0;
        }
        if (mStep >= mSteps.size())
        {
            retryAt = Clock::time_point::max();
            return std::nullopt;
        }
        const Step& step = mSteps[mStep];
        switch (step.kind)
        {
        case Kind::Hold:
            // The exchange uses the release up: one Release opens one Hold, even if it came before
            // the script got here.
            if (!mReleased.exchange(false))
            {
                retryAt = Clock::time_point::max();
                return std::nullopt;
            }
            ++mDoneInStep;
            continue;
        case Kind::Remove: ++mDoneInStep; return EmulatedReadOutcome{UsbStatus::NoDevice, 0, true};
        case Kind::Error: ++mDoneInStep; return EmulatedReadOutcome{step.status, 0, false};
        case Kind::Data:
        {
            ++mDoneInStep;
            const uint64_t number = mServed.load(std::memory_order_relaxed);
            const uint32_t length = std::min<uint32_t>(step.size, static_cast<uint32_t>(buffer.size()));
            for (uint32_t i = 0; i < std::min<uint32_t>(length, 8); ++i)
                buffer[i] = static_cast<uint8_t>(number >> (8 * i));
            if (mFill && length > 8)
            {
                // (number + offset) & 0xFF repeats every 256 bytes: copy one period at a time.
                uint8_t period[256];
                for (uint32_t i = 0; i < 256; ++i)
                    period[i] = static_cast<uint8_t>(number + i);
                // The number fills bytes 0 to 7, so the first copy is short: a length of 600 is
                // copied as 248, 256 and 88 bytes.
                for (uint32_t at = 8; at < length;)
                {
                    const uint32_t n = std::min<uint32_t>(length - at, 256 - at % 256);
                    std::memcpy(&buffer[at], &period[at % 256], n);
                    at += n;
                }
            }
            // Counting from the later of the two times means idle time earns no burst. 1000 bytes
            // at 20,000 bytes/s add 50 ms.
            if (mRate != 0)
                mNextAt = std::max(now, mNextAt) + std::chrono::nanoseconds(length * 1'000'000'000ULL / mRate);
            mServed.fetch_add(1, std::memory_order_relaxed);
            return EmulatedReadOutcome{UsbStatus::Success, length, false};
        }
        }
    }
}

}  // namespace Zelkor
