#pragma once
// Test support: sets (or, with nullopt, clears) an environment variable for the guard's
// life and puts back what was there before.

#include "zelkor_base/Utilities.h"

#include <optional>
#include <string>

namespace Zelkor::Testing {

class ScopedEnvironment
{
public:
    ScopedEnvironment(std::string name, std::optional<std::string> value)
        : mName(std::move(name)), mOld(Utilities::GetEnvironmentVar(mName))
    {
        Set(value);
    }
    ~ScopedEnvironment() { Set(mOld); }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    void Set(const std::optional<std::string>& value)
    {
        if (value)
            Utilities::SetEnvironmentVar(mName, *value);
        else
            Utilities::ClearEnvironmentVar(mName);
    }
    std::string mName;
    std::optional<std::string> mOld;
};

}  // namespace Zelkor::Testing
