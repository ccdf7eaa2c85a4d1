/*
 * Lets a test run oscilloscope configuration code without hardware and then check what it did. One
 * object is both the device access and the hardware it hands out: WithHardware passes itself to
 * the callback, register traffic from the KezFpga ends in Transfer, and VGA, DAC and relay calls
 * end in Record, so a single trace keeps the order across both. One lock admits one hardware
 * callback at a time; a second guards the trace, registers and call count.
 */
#pragma once
// A recording stand-in for the oscilloscope's device: a real KezFpga over a register file
// whose writes are traced, and VGA, DAC and relay calls traced beside them. Thread-safe: the
// configuration task writes while the test reads.

#include "kez_device/instruments/OscilloscopeDeviceAccess.h"

#include "base_device/DeviceErrors.h"

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace Zelkor::Testing {

class FakeScopeDevice final : public OscilloscopeDeviceAccess, public OscilloscopeHardware
{
public:
    explicit FakeScopeDevice(
        KezDeviceConstants constants = GetKezDeviceConstants(KezPodPartNumber::KezPod_4ch_200Mhz_12b_1000Ms))
        : mConstants(constants), mRegisters(KezFpga::kRegisterCount, 0)
    {
    }

    std::optional<KezDeviceConstants> GetDeviceConstants() const override { return mConstants; }
    Graph::GraphTime GetOriginTime() const override { return mOrigin; }
    KezDeviceSignalOffsets GetSignalOffsets() const override { return {}; }
    bool IsSimulated() const override { return mSimulated; }
    // The error check comes first, so a refused call runs nothing and is not counted. A callback
    // that throws is counted: Completed runs before the rethrow, so a test waiting on a failing
    // configuration wakes too. The mutex is not recursive, so a callback must not call
    // WithHardware again.
    void WithHardware(const std::function<void(OscilloscopeHardware&)>& function) override
    {
        if (mInErrorState)
            throw DeviceError("Cannot use interface, KezDevice is in error state.");
        std::lock_guard hardware(mHardwareMutex);
        try
        {
            function(*this);
        }
        catch (...)
        {
            Completed();
            throw;
        }
        Completed();
    }

    KezFpga& Fpga() override { return mFpga; }
    void SetVga(uint8_t channel, const VgaConfig& config) override
    {
        // Throws before Record, so a refused VGA setting leaves no trace entry.
        if (mFailVga)
            throw DeviceError("VGA did not answer");
        Record(fmt::format("VGA {} ladder={} preamp={}", channel, config.mLadderAttenuation,
                           static_cast<int>(config.mPreampMode)));
    }
    void SetDacVoltage(uint8_t channel, double volts) override { Record(fmt::format("DAC {} {:.6f}", channel, volts)); }
    void ConfigureAfe(const std::array<AfeChannelConfiguration, 4>&, bool) override { Record("AFE"); }
    std::string AdcJesdStatusText() override { return "link up"; }

    std::vector<std::string> Trace() const
    {
        std::lock_guard lock(mMutex);
        return mTrace;
    }
    void ClearTrace()
    {
        std::lock_guard lock(mMutex);
        mTrace.clear();
    }
    std::vector<uint32_t> Registers() const
    {
        std::lock_guard lock(mMutex);
        return mRegisters;
    }
    // Waits until WithHardware has finished `count` calls in all.
    bool WaitForCalls(uint64_t count)
    {
        std::unique_lock lock(mMutex);
        // The total runs from construction, so a call finished before the wait still satisfies it;
        // false means 10 seconds passed first.
        return mDone.wait_for(lock, std::chrono::seconds(10), [&] { return mCalls >= count; });
    }
    uint64_t Calls() const
    {
        std::lock_guard lock(mMutex);
        return mCalls;
    }

    KezDeviceConstants mConstants;
    Graph::GraphTime mOrigin{1'700'000'000'000, 0.0};
    bool mSimulated = false;
    bool mInErrorState = false;
    std::atomic<bool> mFailVga{false};

private:
    void Record(std::string entry)
    {
        std::lock_guard lock(mMutex);
        mTrace.push_back(std::move(entry));
    }
    void Completed()
    {
        std::lock_guard lock(mMutex);
        ++mCalls;
        mDone.notify_all();
    }
    // The address comes high byte first, the data low byte first. Six bytes are a write: 01 04 78
    // 56 34 12 stores 0x12345678 at address 0x104, register 65, and traces "W 104". Other lengths
    // read and are not traced. An address past the register file throws from at().
    void Transfer(std::span<const uint8_t> write, std::span<uint8_t> read)
    {
        const uint16_t address = static_cast<uint16_t>(write[0] << 8 | write[1]);
        std::lock_guard lock(mMutex);
        if (write.size() == 6)
        {
            const uint32_t value = write[2] | write[3] << 8 | write[4] << 16 | static_cast<uint32_t>(write[5]) << 24;
            mRegisters.at(address / 4) = value;
            mTrace.push_back(fmt::format("W {:03X}", address));
        }
        else
        {
            const uint32_t value = mRegisters.at(address / 4);
            for (size_t i = 0; i < read.size() && i < 4; ++i)
                read[i] = static_cast<uint8_t>(value >> (8 * i));
        }
    }

    mutable std::mutex mMutex;
    std::mutex mHardwareMutex;
    std::condition_variable mDone;
    std::vector<std::string> mTrace;
    std::vector<uint32_t> mRegisters;
    uint64_t mCalls = 0;
    // Declared last so that the lock, trace and registers its callback uses are built before it
    // and destroyed after it.
    KezFpga mFpga{[this](std::span<const uint8_t> write, std::span<uint8_t> read) { Transfer(write, read); }};
};

}  // namespace Zelkor::Testing
