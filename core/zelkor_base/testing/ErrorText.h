#pragma once
// Test support: the message of what a step throws, for tests that compare error texts.

#include <exception>
#include <string>

namespace Zelkor::Testing {

// Runs `step` and returns what() of the exception it throws, or "no exception".
template <typename F>
std::string ErrorText(F&& step)
{
    try
    {
        step();
    }
    catch (const std::exception& e)
    {
        return e.what();
    }
    return "no exception";
}

}  // namespace Zelkor::Testing
