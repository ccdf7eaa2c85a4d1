#pragma once
// Test support shared by the test programs. Fatal assertions report through the asynchronous
// log; a death test reads stderr, so the child mirrors its log records there.

#include "zelkor_base/Logging.h"

#include <cstdio>

namespace Zelkor::Graph::Testing {

inline void MirrorLogToStderr()
{
    SetLogCallback([](spdlog::memory_buf_t& line) { std::fwrite(line.data(), 1, line.size(), stderr); });
}

}  // namespace Zelkor::Graph::Testing

// EXPECT_DEATH whose child mirrors the log to stderr first.
#define ZELKOR_EXPECT_DEATH(statement, regex)                   \
    EXPECT_DEATH(                                               \
        {                                                       \
            ::Zelkor::Graph::Testing::MirrorLogToStderr();      \
            statement;                                          \
        },                                                      \
        regex)
