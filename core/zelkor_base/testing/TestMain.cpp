// Main of every test program: logging set up once per process, then GoogleTest.
#include "zelkor_base/Logging.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    Zelkor::InitializeLogger(nullptr);
    // The logging worker is a second thread: death tests must re-execute, not fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    testing::InitGoogleMock(&argc, argv);
    const int result = RUN_ALL_TESTS();
    Zelkor::ShutdownZelkorLog();
    return result;
}
