#pragma once
// Test support for death tests. Fatal assertions report through the asynchronous log; a
// death test reads stderr, so the child mirrors its log records there first.
//
//     ZELKOR_EXPECT_DEATH(collection.GetReader(), "Left trim should never be");

#include "zelkor_base/Logging.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace Zelkor::Testing {

// Every later log record is written to stderr as well (replaces the log callback).
inline void MirrorLogToStderr()
{
    SetLogCallback([](spdlog::memory_buf_t& line) { std::fwrite(line.data(), 1, line.size(), stderr); });
}

}  // namespace Zelkor::Testing

// EXPECT_DEATH whose child mirrors the log to stderr first.
#define ZELKOR_EXPECT_DEATH(statement, regex)       \
    EXPECT_DEATH(                                   \
        {                                           \
            ::Zelkor::Testing::MirrorLogToStderr(); \
            statement;                              \
        },                                          \
        regex)
