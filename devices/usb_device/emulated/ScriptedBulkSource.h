#pragma once
// A bulk source played from a script of steps, each for a number of reads. Every data read
// starts with its running read number (8 bytes, little-endian; fewer when shorter); with
// FillPayload the rest holds (read number + offset) & 0xFF. After the last step reads are
// held until the stream ends.
//
//     dev->SetBulkSource(0x81, std::make_shared<ScriptedBulkSource>()->Data(4096, 10)->Remove());

#include "usb_device/emulated/EmulatedBulkSource.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace Zelkor {

class ScriptedBulkSource : public EmulatedBulkSource, public std::enable_shared_from_this<ScriptedBulkSource>
{
public:
    static constexpr uint64_t kForever = UINT64_MAX;

    std::shared_ptr<ScriptedBulkSource> Data(uint32_t size, uint64_t count = 1);
    std::shared_ptr<ScriptedBulkSource> Error(UsbStatus status, uint64_t count = 1);
    // Holds the next read until Release() and EmulatedUsbDevice::Kick.
    std::shared_ptr<ScriptedBulkSource> Hold();
    // Unplugs the device with the next read, which ends with NoDevice.
    std::shared_ptr<ScriptedBulkSource> Remove();
    // At most this many bytes per second (0: no limit).
    std::shared_ptr<ScriptedBulkSource> Rate(uint64_t bytesPerSecond);
    std::shared_ptr<ScriptedBulkSource> FillPayload(bool fill = true);

    void Release();
    uint64_t ReadsServed() const { return mServed.load(); }

    std::optional<EmulatedReadOutcome> Next(std::span<uint8_t> buffer, Clock::time_point now,
                                            Clock::time_point& retryAt) override;

    // Decodes the read number a data read starts with.
    static uint64_t ReadNumber(const uint8_t* data, uint64_t size);

private:
    enum class Kind
    {
        Data,
        Error,
        Hold,
        Remove
    };
    struct Step
    {
        Kind kind;
        uint64_t count;
        uint32_t size = 0;
        UsbStatus status = UsbStatus::Success;
    };
    std::shared_ptr<ScriptedBulkSource> Add(Step step);

    std::vector<Step> mSteps;  // set up before use; read on the event thread afterwards
    std::size_t mStep = 0;
    uint64_t mDoneInStep = 0;
    uint64_t mRate = 0;
    bool mFill = false;
    Clock::time_point mNextAt{};
    std::atomic<bool> mReleased{false};
    std::atomic<uint64_t> mServed{0};
};

}  // namespace Zelkor
