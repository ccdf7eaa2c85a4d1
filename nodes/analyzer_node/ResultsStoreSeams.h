#pragma once
// Test seams of the results store (AnalyzerResultsData), for the library's own tests; they
// stand in Zelkor::Testing with the rest of the test support. This header lies beside the
// sources, not under include/: it is not installed, and what it declares has hidden
// visibility, so a host or plug-in can neither see nor call it. The tests that use it link the
// library's objects rather than the shared library (test/internal/).

#include <functional>

namespace Zelkor::Testing {

// While one lives, every results store of the process calls its hook on the accounting thread
// just before it takes its results mutex to count memory (in an add while a memory callback is
// set, and in a re-sync), so that a test can run another operation exactly there. Make it
// before other threads use a store and let it go after they stop; one at a time.
class __attribute__((visibility("hidden"))) ScopedMemoryAccountingHook
{
public:
    explicit ScopedMemoryAccountingHook(std::function<void()> hook);
    ~ScopedMemoryAccountingHook();
    ScopedMemoryAccountingHook(const ScopedMemoryAccountingHook&) = delete;
    ScopedMemoryAccountingHook& operator=(const ScopedMemoryAccountingHook&) = delete;

private:
    std::function<void()> mHook;
};

}  // namespace Zelkor::Testing
