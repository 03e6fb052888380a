/*
 * Checks how the opt-out marker of a home directory is located and recognised. The path functions
 * are compared as plain text, while is_opted_out runs against directories, links and special files
 * built in a temporary directory. Each fixture row builds its own tree and returns the home text
 * to test, and one shared test body asks the question and compares the count of open descriptors
 * before and after. Two further tests change the file system between calls and take away access to
 * the home directory.
 */
#include "rodereru/core/notifications.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "rodereru/core/text.hpp"
#include "test_fixtures.hpp"

namespace core = rodereru::core;
namespace fs = std::filesystem;

namespace {

using rodereru::test::count_open_fds;
using rodereru::test::TempDir;

// Creates the file, or empties an existing one, and writes the content. The temporary stream is
// closed at the end of the statement, so the file is complete on return. The parent directory must
// exist: a failed open is not reported here.
void touch(const fs::path& path, std::string_view content = "")
{
    std::ofstream(path, std::ios::binary) << content;
}

// ---------------------------------------------------------------------------------------------
// Paths

struct PathCase {
    // Becomes the last part of the test's name, so it must be made of letters and digits.
    std::string name;
    std::string home;
    std::string dir;
    std::string marker;
};

class MarkerPaths : public ::testing::TestWithParam<PathCase> {};

// The home text is kept as it is and "/.rodereru" is appended. "/home/alice/" therefore gives a
// double slash, "." and ".." stay in place, and an empty home gives a path directly under the root
// directory.
TEST_P(MarkerPaths, AreJoinedWithoutNormalisation)
{
    EXPECT_EQ(core::marker_dir(GetParam().home), GetParam().dir);
    EXPECT_EQ(core::marker_path(GetParam().home), GetParam().marker);
}

INSTANTIATE_TEST_SUITE_P(Homes, MarkerPaths,
    ::testing::Values(
        PathCase {"Plain", "/home/alice", "/home/alice/.rodereru", "/home/alice/.rodereru/rodereru_notifications_off"},
        PathCase {"TrailingSlash", "/home/alice/", "/home/alice//.rodereru",
            "/home/alice//.rodereru/rodereru_notifications_off"},
        PathCase {"DotComponents", "/home/./a/../b", "/home/./a/../b/.rodereru",
            "/home/./a/../b/.rodereru/rodereru_notifications_off"},
        PathCase {"Empty", "", "/.rodereru", "/.rodereru/rodereru_notifications_off"},
        PathCase {"Relative", "relative", "relative/.rodereru", "relative/.rodereru/rodereru_notifications_off"}),
    [](const ::testing::TestParamInfo<PathCase>& case_info) { return case_info.param.name; });

// ---------------------------------------------------------------------------------------------
// The marker test against real file-system fixtures

struct MarkerCase {
    std::string name;
    // Builds the fixture under the temporary directory and gives the home directory text to test.
    std::function<std::string(const fs::path& root)> arrange;
    // The answer expected from is_opted_out for the home text that arrange returned.
    bool opted_out;
};

// A home directory "home" under root whose marker directory exists.
fs::path home_with_marker_dir(const fs::path& root)
{
    // Creates the missing parents too, so a fixture can start from an empty root.
    fs::create_directories(root / "home" / ".rodereru");
    return root / "home";
}

// The rows differ in one property at a time, so a failing name points at the rule that broke. A
// link is accepted on the way to the home directory, but not as the marker directory or as the
// marker itself.
const MarkerCase kMarkerCases[] = {
    {"RegularMarker",
        [](const fs::path& root) {
            const fs::path home = home_with_marker_dir(root);
            touch(home / ".rodereru" / "rodereru_notifications_off");
            return home.string();
        },
        true},
    {"MarkerWithContent",
        [](const fs::path& root) {
            const fs::path home = home_with_marker_dir(root);
            touch(home / ".rodereru" / "rodereru_notifications_off", "anything\n");
            return home.string();
        },
        true},
    {"HomeWithTrailingSlash",
        [](const fs::path& root) {
            const fs::path home = home_with_marker_dir(root);
            touch(home / ".rodereru" / "rodereru_notifications_off");
            return home.string() + "/";
        },
        true},
    {"HomeReachedThroughALink",
        [](const fs::path& root) {
            const fs::path home = home_with_marker_dir(root);
            touch(home / ".rodereru" / "rodereru_notifications_off");
            // The link stands above the marker directory, so it is followed and the answer is
            // still yes.
            fs::create_directory_symlink(home, root / "home-link");
            return (root / "home-link").string();
        },
        true},
    {"MissingHome", [](const fs::path& root) { return (root / "nobody").string(); }, false},
    {"MissingMarkerDir",
        [](const fs::path& root) {
            fs::create_directories(root / "home");
            return (root / "home").string();
        },
        false},
    {"MissingMarker", [](const fs::path& root) { return home_with_marker_dir(root).string(); }, false},
    {"MarkerDirIsARegularFile",
        [](const fs::path& root) {
            fs::create_directories(root / "home");
            touch(root / "home" / ".rodereru");
            return (root / "home").string();
        },
        false},
    {"MarkerDirIsALinkToADirectoryWithAMarker",
        [](const fs::path& root) {
            fs::create_directories(root / "elsewhere");
            touch(root / "elsewhere" / "rodereru_notifications_off");
            fs::create_directories(root / "home");
            // The directory behind the link holds a proper marker, so this row gives yes if the
            // link is followed.
            fs::create_directory_symlink(root / "elsewhere", root / "home" / ".rodereru");
            return (root / "home").string();
        },
        false},
    {"MarkerIsALinkToARegularFile",
        [](const fs::path& root) {
            const fs::path home = home_with_marker_dir(root);
            touch(root / "target");
            // The target is a regular file, so a check that follows links, as stat does, would
            // wrongly accept it.
            fs::create_symlink(root / "target", home / ".rodereru" / "rodereru_notifications_off");
            return home.string();
        },
        false},
    {"MarkerIsADanglingLink",
        [](const fs::path& root) {
            const fs::path home = home_with_marker_dir(root);
            fs::create_symlink(root / "missing", home / ".rodereru" / "rodereru_notifications_off");
            return home.string();
        },
        false},
    {"MarkerIsADirectory",
        [](const fs::path& root) {
            const fs::path home = home_with_marker_dir(root);
            fs::create_directory(home / ".rodereru" / "rodereru_notifications_off");
            return home.string();
        },
        false},
    {"MarkerIsAFifo",
        [](const fs::path& root) {
            const fs::path home = home_with_marker_dir(root);
            const fs::path marker = home / ".rodereru" / "rodereru_notifications_off";
            // Opening a FIFO for reading blocks until a writer appears, so a check that simply
            // opened the marker would hang here instead of failing.
            EXPECT_EQ(::mkfifo(marker.c_str(), 0600), 0);
            return home.string();
        },
        false},
    {"HomeWithNul",
        // Cut at the NUL, the text would name a directory that does hold a regular marker.
        [](const fs::path& root) {
            const fs::path dir = root / "cut";
            fs::create_directories(dir);
            // The marker lies directly in "cut", not in a .rodereru below it, because a path cut
            // at the NUL loses the appended directory name as well.
            touch(dir / "rodereru_notifications_off");
            const fs::path home = home_with_marker_dir(root);
            // With the NUL merely dropped, the text would lead through "cut/.." to this home,
            // which also holds a marker. Both ways of mishandling the NUL thus give yes, and the
            // row expects no.
            touch(home / ".rodereru" / "rodereru_notifications_off");
            // The NUL is added as a counted string, since appending a plain literal would stop at
            // it.
            return dir.string() + std::string(1, '\0') + "/../home";
        },
        false},
};

class OptOutMarker : public ::testing::TestWithParam<MarkerCase> {};

TEST_P(OptOutMarker, CountsOnlyARegularFileInARealDirectory)
{
    TempDir root;
    const std::string home = GetParam().arrange(root.path());
    // Counted after the fixture is built, so that the comparison covers the call alone.
    const std::size_t fds_before = count_open_fds();
    EXPECT_EQ(core::is_opted_out(home), GetParam().opted_out);
    EXPECT_EQ(count_open_fds(), fds_before); // the directory descriptor is closed on every path
}

INSTANTIATE_TEST_SUITE_P(Fixtures, OptOutMarker, ::testing::ValuesIn(kMarkerCases),
    [](const ::testing::TestParamInfo<MarkerCase>& case_info) { return case_info.param.name; });

// The same home text is asked about three times, before, during and after the marker's existence.
TEST(OptOutMarkerState, FollowsTheFileSystemOnEveryCall)
{
    // Nothing is cached: the answer changes as the marker appears and goes.
    TempDir root;
    const fs::path home = home_with_marker_dir(root.path());
    const fs::path marker = home / ".rodereru" / "rodereru_notifications_off";
    EXPECT_FALSE(core::is_opted_out(home.string()));
    touch(marker);
    EXPECT_TRUE(core::is_opted_out(home.string()));
    fs::remove(marker);
    EXPECT_FALSE(core::is_opted_out(home.string()));
}

// A failure to look is treated like an absent marker, although the marker does exist here.
TEST(OptOutMarkerState, UnreadableMarkerDirReadsAsNotOptedOut)
{
    if (::geteuid() == 0) {
        GTEST_SKIP() << "root can open a directory regardless of its mode";
    }
    TempDir root;
    const fs::path home = home_with_marker_dir(root.path());
    touch(home / ".rodereru" / "rodereru_notifications_off");
    // The mode is taken from the home directory, not from .rodereru, so the lookup of anything
    // below it is refused.
    fs::permissions(home, fs::perms::none);
    EXPECT_FALSE(core::is_opted_out(home.string()));
    // The mode must be given back before root is destroyed, or the tree below could not be
    // removed. The check above is an EXPECT for this reason: an ASSERT would return before this
    // line.
    fs::permissions(home, fs::perms::owner_all);
}

} // namespace
