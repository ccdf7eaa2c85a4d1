/*
 * Holds the mutex from construction to destruction.
 */
#include "zelkor_base/ExclusiveAccessTester.h"

#include <stdexcept>

namespace Zelkor::Utilities {

ExclusiveAccessTester::ExclusiveAccessTester(std::mutex& mutex) : mMutex(mutex), mOwnsLock(mutex.try_lock())
{
    // Throwing from the constructor means the destructor never runs, so the current holder's lock
    // stays.
    if (!mOwnsLock)
        throw std::runtime_error("ExclusiveAccessTester unable to lock mutex");
}

ExclusiveAccessTester::~ExclusiveAccessTester()
{
    if (mOwnsLock)
        mMutex.unlock();
}

}  // namespace Zelkor::Utilities
