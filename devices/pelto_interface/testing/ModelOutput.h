#pragma once
// What a legacy model hands out, for the models' tests: Received collects every buffer and
// error its data and error callbacks receive (on the stream's threads) and waits for a number
// of them; ExpectStopsPromptly fails the test when Stop hangs instead of hanging the test.
//
//     Received received(model);               // registered for the object's life
//     model.StartSampling(settings);
//     ASSERT_TRUE(received.WaitForBuffers(3));
//     ExpectStopsPromptly(model);

#include "pelto_interface/LogicAnalyzerDevice.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <mutex>
#include <vector>

namespace Zelkor::Testing {

struct Received
{
    explicit Received(LogicAnalyzerDevice& model)
    {
        data = model.RegisterDataCallback([this](DeviceId, UsbDevice::Buffer b) {
            std::lock_guard lock(mutex);
            buffers.emplace_back(b.data.get(), b.data.get() + b.size);
            changed.notify_all();
        });
        errors = model.RegisterErrorCallback([this](DeviceId, const PeltoError& e) {
            std::lock_guard lock(mutex);
            codes.push_back(e.code);
            changed.notify_all();
        });
    }
    // False when fewer came within 60 s (generous: a passing test does not wait it out).
    bool WaitForBuffers(std::size_t n)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(60), [&] { return buffers.size() >= n; });
    }
    bool WaitForErrors(std::size_t n)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(60), [&] { return codes.size() >= n; });
    }

    // Guarded by mutex.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::vector<uint8_t>> buffers;
    std::vector<PeltoErrorCode> codes;
    Graph::RegistrationHandle data;
    Graph::RegistrationHandle errors;
};

// Stop must come back within 60 s; a hang shows as a failure instead of a stuck test.
inline void ExpectStopsPromptly(LogicAnalyzerDevice& model)
{
    auto stopped = std::async(std::launch::async, [&] { model.Stop(); });
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(60)), std::future_status::ready);
}

}  // namespace Zelkor::Testing
