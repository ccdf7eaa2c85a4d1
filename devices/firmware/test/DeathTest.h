#pragma once
// Fatal assertions report through the asynchronous log, while a death test reads stderr:
// the child mirrors its log records there before running the statement.

#include "zelkor_base/Logging.h"

#include <gtest/gtest.h>

#include <cstdio>

#define FIRMWARE_EXPECT_DEATH(statement, regex)                                                                  \
    EXPECT_DEATH(                                                                                                \
        {                                                                                                        \
            ::Zelkor::SetLogCallback(                                                                            \
                [](spdlog::memory_buf_t& line) { std::fwrite(line.data(), 1, line.size(), stderr); });          \
            statement;                                                                                           \
        },                                                                                                       \
        regex)
