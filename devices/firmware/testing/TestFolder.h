/*
 * The constructor lets mkdtemp create a uniquely named folder, Write puts files into it, and the
 * destructor deletes the whole tree.
 */
#pragma once
// A fresh temporary folder for one test, removed with everything in it afterwards; and a
// scoped environment variable.

#include "zelkor_base/Utilities.h"
#include "zelkor_base/testing/ScopedEnvironment.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace Zelkor::Testing {

class TestFolder
{
public:
    TestFolder()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "zelkor-firmware-XXXXXX").string();
        // mkdtemp replaces the X characters in place, so it needs a writable string and the path
        // is taken from it afterwards.
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        mPath = pattern;
    }
    ~TestFolder()
    {
        // The overload with an error code keeps a failed removal from throwing out of the
        // destructor.
        std::error_code ignored;
        std::filesystem::remove_all(mPath, ignored);
    }
    // A copy would delete the folder while the other object still uses it.
    TestFolder(const TestFolder&) = delete;
    TestFolder& operator=(const TestFolder&) = delete;

    const std::filesystem::path& Path() const { return mPath; }

    std::filesystem::path Write(const std::string& name, const std::vector<uint8_t>& bytes) const
    {
        const auto path = mPath / name;
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return path;
    }

private:
    std::filesystem::path mPath;
};

using ::Zelkor::Testing::ScopedEnvironment;

}  // namespace Zelkor::Testing
