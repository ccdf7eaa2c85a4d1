/*
 * Checks the environment, process, error-text, thread and exclusive-access helpers of Utilities,
 * partly against what Linux itself reports through calls such as getpid, gettid and
 * sched_getaffinity. The tests share no fixture, yet several change state of the whole process,
 * such as environment variables and processor affinity. Work that needs a second thread runs on a
 * short-lived one, joined before its results are read, so those results need no lock.
 */
#include "zelkor_base/Utilities.h"

#include "zelkor_base/Checksum.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace Zelkor::Testing {

TEST(Environment, EmptyValueCountsAsSetAndClearUnsets)
{
    constexpr std::string_view name = "ZELKOR_TEST_UTILITIES_VARIABLE";
    // Drops a value inherited from the shell, which would fail the first check.
    Utilities::ClearEnvironmentVar(name);
    EXPECT_EQ(Utilities::GetEnvironmentVar(name), std::nullopt);
    Utilities::SetEnvironmentVar(name, "");
    EXPECT_EQ(Utilities::GetEnvironmentVar(name), std::optional<std::string>(""));
    Utilities::SetEnvironmentVar(name, "first");
    Utilities::SetEnvironmentVar(name, "second");
    EXPECT_EQ(Utilities::GetEnvironmentVar(name), std::optional<std::string>("second"));
    Utilities::ClearEnvironmentVar(name);
    EXPECT_EQ(Utilities::GetEnvironmentVar(name), std::nullopt);
    EXPECT_EQ(Utilities::GetEnvironmentPathSeparator(), ':');
}

TEST(Environment, DesktopFollowsHome)
{
    // Kept so that HOME can be put back for later tests; if it was not set, it stays cleared.
    const auto home = Utilities::GetEnvironmentVar("HOME");
    Utilities::SetEnvironmentVar("HOME", "/home/someone");
    EXPECT_EQ(Utilities::GetDesktopDirectory(), std::filesystem::path("/home/someone/Desktop"));
    Utilities::ClearEnvironmentVar("HOME");
    EXPECT_THROW(Utilities::GetDesktopDirectory(), std::runtime_error);
    if (home)
        Utilities::SetEnvironmentVar("HOME", *home);
}

TEST(Process, RunningPathIsThisTestProgram)
{
    const std::filesystem::path path = Utilities::GetRunningProcessPath();
    EXPECT_TRUE(path.is_absolute());
    // Tied to the name of the built executable: renaming the test program means changing this text
    // too.
    EXPECT_EQ(path.filename(), "zelkor_base_tests");
    EXPECT_EQ(Utilities::GetThisProcessId(), static_cast<std::uint32_t>(getpid()));
}

TEST(Process, PluginNamesUseTheLinuxForm)
{
    EXPECT_EQ(Utilities::GetPluginLibraryName("SerialAnalyzer"), "libSerialAnalyzer.so");
    struct Case
    {
        std::string_view extension;
        bool shared;
    };
    // The match is exact: the dot is required and upper case is refused.
    const Case cases[] = {{".so", true},   {".SO", false},    {"so", false},
                          {".dll", false}, {".dylib", false}, {"", false}};
    for (const auto& c : cases)
        EXPECT_EQ(Utilities::IsSharedLibraryExtension(c.extension), c.shared) << c.extension;
}

TEST(ErrorString, PrefixesTheSystemText)
{
    EXPECT_EQ(Utilities::GetErrorString(ENOENT), "Error(2) No such file or directory");
    EXPECT_EQ(Utilities::GetErrorString(EACCES), "Error(13) Permission denied");
    // Set directly before the call, since a library call in between could change errno.
    errno = ENOENT;
    EXPECT_EQ(Utilities::GetLastErrorString(), "Error(2) No such file or directory");
    // Codes the system has no text for still carry the prefix.
    EXPECT_THAT(Utilities::GetErrorString(987654), ::testing::StartsWith("Error(987654) "));
}

namespace {
// Works out the expected id separately: the caller's kernel thread id as four bytes, lowest first,
// then hashed. An id of 4660 (0x1234) gives 0x34, 0x12, 0, 0. It must run on the thread whose id
// is being checked.
std::uint64_t ExpectedThreadHash()
{
    const auto id = static_cast<std::uint32_t>(gettid());
    const std::array<std::uint8_t, 4> bytes{static_cast<std::uint8_t>(id), static_cast<std::uint8_t>(id >> 8),
                                            static_cast<std::uint8_t>(id >> 16), static_cast<std::uint8_t>(id >> 24)};
    return Fnv1a64(bytes);
}

std::string CurrentThreadName()
{
    // Larger than the 16 bytes Linux keeps for a name with its terminator, so any cut seen comes
    // from the setter and not from this buffer.
    std::array<char, 64> name{};
    pthread_getname_np(pthread_self(), name.data(), name.size());
    return name.data();
}
}  // namespace

TEST(Threads, IdIsTheHashOfTheKernelThreadIdAndDiffersBetweenThreads)
{
    const std::uint64_t mine = Utilities::GetThisThreadId();
    EXPECT_EQ(mine, ExpectedThreadHash());
    EXPECT_EQ(mine, Utilities::GetThisThreadId());
    // The two start out different, so the comparison fails if the thread never assigns them.
    std::uint64_t other = 0;
    std::uint64_t otherExpected = 1;
    std::thread([&] {
        other = Utilities::GetThisThreadId();
        otherExpected = ExpectedThreadHash();
    }).join();
    EXPECT_EQ(other, otherExpected);
    EXPECT_NE(other, mine);
}

TEST(Threads, NamesAreCutToFifteenBytes)
{
    struct Case
    {
        std::string_view name, kept;
    };
    // The second name has 23 bytes and loses 8; the third has 16, just one too many. A new thread
    // inherits its creator's name, so the empty case shows that an empty name really replaces it.
    const Case cases[] = {
        {"Exporter", "Exporter"},
        {"MemoryDeleterTaskWorker", "MemoryDeleterTa"},
        {"ProcessDataThrea", "ProcessDataThre"},
        {"", ""},
    };
    for (const auto& c : cases)
    {
        std::string seen;
        // A new thread for each case leaves the name of the test's own thread alone.
        std::thread([&] {
            Utilities::SetThreadName(c.name);
            seen = CurrentThreadName();
        }).join();
        EXPECT_EQ(seen, c.kept);
    }
}

TEST(Threads, AffinityKeepsTheLowestProcessorsOfEveryThread)
{
    cpu_set_t before;
    ASSERT_EQ(sched_getaffinity(0, sizeof(before), &before), 0);
    // Searched for rather than taken as 0, because the process may not be allowed to run on
    // processor 0.
    int lowest = 0;
    while (lowest < CPU_SETSIZE && !CPU_ISSET(lowest, &before))
        ++lowest;

    // A thread that exists before the call is restricted as well.
    std::mutex mutex;
    std::condition_variable changed;
    bool applied = false;
    int otherCount = 0;
    // Must start before the affinity call: a thread created later would inherit the reduced set
    // and prove nothing. It reads its own set, which is what pid 0 means, only once `applied` is
    // true.
    std::thread other([&] {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return applied; });
        cpu_set_t set;
        sched_getaffinity(0, sizeof(set), &set);
        otherCount = CPU_COUNT(&set);
    });

    ::testing::internal::CaptureStdout();
    Utilities::SetProcessAffinity(1);
    const std::string printed = ::testing::internal::GetCapturedStdout();
    {
        std::lock_guard lock(mutex);
        // Changed under the mutex, so the waiter cannot miss it between testing the condition and
        // going to sleep.
        applied = true;
    }
    changed.notify_all();
    other.join();

    cpu_set_t after;
    ASSERT_EQ(sched_getaffinity(0, sizeof(after), &after), 0);
    EXPECT_EQ(CPU_COUNT(&after), 1);
    EXPECT_TRUE(CPU_ISSET(lowest, &after));
    EXPECT_EQ(otherCount, 1);
    // The logging worker may still write its start-up line to the same output.
    EXPECT_THAT(printed,
                ::testing::ContainsRegex("Setting process affinity: current\\([0-9a-f]+\\) new\\([0-9a-f]+\\)\n"));
    // The lowest allowed processor may be numbered above 63 on a shared machine.
    const std::string lowestMask =
        std::to_string(1 << (lowest % 4)) + std::string(static_cast<std::size_t>(lowest / 4), '0');
    // The hexadecimal mask is built as text, so it is not limited to 64 bits: for processor 6, 1
    // << 2 gives "4" and 6 / 4 adds one zero, making "40". The brackets on both sides force the
    // whole mask to match.
    EXPECT_THAT(printed, ::testing::HasSubstr("new(" + lowestMask + ")"));

    // An empty mask is refused by the system and changes nothing.
    ::testing::internal::CaptureStdout();
    Utilities::SetProcessAffinity(0);
    EXPECT_THAT(::testing::internal::GetCapturedStdout(), ::testing::HasSubstr(" new(0)"));
    cpu_set_t unchanged;
    ASSERT_EQ(sched_getaffinity(0, sizeof(unchanged), &unchanged), 0);
    EXPECT_TRUE(CPU_EQUAL(&unchanged, &after));
}

TEST(ExclusiveAccessTester, SecondEntryThrowsUntilTheFirstLeaves)
{
    std::mutex section;
    {
        // The inner scope ends this object's life before the final checks, which need the mutex
        // free.
        Utilities::ExclusiveAccessTester first(section);
        try
        {
            // The constructor throws, so `second` never exists and no destructor runs for it that
            // could release the lock held by `first`.
            Utilities::ExclusiveAccessTester second(section);
            ADD_FAILURE() << "second entry accepted";
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_STREQ(e.what(), "ExclusiveAccessTester unable to lock mutex");
        }
        // The failed attempt left the lock with the first.
        bool heldElsewhere = false;
        // Probed from another thread because try_lock is undefined for the thread that already
        // owns a std::mutex. If the probe does get the lock, it has to release it itself.
        std::thread([&] {
            heldElsewhere = !section.try_lock();
            if (!heldElsewhere)
                section.unlock();
        }).join();
        EXPECT_TRUE(heldElsewhere);
    }
    // `again` is destroyed at the end of this statement, so the try_lock below also shows that
    // leaving releases the mutex.
    EXPECT_NO_THROW(Utilities::ExclusiveAccessTester again(section));
    EXPECT_TRUE(section.try_lock());
    section.unlock();
}

}  // namespace Zelkor::Testing
