#pragma once
// Where std::source_location::current(), given as a default argument, says it was called:
// g++ names the caller's place; clang before 16 (the sanitizer builds' clang 15) names the
// default argument's own place, in the header that declares it.
//
//     EXPECT_THAT(line, HasSubstr(CallSite("TimingTests.cpp:", "Timing.h:")));

namespace Zelkor::Testing {

constexpr const char* CallSite(const char* caller, [[maybe_unused]] const char* declaration)
{
#if defined(__clang__) && __clang_major__ < 16
    return declaration;
#else
    return caller;
#endif
}

}  // namespace Zelkor::Testing
