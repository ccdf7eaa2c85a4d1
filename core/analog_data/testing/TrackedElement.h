#pragma once
// An element that records how often each value was destroyed, so tests can prove that
// every stored element is destroyed exactly once.

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace Zelkor::Testing {

class DestructionLog
{
public:
    explicit DestructionLog(size_t capacity) : mCounts(capacity) {}
    void Record(uint64_t id) { mCounts.at(id).fetch_add(1, std::memory_order_relaxed); }
    int Count(uint64_t id) const { return mCounts.at(id).load(std::memory_order_relaxed); }
    // Ids in [begin, end) destroyed exactly `times` times each.
    bool AllEqual(uint64_t begin, uint64_t end, int times) const
    {
        for (uint64_t i = begin; i < end; ++i)
            if (Count(i) != times)
                return false;
        return true;
    }

private:
    std::vector<std::atomic<int>> mCounts;
};

struct TrackedElement
{
    TrackedElement(uint64_t id, DestructionLog* log) : mId(id), mLog(log) {}
    TrackedElement(const TrackedElement& o) : mId(o.mId), mLog(o.mLog), mLive(o.mLive) {}
    TrackedElement(TrackedElement&& o) noexcept : mId(o.mId), mLog(o.mLog), mLive(o.mLive) { o.mLive = false; }
    ~TrackedElement()
    {
        if (mLive && mLog)
            mLog->Record(mId);
    }
    uint64_t mId;
    DestructionLog* mLog;
    bool mLive = true;
};

}  // namespace Zelkor::Testing
