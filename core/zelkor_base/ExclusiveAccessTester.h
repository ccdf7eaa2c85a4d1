#pragma once
// Turns concurrent entry into a section into an error. Put one at the start of a section
// that must never run on two threads at once, with a mutex dedicated to that section.

#include <mutex>

namespace Zelkor::Utilities {

class ExclusiveAccessTester
{
public:
    // Takes the mutex without waiting; throws std::runtime_error("ExclusiveAccessTester unable
    // to lock mutex") when it is already held, leaving it as it was.
    explicit ExclusiveAccessTester(std::mutex& mutex);
    ~ExclusiveAccessTester();
    ExclusiveAccessTester(const ExclusiveAccessTester&) = delete;
    ExclusiveAccessTester& operator=(const ExclusiveAccessTester&) = delete;

private:
    std::mutex& mMutex;
    bool mOwnsLock = false;
};

}  // namespace Zelkor::Utilities
