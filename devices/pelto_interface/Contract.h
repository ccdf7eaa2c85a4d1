#pragma once
// The legacy device layer's contract checks: a caller error is a fatal assertion whose
// condition reads "false" and whose message is the rule that was broken.

#include "zelkor_base/Assert.h"

#define PELTO_REQUIRE(condition, ...)          \
    do                                         \
    {                                          \
        if (!(condition)) [[unlikely]]         \
            ZELKOR_ASSERT(false, __VA_ARGS__); \
    } while (false)
