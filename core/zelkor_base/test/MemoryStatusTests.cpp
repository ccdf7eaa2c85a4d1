/*
 * Tests how memory figures are read, derived and shown. Fixed text in the layout of /proc/meminfo
 * goes through the key lookup and then through the parser that fills SystemMemoryUsage, so the
 * results can be checked exactly. The formatter is given a hand-filled structure, and the last
 * test asks the running machine, where only relations between the figures can be checked.
 */
#include "zelkor_base/MemoryStatus.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace Zelkor::Testing {

using Utilities::SystemMemoryUsage;

// MemFree and MemAvailable differ on purpose of the checks below: a load computed from MemFree
// would not come to 75.
constexpr std::string_view kMeminfo = "MemTotal:       16384000 kB\n"
                                      "MemFree:         1024000 kB\n"
                                      "MemAvailable:    4096000 kB\n"
                                      "Buffers:          123456 kB\n"
                                      "SwapTotal:       2048000 kB\n"
                                      "SwapFree:        1024000 kB\n"
                                      "HugePages_Total:       0\n";

TEST(MemoryStatus, ProcSizesAreReadByWholeKey)
{
    struct Case
    {
        std::string_view key;
        std::optional<std::uint64_t> bytes;
    };
    const Case cases[] = {
        {"MemTotal", 16384000ull * 1024}, {"MemFree", 1024000ull * 1024},
        {"HugePages_Total", 0},           {"Mem", std::nullopt},  // a prefix of a key is not the key
        {"Missing", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Utilities::ParseProcSize(kMeminfo, c.key), c.bytes) << c.key;
    // A unit other than kB and a value that is not a number both give no result, but a last line
    // without a newline is read: 3 kB is 3 * 1024 = 3072 bytes.
    EXPECT_EQ(Utilities::ParseProcSize("Odd: 12 MB\n", "Odd"), std::nullopt);
    EXPECT_EQ(Utilities::ParseProcSize("Bad: x kB\n", "Bad"), std::nullopt);
    EXPECT_EQ(Utilities::ParseProcSize("Last: 3 kB", "Last"), 3072u);
}

TEST(MemoryStatus, MeminfoGivesLoadPhysicalAndCommitFigures)
{
    const SystemMemoryUsage usage = Utilities::ParseMemoryInfo(kMeminfo);
    // A quarter of the memory is available, 4096000 of 16384000 kB, so the load is 75 percent.
    EXPECT_EQ(usage.mMemoryLoad, 75u);
    EXPECT_EQ(usage.mTotalPhysical, 16384000ull * 1024);
    EXPECT_EQ(usage.mAvailablePhysical, 4096000ull * 1024);
    // The page file figures are physical memory plus swap, for the total and for the available
    // part alike.
    EXPECT_EQ(usage.mTotalPageFile, (16384000ull + 2048000) * 1024);
    EXPECT_EQ(usage.mAvailablePageFile, (4096000ull + 1024000) * 1024);
    EXPECT_EQ(usage.mTotalVirtual, 0u);

    // Older kernels have no MemAvailable: fall back to MemFree.
    const SystemMemoryUsage old = Utilities::ParseMemoryInfo("MemTotal: 1000 kB\nMemFree: 250 kB\n");
    EXPECT_EQ(old.mAvailablePhysical, 250u * 1024);
    EXPECT_EQ(old.mMemoryLoad, 75u);

    // Unreadable text: every figure zero.
    EXPECT_EQ(Utilities::ParseMemoryInfo(""), SystemMemoryUsage{});
    // A total of zero cannot serve as divisor for the load, so the result is the same as for empty
    // text.
    EXPECT_EQ(Utilities::ParseMemoryInfo("MemTotal: 0 kB\n"), SystemMemoryUsage{});
}

TEST(MemoryStatus, TextShowsWholeMebibytesAndEndsWithASpace)
{
    SystemMemoryUsage usage;
    usage.mMemoryLoad = 42;
    // One byte short of 4 MB prints as 3, since sizes are rounded down; 1048575 bytes alone print
    // as 0.
    usage.mAvailablePhysical = 3 * 1048576ull + 1048575;
    usage.mTotalPhysical = 8 * 1048576ull;
    usage.mAvailablePageFile = 1048575;
    usage.mTotalPageFile = 10 * 1048576ull;
    usage.mAvailableVirtual = 1ull << 40;
    usage.mTotalVirtual = 1ull << 47;
    EXPECT_EQ(Utilities::FormatSystemMemoryUsage(usage),
              "Load(42) PhysAvail(3 MB) PhysTotal(8 MB) PageAvail(0 MB) PageTotal(10 MB) VirtAvail(1048576 MB) "
              "VirtTotal(134217728 MB) ");
    EXPECT_EQ(
        Utilities::FormatSystemMemoryUsage({}),
        "Load(0) PhysAvail(0 MB) PhysTotal(0 MB) PageAvail(0 MB) PageTotal(0 MB) VirtAvail(0 MB) VirtTotal(0 MB) ");
}

TEST(MemoryStatus, ThisMachineReportsConsistentFigures)
{
    const SystemMemoryUsage usage = Utilities::GetSystemMemoryUsage();
    // Stops here on failure, because figures that are all zero would satisfy the upper bounds
    // below.
    ASSERT_GT(usage.mTotalPhysical, 0u);
    EXPECT_LE(usage.mAvailablePhysical, usage.mTotalPhysical);
    EXPECT_LE(usage.mMemoryLoad, 100u);
    EXPECT_GE(usage.mTotalPageFile, usage.mTotalPhysical);
    EXPECT_GT(usage.mTotalVirtual, 0u);
    EXPECT_LE(usage.mAvailableVirtual, usage.mTotalVirtual);
    EXPECT_THAT(Utilities::GetSystemMemoryUsageString(), ::testing::EndsWith(" MB) "));
}

}  // namespace Zelkor::Testing
