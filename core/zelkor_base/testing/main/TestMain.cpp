// Main of every test program: logging set up once per process, then GoogleTest.
#include "zelkor_base/Logging.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string_view>

int main(int argc, char** argv)
{
    // ctest reads the test names from standard output: no console log may interleave with them.
    bool listing = false;
    for (int i = 1; i < argc; ++i)
        listing = listing || std::string_view(argv[i]).starts_with("--gtest_list_tests");
    Zelkor::InitializeLogger(nullptr, !listing);
    // The logging worker is a second thread: death tests must re-execute, not fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    testing::InitGoogleMock(&argc, argv);
    const int result = RUN_ALL_TESTS();
    Zelkor::ShutdownZelkorLog();
    return result;
}
