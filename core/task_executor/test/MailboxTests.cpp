/*
 * Checks that a mailbox passes posted messages to one handler, one at a time and in post order, on
 * the workers of a TaskExecutor. Post returns a future that yields true once the handler is done
 * with the message, carries the handler's exception if the second argument asked for that, and
 * breaks if the mailbox goes with the message unhandled. Gates hold the handler or a worker at a
 * known point while a test posts or destroys. WaitForIdle is used where the drain itself must have
 * ended, not just one message.
 */
#include "task_executor/Mailbox.h"

#include "task_executor/testing/TaskTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>
#include <variant>

namespace Zelkor::Testing {

using Tasks::TaskExecutor;

TEST(Mailbox, PostsFromManyThreadsAreHandledOneAtATimeInPostOrder)
{
    // Four workers, so that handler calls could overlap if the mailbox allowed it.
    TaskExecutor executor(4, "Mail");
    std::atomic<int> inside{0}, overlaps{0};
    std::mutex mutex;
    std::vector<int> handled;
    std::vector<int> posted;  // in the order the posts took the mailbox's lock, as far as we can tell
    Mailbox<int> mailbox(executor, [&](int value) {
        // The increment returns the new value, so a second call that enters while the first is
        // still inside sees 2 and counts an overlap.
        if (++inside > 1)
            ++overlaps;
        {
            // The lock keeps the vector intact even if calls overlap, so such a failure shows up
            // in the overlap count and not as a corrupted vector.
            std::lock_guard lock(mutex);
            handled.push_back(value);
        }
        --inside;
    });
    constexpr int kThreads = 3, kPosts = 500;
    std::vector<std::thread> threads;
    std::vector<std::vector<std::future<bool>>> futures(kThreads);
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // Thread t posts the values from t * 500 to t * 500 + 499, so thread 2 posts 1007 as
            // its message 7. It appends only to futures[t], and the outer vector already has its
            // full size, so no lock is needed.
            for (int i = 0; i < kPosts; ++i)
                futures[t].push_back(mailbox.Post(t * kPosts + i, false));
        });
    for (auto& thread : threads)
        thread.join();
    // Once every future has been answered, all 1500 messages have been handled and the totals
    // below are final.
    for (auto& perThread : futures)
        for (auto& future : perThread)
            EXPECT_TRUE(future.get());
    EXPECT_EQ(overlaps, 0);
    std::lock_guard lock(mutex);
    ASSERT_EQ(handled.size(), static_cast<std::size_t>(kThreads * kPosts));
    // Each poster's messages keep their order.
    std::vector<int> last(kThreads, -1);
    for (const int value : handled)
    {
        // 1007 / 500 gives the poster, 2, and 1007 % 500 its message number, 7. Starting from -1
        // lets message 0 pass. Messages of different posters may interleave freely.
        EXPECT_GT(value % kPosts, last[value / kPosts]);
        last[value / kPosts] = value % kPosts;
    }
}

TEST(Mailbox, FutureBecomesReadyOnlyAfterItsMessage)
{
    TaskExecutor executor(2, "MailFuture");
    Gate release;
    std::atomic<int> handled{0};
    Mailbox<std::string> mailbox(executor, [&](std::string text) {
        if (text == "slow")
            release.Wait();
        ++handled;
    });
    auto slow = mailbox.Post("slow", false);
    auto next = mailbox.Post("next", false);
    // The handler is stuck in the first message, so neither future may be ready. The second needs
    // no wait of its own, because these 50 ms already gave it time to become ready wrongly.
    EXPECT_EQ(slow.wait_for(50ms), std::future_status::timeout);
    EXPECT_EQ(next.wait_for(0ms), std::future_status::timeout);
    release.Open();
    EXPECT_TRUE(slow.get());
    EXPECT_TRUE(next.get());
    EXPECT_EQ(handled, 2);
}

TEST(Mailbox, HandlerPostsAreHandledByTheSameDrainThenTheTaskRests)
{
    TaskExecutor executor(3, "MailSelf");
    std::vector<int> handled;  // only the handler touches it
    std::optional<std::future<bool>> inner;
    // The handler is created before the mailbox it posts to exists, so it goes through this
    // pointer, which is set before the first post.
    Mailbox<int>* self = nullptr;
    std::atomic<bool> onMailboxThread{true};
    std::set<std::thread::id> threads;
    Mailbox<int> mailbox(executor, [&](int value) {
        // Combining with the old value makes one wrong answer stick until the end.
        onMailboxThread = onMailboxThread && self->IsOnMailboxThread();
        threads.insert(std::this_thread::get_id());
        handled.push_back(value);
        // Each message posts its successor until 5, so the single outside post of 1 produces 1 to
        // 5. Post must therefore be callable from inside the handler.
        if (value < 5)
            self->Post(value + 1, false);
    });
    self = &mailbox;
    EXPECT_FALSE(mailbox.IsOnMailboxThread());
    // The future covers message 1 only; the four messages posted by the handler are covered by the
    // wait for idle that follows.
    mailbox.Post(1, false).get();
    executor.WaitForIdle();  // returns only when the drain task is disabled again
    EXPECT_EQ(handled, (std::vector<int>{1, 2, 3, 4, 5}));
    // With three workers, a drain that gave up its thread between messages could have continued on
    // another one. A single id shows that one run handled them all.
    EXPECT_EQ(threads.size(), 1u);
    EXPECT_TRUE(onMailboxThread);
    EXPECT_FALSE(mailbox.IsOnMailboxThread());
}

TEST(Mailbox, CapturedExceptionsTravelInTheFutureAndTheDrainGoesOn)
{
    TaskExecutor executor(1, "MailThrow");
    std::vector<std::string> handled;
    Mailbox<std::string> mailbox(executor, [&](std::string text) {
        if (text.starts_with("bad"))
            throw std::runtime_error(text);
        handled.push_back(text);
    });
    // Passing true asks for an exception from the handler to be stored in the future. The ordinary
    // message between the two failing ones shows that the drain survives the first.
    auto first = mailbox.Post("bad one", true);
    auto second = mailbox.Post("good", false);
    auto third = mailbox.Post("bad two", true);
    // Wait until the drain has let go of every promise first: the exception objects are then
    // released on this thread. (Their reference counts live in the uninstrumented C++ runtime,
    // where a thread sanitizer cannot see them order the release after our reads.)
    executor.WaitForIdle();
    try
    {
        first.get();
        ADD_FAILURE() << "no exception";
    }
    catch (const std::runtime_error& error)
    {
        EXPECT_STREQ(error.what(), "bad one");
    }
    EXPECT_TRUE(second.get());
    EXPECT_THROW(third.get(), std::runtime_error);
    EXPECT_EQ(handled, std::vector<std::string>{"good"});
}

TEST(Mailbox, DestroyedWithPostsPendingBreaksTheirPromises)
{
    TaskExecutor executor(1, "MailPending");
    Gate busy, started;
    // Occupies the only worker, so no drain can start before the mailbox below is destroyed.
    executor.AddTask(
        [&] {
            started.Open();
            busy.Wait();
        },
        nullptr, 0);
    ASSERT_TRUE(started.Wait());
    std::atomic<int> handled{0};
    std::vector<std::future<bool>> futures;
    {
        // A unique_ptr cannot be copied, so this also requires messages to be moved all the way
        // from Post to the handler.
        Mailbox<std::unique_ptr<int>> mailbox(executor, [&](std::unique_ptr<int>) { ++handled; });
        for (int i = 0; i < 3; ++i)
            futures.push_back(mailbox.Post(std::make_unique<int>(i), true));
    }
    busy.Open();
    executor.WaitForIdle();
    // The posts may have queued a drain on the executor. Now that the worker is free, it must not
    // call the handler of the destroyed mailbox.
    EXPECT_EQ(handled, 0);
    for (auto& future : futures)
    {
        try
        {
            future.get();
            ADD_FAILURE() << "handled after all";
        }
        catch (const std::future_error& error)
        {
            // A promise destroyed without a result stores this error, so a caller waiting on such
            // a future wakes up with an exception instead of blocking forever.
            EXPECT_EQ(error.code(), std::future_errc::broken_promise);
        }
    }
}

TEST(Mailbox, PostAfterItsExecutorIsGoneStaysUnhandledUntilTheMailboxGoes)
{
    auto executor = std::make_unique<TaskExecutor>(1, "MailGone");
    std::atomic<int> handled{0};
    std::future<bool> future;
    {
        Mailbox<int> mailbox(*executor, [&](int) { ++handled; });
        mailbox.Post(1, false).get();
        // The mailbox was given the executor by reference and now outlives it. Posting must still
        // be harmless, although there is nobody left to run the drain.
        executor.reset();
        future = mailbox.Post(2, false);
        // A timeout means the message is neither handled nor given up yet. Its promise breaks only
        // when the mailbox leaves this scope.
        EXPECT_EQ(future.wait_for(50ms), std::future_status::timeout);
    }
    EXPECT_EQ(handled, 1);
    EXPECT_THROW(future.get(), std::future_error);
}

// Destroying the mailbox while its drain runs on another thread waits for that drain, which
// goes on with what was queued behind the message in hand; nothing runs after it.
TEST(Mailbox, DestroyedWhileDrainingWaitsForTheHandler)
{
    TaskExecutor executor(2, "MailDestroy");
    Gate inside, finish;
    std::atomic<bool> handlerReturned{false};
    auto mailbox = std::make_unique<Mailbox<int>>(executor, [&](int value) {
        if (value == 0)
        {
            inside.Open();
            finish.Wait();
            // Widens the gap between opening the gate and setting the flag, so a destructor that
            // did not wait would let the join below return while the flag is still false.
            std::this_thread::sleep_for(20ms);
            handlerReturned = true;
        }
    });
    auto inHand = mailbox->Post(0, false);
    ASSERT_TRUE(inside.Wait());
    auto behind = mailbox->Post(1, false);
    std::thread destroyer([&] { mailbox.reset(); });
    // Gives the other thread time to get into the destructor while the handler is still held.
    std::this_thread::sleep_for(50ms);
    finish.Open();
    destroyer.join();
    EXPECT_TRUE(handlerReturned);
    EXPECT_TRUE(inHand.get());
    // Message 1 was queued before the destruction began, so the running drain still handles it and
    // its promise is kept.
    EXPECT_TRUE(behind.get());
}

// Closed, the mailbox handles nothing more, though the object still takes posts.
TEST(Mailbox, ClosedLeavesLaterPostsUnhandled)
{
    TaskExecutor executor(1, "MailClose");
    std::atomic<int> handled{0};
    auto mailbox = std::make_unique<Mailbox<int>>(executor, [&](int) { ++handled; });
    EXPECT_TRUE(mailbox->Post(0, false).get());
    mailbox->Close();
    auto after = mailbox->Post(1, false);
    EXPECT_EQ(after.wait_for(50ms), std::future_status::timeout);
    // The unhandled message sits in the closed mailbox until now; destroying the mailbox is what
    // breaks its promise.
    mailbox.reset();
    EXPECT_THROW(after.get(), std::future_error);
    EXPECT_EQ(handled, 1);
}

TEST(Mailbox, VariantMessages)
{
    struct Initialise
    {
    };
    struct Heartbeat
    {
        int count;
    };
    using Message = std::variant<Initialise, Heartbeat>;
    TaskExecutor executor(2, "MailVariant");
    // Plain integers are enough, because handler calls do not overlap and the last future is
    // waited for before they are read.
    int initialised = 0, beats = 0;
    Mailbox<Message> mailbox(executor, [&](Message message) {
        if (std::holds_alternative<Initialise>(message))
            ++initialised;
        else
            beats += std::get<Heartbeat>(message).count;
    });
    mailbox.Post(Initialise{}, false);
    mailbox.Post(Heartbeat{2}, false);
    // Messages are handled in post order, so waiting for the last one covers the first two. The
    // beats add up to 2 + 3 = 5.
    mailbox.Post(Heartbeat{3}, false).get();
    EXPECT_EQ(initialised, 1);
    EXPECT_EQ(beats, 5);
}

TEST(MailboxDeathTest, ContractViolationsEndTheProcess)
{
    // A death test compares its pattern with what the child process writes to stderr, so the log
    // has to be mirrored there for the assert text to be found.
    EXPECT_DEATH(
        {
            MirrorLogToStderr();
            TaskExecutor executor(1, "MailEmpty");
            Mailbox<int> mailbox(executor, nullptr);
        },
        "Assert: mHandleMailFn");
    // With false as second argument the exception is not stored but ends the process. The sleep
    // keeps the child alive until the worker gets there, and the empty pattern accepts whatever it
    // prints.
    EXPECT_DEATH(
        {
            TaskExecutor executor(1, "MailUncaught");
            Mailbox<int> mailbox(executor, [](int) { throw std::runtime_error("not captured"); });
            mailbox.Post(1, false);
            std::this_thread::sleep_for(kPatience);
        },
        "");
}

}  // namespace Zelkor::Testing
