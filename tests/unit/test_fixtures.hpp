#pragma once

// Small fixtures shared by the unit tests: a temporary directory, files and programs in it, and a
// descriptor count.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

#include "rodereru/core/text.hpp"

namespace rodereru::test {

// A fresh directory under the system's temporary directory, removed with everything in it.
class TempDir {
public:
    TempDir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "rodereru-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            ADD_FAILURE() << "mkdtemp failed: " << core::os_error_text(errno);
        }
        path_ = pattern;
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    TempDir(TempDir&&) = delete;
    TempDir& operator=(TempDir&&) = delete;
    ~TempDir()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Writes `content` to `path` and gives the file `perms`.
inline void write_file(const std::filesystem::path& path, std::string_view content, std::filesystem::perms perms)
{
    std::ofstream(path, std::ios::binary) << content;
    std::filesystem::permissions(path, perms);
}

// A temporary directory of programs that cannot be started, each for a reason of its own:
// "not-executable", "no-interpreter-line", "missing-interpreter" and "a-directory". A program
// named "tmp:NAME" in a test case stands for NAME in it.
class UnstartablePrograms {
public:
    UnstartablePrograms()
    {
        namespace fs = std::filesystem;
        write_file(dir_.path() / "not-executable", "#!/bin/sh\nexit 0\n",
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
        write_file(dir_.path() / "no-interpreter-line", "echo started\nexit 0\n", fs::perms::owner_all);
        write_file(
            dir_.path() / "missing-interpreter", "#!/nonexistent-rodereru-dir/sh\nexit 0\n", fs::perms::owner_all);
        fs::create_directory(dir_.path() / "a-directory");
    }

    // The path a case's program stands for: "tmp:NAME" in this directory, anything else itself.
    [[nodiscard]] std::string resolve(std::string_view program) const
    {
        if (program.starts_with("tmp:")) {
            return (dir_.path() / program.substr(4)).string();
        }
        return std::string(program);
    }

private:
    TempDir dir_;
};

// How many descriptors this process has open, to tell that a call leaves none behind.
inline std::size_t count_open_fds()
{
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        ++count;
    }
    return count;
}

} // namespace rodereru::test
