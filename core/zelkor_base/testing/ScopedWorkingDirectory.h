#pragma once
// Test support: makes a folder the process's working directory for the guard's life, so that
// relative paths are taken from it as the program takes them from where it was started, and
// puts back the one before.

#include <filesystem>

namespace Zelkor::Testing {

class ScopedWorkingDirectory
{
public:
    explicit ScopedWorkingDirectory(const std::filesystem::path& folder) { std::filesystem::current_path(folder); }
    ~ScopedWorkingDirectory() { std::filesystem::current_path(mBefore); }
    ScopedWorkingDirectory(const ScopedWorkingDirectory&) = delete;
    ScopedWorkingDirectory& operator=(const ScopedWorkingDirectory&) = delete;

private:
    std::filesystem::path mBefore = std::filesystem::current_path();
};

}  // namespace Zelkor::Testing
