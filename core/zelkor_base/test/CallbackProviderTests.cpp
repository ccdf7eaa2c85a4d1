/*
 * Exercises a registry of callbacks and the handles that keep callbacks registered.
 * RegisterCallback returns a handle, Invoke calls the registered functions in order, and
 * releasing, overwriting or destroying the handle takes its function out. The first tests cover
 * order, arguments and exceptions, the next ones handle ownership, and the last ones threads. A
 * release waits for an invoke in progress, so a subscriber may destroy what its callback uses once
 * Unregister has returned. The price is that a callback must not call back into its own registry.
 */
#include "zelkor_base/CallbackProvider.h"

#include "zelkor_base/testing/DeathTestLog.h"
#include "zelkor_base/testing/LogCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace Zelkor::Testing {

using Graph::CallbackProvider;
using Graph::RegistrationHandle;
using Graph::Detail::CallbackProviderImplementation;

namespace {
// Registers a callback that appends `tag` to `calls`.
RegistrationHandle Recorder(const CallbackProvider<void()>& provider, std::vector<int>& calls, int tag)
{
    // The callback holds a reference to calls, so the vector must outlive the registration. The
    // tests declare the vector before the handles, which are then destroyed first.
    return provider.RegisterCallback([&calls, tag] { calls.push_back(tag); });
}
}  // namespace

TEST(CallbackRegistry, CallsInRegistrationOrderAndNeverReusesIds)
{
    CallbackProvider<void()> provider;
    std::vector<int> calls;
    auto a = Recorder(provider, calls, 0);
    auto b = Recorder(provider, calls, 1);
    auto c = Recorder(provider, calls, 2);
    provider.Invoke();
    EXPECT_EQ(calls, (std::vector<int>{0, 1, 2}));

    calls.clear();
    b.Unregister();
    provider.Invoke();
    EXPECT_EQ(calls, (std::vector<int>{0, 2}));

    // A reused id 1 would put the new callback between the first and the third.
    calls.clear();
    auto d = Recorder(provider, calls, 3);
    provider.Invoke();
    EXPECT_EQ(calls, (std::vector<int>{0, 2, 3}));
}

// The implementation accepts a std::function type as its parameter here, and a plain signature
// such as void() in later tests.
TEST(CallbackRegistry, NamedByTheFunctionObjectType)
{
    auto registry =
        std::make_shared<CallbackProviderImplementation<std::function<void(uint8_t, const std::string&)>>>();
    std::vector<std::string> seen;
    auto handle = registry->RegisterCallback(
        [&](uint8_t index, const std::string& text) { seen.push_back(std::to_string(index) + text); });
    registry->Invoke(uint8_t{4}, std::string("a"));
    // Empty braces make an empty std::function, which is refused like the nullptr in the test
    // further down.
    EXPECT_THROW((void)registry->RegisterCallback({}), std::runtime_error);
    EXPECT_EQ(seen, std::vector<std::string>{"4a"});
}

TEST(CallbackRegistry, InvokeWithoutRegistrationsDoesNothing)
{
    CallbackProvider<void(int)> provider;
    provider.Invoke(5);
    EXPECT_EQ(provider.GetImplementation()->CallbackCount(), 0u);
}

TEST(CallbackRegistry, EmptyFunctionIsRefused)
{
    CallbackProvider<void(int)> provider;
    std::vector<int> calls;
    try
    {
        (void)provider.RegisterCallback(nullptr);
        FAIL() << "no exception";
    }
    catch (const std::runtime_error& error)
    {
        EXPECT_STREQ(error.what(), "Cannot register a nullptr function");
    }
    // The refusal comes before anything is stored, so no empty entry is left for Invoke to trip
    // over.
    EXPECT_EQ(provider.GetImplementation()->CallbackCount(), 0u);
    auto handle = provider.RegisterCallback([&](int value) { calls.push_back(value); });
    provider.Invoke(7);
    EXPECT_EQ(calls, std::vector<int>{7});
}

TEST(CallbackRegistry, EachCallbackGetsItsOwnCopyOfByValueArguments)
{
    CallbackProvider<void(std::string)> provider;
    std::vector<std::string> seen;
    // Changes its own parameter; if the callbacks shared one string, the second would see
    // "event-changed".
    auto first = provider.RegisterCallback([&](std::string text) {
        text += "-changed";
        seen.push_back(text);
    });
    auto second = provider.RegisterCallback([&](std::string text) { seen.push_back(text); });
    const std::string original = "event";
    provider.Invoke(original);
    EXPECT_EQ(seen, (std::vector<std::string>{"event-changed", "event"}));

    // An rvalue argument is not moved into the first callback either.
    seen.clear();
    // 100 characters are too long for the usual small-string buffer, so a move into the first
    // callback would leave the second with an empty string.
    provider.Invoke(std::string(100, 'x'));
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1], std::string(100, 'x'));
}

TEST(CallbackRegistry, SharedPointerArgumentsAreSharedNotMoved)
{
    CallbackProvider<void(std::shared_ptr<const int>)> provider;
    std::vector<long> useCounts;
    auto first =
        provider.RegisterCallback([&](std::shared_ptr<const int> value) { useCounts.push_back(value.use_count()); });
    // Dereferences the pointer, so had the first callback taken it by move, this one would read
    // through null.
    auto second = provider.RegisterCallback([&](std::shared_ptr<const int> value) { useCounts.push_back(*value); });
    provider.Invoke(std::make_shared<const int>(42));
    ASSERT_EQ(useCounts.size(), 2u);
    EXPECT_GE(useCounts[0], 2);  // the invoker's and the callback's
    EXPECT_EQ(useCounts[1], 42);
}

TEST(CallbackRegistry, ThrowingCallbackStopsTheEventAndReleasesTheLock)
{
    CallbackProvider<void()> provider;
    std::vector<int> calls;
    auto a = Recorder(provider, calls, 0);
    // Registered between two recorders, so the result shows both sides: 0 has been called already,
    // 2 is not reached.
    auto b = provider.RegisterCallback([&] {
        calls.push_back(1);
        throw std::runtime_error("callback failed");
    });
    auto c = Recorder(provider, calls, 2);
    EXPECT_THROW(provider.Invoke(), std::runtime_error);
    EXPECT_EQ(calls, (std::vector<int>{0, 1}));

    // Usable at once: a lock left held would deadlock here.
    b.Unregister();
    auto d = Recorder(provider, calls, 3);
    calls.clear();
    provider.Invoke();
    EXPECT_EQ(calls, (std::vector<int>{0, 2, 3}));
}

// Each case starts with a holding tag 0 and b holding tag 1, changes them in act, and is then
// judged by which tags are called and which handles still report a registration.
TEST(RegistrationHandle, ReleaseRules)
{
    struct Case
    {
        const char* name;
        // Acts on two handles of registrations 0 and 1; returns which tags are still called.
        void (*act)(RegistrationHandle& a, RegistrationHandle& b);
        // Serves twice: as the order of calls and, by its size, as the number of entries left in
        // the registry. An entry that stayed behind uncalled would show up there.
        std::vector<int> expected;
        bool aRegistered, bRegistered;
    };
    const Case cases[] = {
        {"nothing", [](RegistrationHandle&, RegistrationHandle&) {}, {0, 1}, true, true},
        {"unregister twice",
         [](RegistrationHandle& a, RegistrationHandle&) {
             a.Unregister();
             // The first call emptied the handle, so the second has nothing to release and must
             // leave b's entry alone.
             a.Unregister();
         },
         {1},
         false,
         true},
        {"move construct, drop the moved-from",
         [](RegistrationHandle& a, RegistrationHandle&) {
             RegistrationHandle moved(std::move(a));
             {
                 RegistrationHandle dropped(std::move(a));
             }  // a is empty: dropping it releases nothing
             // Hands the registration back to a before moved goes out of scope; otherwise its
             // destructor would release tag 0.
             a = std::move(moved);
         },
         {0, 1},
         true,
         true},
        {"move construct, drop the moved-to",
         [](RegistrationHandle& a, RegistrationHandle&) { RegistrationHandle moved(std::move(a)); },
         {1},
         false,
         true},
        {"move assign b over a",
         [](RegistrationHandle& a, RegistrationHandle& b) { a = std::move(b); },
         {1},
         true,
         false},
        {"self move assign",
         [](RegistrationHandle& a, RegistrationHandle&) {
             auto& same = a;
             // Assignment releases what the target holds. If it did so without noticing that
             // source and target are the same handle, tag 0 would be lost.
             a = std::move(same);
         },
         {0, 1},
         true,
         true},
        {"move assign an empty handle over a",
         [](RegistrationHandle& a, RegistrationHandle&) { a = RegistrationHandle(); },
         {1},
         false,
         true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        CallbackProvider<void()> provider;
        std::vector<int> calls;
        auto a = Recorder(provider, calls, 0);
        auto b = Recorder(provider, calls, 1);
        // Temporaries made inside act are gone when it returns, so what they released is already
        // missing from the Invoke below.
        c.act(a, b);
        provider.Invoke();
        EXPECT_EQ(calls, c.expected);
        EXPECT_EQ(a.IsRegistered(), c.aRegistered);
        EXPECT_EQ(b.IsRegistered(), c.bRegistered);
        EXPECT_EQ(provider.GetImplementation()->CallbackCount(), c.expected.size());
    }
}

TEST(RegistrationHandle, MoveAssignmentKeepsTheMovedRegistrationAfterTheSourceDies)
{
    CallbackProvider<void()> provider;
    std::vector<int> calls;
    RegistrationHandle a = Recorder(provider, calls, 0);
    {
        RegistrationHandle b = Recorder(provider, calls, 1);
        // Two things happen: a's old registration, tag 0, is released, and b is left empty. When b
        // dies at the brace it must not release tag 1, which a now owns.
        a = std::move(b);
    }
    provider.Invoke();
    EXPECT_EQ(calls, std::vector<int>{1});
}

TEST(RegistrationHandle, ReleasedFunctionMayOwnAnotherHandleOfTheSameRegistry)
{
    // The subscriber lives only in the first callback and keeps its own second registration;
    // releasing the first destroys the subscriber, which releases the second.
    struct Subscriber
    {
        RegistrationHandle mOther;
    };
    CallbackProvider<void()> provider;
    auto subscriber = std::make_shared<Subscriber>();
    std::weak_ptr<Subscriber> watch = subscriber;
    subscriber->mOther = provider.RegisterCallback([] {});
    // The capture takes over the only shared owner, so the subscriber now lives exactly as long as
    // the function stored in the registry.
    RegistrationHandle first = provider.RegisterCallback([owned = std::move(subscriber)] {});
    EXPECT_EQ(provider.GetImplementation()->CallbackCount(), 2u);
    // One call removes both entries. The function has to be destroyed after the registry has let
    // go of its lock, because the subscriber's destructor releases mOther, which needs the same
    // registry again.
    first.Unregister();
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(provider.GetImplementation()->CallbackCount(), 0u);
}

TEST(RegistrationHandle, OutlivesItsRegistry)
{
    auto callbackState = std::make_shared<int>(0);
    std::weak_ptr<int> watch = callbackState;
    RegistrationHandle handle;
    {
        auto registry = std::make_shared<CallbackProviderImplementation<void()>>();
        // The capture holds the only owner of callbackState, so watch expires when the registry
        // destroys the function.
        handle = registry->RegisterCallback([state = std::move(callbackState)] { ++*state; });
    }
    // The registry destroyed the function without calling it.
    EXPECT_TRUE(watch.expired());
    // IsRegistered tells whether the handle still holds a registration, not whether the registry
    // is alive. It turns false only when the handle is released.
    EXPECT_TRUE(handle.IsRegistered());
    handle.Unregister();  // finds the registry gone: nothing happens
    EXPECT_FALSE(handle.IsRegistered());
}

TEST(CallbackRegistryDeathTest, CallbackMustNotCallBackIntoItsRegistry)
{
    // Registering from inside a running callback ends the process with a message instead of
    // hanging.
    EXPECT_DEATH(
        {
            MirrorLogToStderr();
            CallbackProvider<void()> provider;
            RegistrationHandle inner;
            auto outer = provider.RegisterCallback([&] { inner = provider.RegisterCallback([] {}); });
            provider.Invoke();
        },
        "must not register into, release from or invoke the registry");
    // Releasing its own handle is just as forbidden for a callback: a release waits for the
    // running invoke, which here could not finish before the release did.
    EXPECT_DEATH(
        {
            MirrorLogToStderr();
            CallbackProvider<void()> provider;
            RegistrationHandle self;
            self = provider.RegisterCallback([&] { self.Unregister(); });
            provider.Invoke();
        },
        "must not register into, release from or invoke the registry");
}

// A handle may outlive its registry and must be able to find out that it is gone. A registry on
// the stack has no shared ownership to ask, so registering into it is fatal.
TEST(CallbackRegistryDeathTest, RegistryMustBeSharedOwned)
{
    EXPECT_DEATH(
        {
            MirrorLogToStderr();
            CallbackProviderImplementation<void()> onStack;
            (void)onStack.RegisterCallback([] {});
        },
        "must be owned by a std::shared_ptr");
}

// --- races between invoking threads and releasing subscribers ---

TEST(CallbackRegistryRace, ReleaseWaitsForTheInvokeInProgress)
{
    CallbackProvider<void()> provider;
    // Holds the main thread back until the callback is running, so the release below is certain to
    // meet an invoke in progress.
    std::latch entered(1);
    std::atomic<bool> finished{false};
    auto handle = provider.RegisterCallback([&] {
        entered.count_down();
        // Keeps the callback busy long enough that a release which did not wait would return while
        // finished is still false.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        finished.store(true);
    });
    // Declared after the provider and the handle, so the thread is joined before either of them is
    // destroyed.
    std::jthread invoker([&] { provider.Invoke(); });
    entered.wait();
    handle.Unregister();
    // Once the release has returned, the callback is no longer running.
    EXPECT_TRUE(finished.load());
}

TEST(CallbackRegistryRace, RegistrationDuringAnInvokeIsCalledFromTheNextOne)
{
    CallbackProvider<void()> provider;
    std::mutex callsMutex;
    std::vector<char> calls;
    std::latch entered(1);
    auto slow = provider.RegisterCallback([&] {
        entered.count_down();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::lock_guard lock(callsMutex);
        calls.push_back('a');
    });
    std::jthread invoker([&] { provider.Invoke(); });
    entered.wait();
    // Registered while the first invoke is still inside the slow callback. That invoke must not
    // pick it up, whether registering waits for it or not.
    auto late = provider.RegisterCallback([&] {
        std::lock_guard lock(callsMutex);
        calls.push_back('b');
    });
    // Ends the first invoke before the second starts. The first adds 'a', the second 'a' and 'b';
    // a late callback called too early would give 'a', 'b', 'a', 'b'.
    invoker.join();
    provider.Invoke();
    EXPECT_EQ(calls, (std::vector<char>{'a', 'a', 'b'}));
}

TEST(CallbackRegistryRace, CallbackIsNeverCalledAfterReleaseReturns)
{
    // Invokers run without pause while subscribers register, release and at once destroy
    // what their callbacks use. A call after release shows up as a flagged call here, and
    // as a use after free (ASan) or a data race (TSan) on `state`.
    CallbackProvider<void(int)> provider;
    std::atomic<bool> stop{false};
    std::atomic<int> lateCalls{0};
    std::atomic<int> overlapping{0};
    std::atomic<int> inside{0};
    std::atomic<int> invokes{0};
    // Stays registered throughout and detects two invokes running callbacks at once: the second to
    // enter would find inside at 1 instead of 0.
    auto guardOverlap = provider.RegisterCallback([&](int) {
        if (inside.fetch_add(1) != 0)
            overlapping.fetch_add(1);
        inside.fetch_sub(1);
    });

    std::vector<std::jthread> invokers;
    for (int i = 0; i < 2; ++i)
        invokers.emplace_back([&] {
            // Runs until stop is set, so the subscribers below always register and release against
            // live invokes once these threads have started.
            while (!stop.load())
            {
                provider.Invoke(1);
                invokes.fetch_add(1);
            }
        });

    std::vector<std::jthread> subscribers;
    for (int i = 0; i < 2; ++i)
        subscribers.emplace_back([&] {
            for (int round = 0; round < 300; ++round)
            {
                struct State
                {
                    // A plain int on purpose for the check: only the registry's own locking orders
                    // the writes, so a call that overlaps the cleanup is a data race a sanitizer
                    // can see.
                    int sum = 0;
                    std::atomic<bool> released{false};
                };
                auto state = std::make_unique<State>();
                // Captures the raw pointer, not the owner. The callback does not keep the state
                // alive, so a call after release really would touch freed memory.
                auto handle = provider.RegisterCallback([&lateCalls, target = state.get()](int value) {
                    if (target->released.load())
                        lateCalls.fetch_add(1);
                    target->sum += value;
                });
                // Gives the invokers a chance to call the callback between its registration and
                // its release.
                std::this_thread::yield();
                handle.Unregister();
                // Set only after Unregister has returned, so a callback that reads true was called
                // too late. The next line then frees the state.
                state->released.store(true);
                state.reset();
            }
        });
    // The subscribers must finish while the invokers still run; stopping the invokers first would
    // leave the later rounds without any concurrent call.
    subscribers.clear();         // joins
    while (invokes.load() == 0)  // on a loaded machine the invokers may not have run yet
        std::this_thread::yield();
    // Must come before the clear below, which joins threads that loop until they see stop.
    stop.store(true);
    invokers.clear();
    EXPECT_EQ(lateCalls.load(), 0);
    EXPECT_EQ(overlapping.load(), 0);
    // Guards against an empty success: without a single invoke the zero counts above would prove
    // nothing.
    EXPECT_GT(invokes.load(), 0);
}

TEST(CallbackRegistryRace, HandleReleasedWhileRegistryOwnerGoesAway)
{
    // The owner drops the last shared owner on one thread while a subscriber releases its
    // handle on another: either the release removes the entry or finds the registry gone.
    for (int round = 0; round < 200; ++round)
    {
        auto registry = std::make_shared<CallbackProviderImplementation<void()>>();
        auto handle = registry->RegisterCallback([] {});
        // Uses handle by reference and is declared after it, so each round joins the thread before
        // the handle is destroyed.
        std::jthread releaser([&] { handle.Unregister(); });
        registry->Invoke();
        // Drops the last owner held by the test, possibly while the releaser is at work. If the
        // release has a hold on the registry at that moment, destruction has to wait for it to
        // finish.
        registry.reset();
    }
    // No value is compared: the test passes when 200 rounds end without a crash, a hang or a
    // sanitizer report.
    SUCCEED();
}

}  // namespace Zelkor::Testing
