#pragma once
// Shared by the logic-analyzer tests: a factory with a stub oscilloscope and the real logic
// analyzers, the virtual clock, a collector of published digital messages, and the
// runs of a digital message.

#include "kez_device/KezDevice.h"
#include "kez_device/instruments/KezLogicAnalyzerInstrument.h"
#include "kez_device/testing/VirtualClockProvider.h"

#include "task_executor/TaskExecutorProvider.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

namespace Zelkor::Testing {

class StubScope : public KezInstrument
{
public:
    KezInstrumentType GetType() const override { return KezInstrumentType::Oscilloscope; }
    void SimulationStep(Tasks::TaskHandle&) override {}
    void ResetToDefault() override {}
    void HandleData(const KezDataHeader&, const SharedSpanList&) override {}
};

class LogicAnalyzerFactory : public KezInstrumentFactory
{
public:
    std::shared_ptr<KezInstrument> CreateOscilloscope(const DependencyInjector&, KezDevice*,
                                                      const KezCalibrationProfile&) override
    {
        return std::make_shared<StubScope>();
    }
    std::shared_ptr<KezInstrument> CreateLogicAnalyzer(const DependencyInjector& injector, KezDevice* device,
                                                       const SmartCableMetadata& cable) override
    {
        return CreateKezLogicAnalyzerInstrument(injector, device, cable);
    }
};

struct LogicAnalyzerInjected
{
    DependencyInjector injector;
    LogicAnalyzerInjected()
    {
        injector.Add(std::make_shared<Graph::DefaultTaskExecutorProvider>());
        injector.Add(std::make_shared<LogicAnalyzerFactory>());
        injector.Add(std::make_shared<VirtualClockProvider>());
    }
};

// Every message published, with the number of batches. The waits look at each message once:
// they run under the collector's lock, which the publishing thread needs for every batch, so
// a wait that went over all messages again per batch would slow the stream it waits for.
class MessageCollector
{
public:
    void Attach(KezLogicAnalyzerInstrument& instrument)
    {
        mHandle = instrument.RegisterDigitalMessageCallback([this](std::shared_ptr<Graph::VectorKezDigitalMessage> b) {
            std::lock_guard lock(mMutex);
            ++mBatches;
            for (const auto& m : b->mMessages)
                mMessages.push_back(m);
            mChanged.notify_all();
        });
    }
    void Detach() { mHandle.Unregister(); }
    // Waits up to `seconds` until `done` returns true for a message. Every message, those
    // already collected first, goes to `done` once and in order, so it may keep running totals.
    bool WaitFor(const std::function<bool(const KezDigitalMessage&)>& done, double seconds = 10)
    {
        std::unique_lock lock(mMutex);
        size_t next = 0;
        return mChanged.wait_for(lock, std::chrono::duration<double>(seconds), [&] {
            for (; next < mMessages.size(); ++next)
                if (done(mMessages[next]))
                    return true;
            return false;
        });
    }
    // Waits up to `seconds` until at least `count` messages were collected.
    bool WaitForCount(size_t count, double seconds = 10)
    {
        std::unique_lock lock(mMutex);
        return mChanged.wait_for(lock, std::chrono::duration<double>(seconds),
                                 [&] { return mMessages.size() >= count; });
    }
    size_t Count()
    {
        std::lock_guard lock(mMutex);
        return mMessages.size();
    }
    std::vector<KezDigitalMessage> Messages()
    {
        std::lock_guard lock(mMutex);
        return mMessages;
    }

    std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<KezDigitalMessage> mMessages;
    int mBatches = 0;
    Graph::RegistrationHandle mHandle;
};

struct DigitalRun
{
    bool level = false;
    int64_t length = 0;
    bool operator==(const DigitalRun&) const = default;
};

// The runs of a message's samples, adjacent equal levels merged.
inline void AppendRuns(const Graph::DigitalData& data, std::vector<DigitalRun>& runs)
{
    const int64_t count = data.GetSampleCount();
    if (count == 0)
        return;
    auto cursor = data.GetSampleReference(0);
    int64_t begin = 0;
    bool level = cursor.Level() == Digital::BitState::High;
    auto push = [&](bool l, int64_t n) {
        if (!runs.empty() && runs.back().level == l)
            runs.back().length += n;
        else
            runs.push_back({l, n});
    };
    while (cursor.NextEdge(Digital::SampleReference::kAny))
    {
        push(level, cursor.SampleNumber() - begin);
        begin = cursor.SampleNumber();
        level = cursor.Level() == Digital::BitState::High;
    }
    push(level, count - begin);
}

}  // namespace Zelkor::Testing
