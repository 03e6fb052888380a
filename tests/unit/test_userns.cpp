#include "rodereru/core/userns.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <expected>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "isolated_child.hpp"
#include "rodereru/core/fd.hpp"
#include "rodereru/core/text.hpp"
#include "test_fixtures.hpp"

namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;
namespace core = rodereru::core;
using rodereru::test::count_open_fds;
using rodereru::test::TempDir;

constexpr std::string_view kIdentityMap = "         0          0 4294967295\n";

// ---------------------------------------------------------------------------------------------
// The uid-map grammar

TEST(UidMapGrammar, OnlyTheIdentityMapOfTheWholeRange)
{
    const struct {
        std::string_view text;
        bool identity;
    } cases[] = {
        // Accepted: the line as the kernel writes it, and the same line in other layouts.
        {"         0          0 4294967295\n"sv, true},
        {"0 0 4294967295"sv, true},
        {"0\t0\t4294967295\n"sv, true},
        {"\n\n   0 0 4294967295\n\n"sv, true},
        {" \t\n0 0 4294967295\n \xE3\x80\x80 \n"sv, true}, // blank lines of other white space
        {"0 0 4294967295\r\n"sv, true},
        {"\r\n0 0 4294967295\r\n\r\n"sv, true},
        {"0 0 4294967295\r"sv, true}, // CR is white space too
        {"0\xC2\xA0"
         "0\xC2\xA0"
         "4294967295\n"sv,
            true}, // U+00A0 separates
        {"0\xC2\x85"
         "0\xE2\x80\x83"
         "4294967295\xE2\x80\xA8"sv,
            true},
        // Refused: more or other mappings.
        {"0 0 4294967295\n0 0 4294967295\n"sv, false},
        {"0 0 4294967295\n1 1 1\n"sv, false},
        {"0 0 4294967294\n"sv, false},
        {"0 1000 1\n"sv, false},
        {"0 100000 65536\n"sv, false},
        {"0 0 4294967295 0\n"sv, false},
        {"0 0\n"sv, false},
        {"0 0\n4294967295\n"sv, false},
        {""sv, false},
        {"\n"sv, false},
        {"  \n\t\n"sv, false},
        // Refused: the same numbers written differently.
        {"00 0 4294967295\n"sv, false},
        {"0 0 04294967295\n"sv, false},
        {"+0 0 4294967295\n"sv, false},
        {"0 0 4294967295x\n"sv, false},
        {"0 0 0xffffffff\n"sv, false},
        {"0\xE2\x80\x8B"
         "0 4294967295\n"sv,
            false}, // U+200B is no separator
        {"0 0 4294967295\0"sv, false},
        // Refused: not UTF-8, wherever the bad byte is.
        {"0 0 4294967295\xFF\n"sv, false},
        {"\xFF\n0 0 4294967295\n"sv, false},
        {"0 0 4294967295\n\xC2"sv, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(core::decode_utf8_lossy(c.text));
        EXPECT_EQ(core::uid_map_is_identity(c.text), c.identity);
    }
}

// ---------------------------------------------------------------------------------------------
// The verified read and the host-root test on this machine

std::string read_plainly(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(VerifiedUidMap, ReadsThisProcessMapThroughProcfs)
{
    const auto map = core::read_verified_uid_map("/proc");
    ASSERT_TRUE(map.has_value()) << map.error();
    EXPECT_EQ(*map, read_plainly("/proc/self/uid_map"));
    EXPECT_FALSE(map->empty());
}

TEST(VerifiedUidMap, RefusesWhatIsNotProcfs)
{
    const TempDir dir;
    const std::string root = dir.path().string();
    // A look-alike tree with a forged identity map.
    ASSERT_EQ(::mkdir((root + "/self").c_str(), 0700), 0);
    std::ofstream(root + "/self/uid_map") << kIdentityMap;

    const struct {
        std::string proc;
        std::string error;
    } cases[] = {
        {root, "/proc is not on procfs"},
        {"/", "/proc is not on procfs"},
        {root + "/missing", "No such file or directory (os error 2)"},
        {root + "/self/uid_map", "Not a directory (os error 20)"},
        {"/proc\0"s, "name contains NUL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(core::decode_utf8_lossy(c.proc));
        const auto map = core::read_verified_uid_map(c.proc);
        ASSERT_FALSE(map.has_value());
        EXPECT_EQ(map.error(), c.error);
    }
}

// Whether this process is root of the host, judged independently of the code under test.
bool plainly_host_root()
{
    if (::getuid() != 0) {
        return false;
    }
    std::istringstream map(read_plainly("/proc/self/uid_map"));
    std::string inside, outside, count, extra;
    map >> inside >> outside >> count;
    return inside == "0" && outside == "0" && count == "4294967295" && !(map >> extra);
}

TEST(InitialUserNamespace, TrueForRootOfTheHost)
{
    if (!plainly_host_root()) {
        GTEST_SKIP() << "this test runs as root in the initial user namespace; here getuid() is " << ::getuid()
                     << " and the uid map is: " << read_plainly("/proc/self/uid_map");
    }
    EXPECT_TRUE(core::in_initial_user_namespace());
}

TEST(InitialUserNamespace, LeavesNoDescriptorOpen)
{
    const TempDir dir;
    const std::string root = dir.path().string();
    const std::size_t before = count_open_fds();
    for (int i = 0; i < 200; ++i) {
        static_cast<void>(core::in_initial_user_namespace());
        static_cast<void>(core::read_verified_uid_map("/proc"));
        static_cast<void>(core::read_verified_uid_map(root));
        static_cast<void>(core::read_verified_uid_map(root + "/missing"));
    }
    EXPECT_EQ(count_open_fds(), before);
}

// ---------------------------------------------------------------------------------------------
// Procfs tampered with, inside a private mount namespace of a child process

// Mounts what `source` names (a symbolic link itself, never what it leads to) over the symbolic
// link `target` (not followed either), with the kernel's mount interface for detached trees (Linux 5.2): the way root
// of a user namespace can put a link of its own over /proc/self.
std::expected<void, std::string> mount_link_over_link(const std::string& source, const std::string& target)
{
    constexpr long kOpenTree = 428;
    constexpr long kMoveMount = 429;
    constexpr unsigned kOpenTreeClone = 1;
    constexpr unsigned kMoveMountFromEmptyPath = 0x4;
    const long tree = ::syscall(kOpenTree, AT_FDCWD, source.c_str(), kOpenTreeClone | AT_SYMLINK_NOFOLLOW | O_CLOEXEC);
    if (tree < 0) {
        return std::unexpected("open_tree " + source + ": " + core::os_error_text(errno));
    }
    const core::UniqueFd held(static_cast<int>(tree));
    if (::syscall(kMoveMount, held.get(), "", AT_FDCWD, target.c_str(), kMoveMountFromEmptyPath) != 0) {
        return std::unexpected("move_mount over " + target + ": " + core::os_error_text(errno));
    }
    return {};
}

// One way of tampering, given the child's pid and a scratch directory, with the verified read's
// error (or "ok") and the host-root answer that must follow.
struct TamperCase {
    std::string name;
    std::function<std::expected<void, std::string>(const std::string& pid, const std::string& scratch)> tamper;
    std::string expected;
};

std::expected<void, std::string> untouched(const std::string&, const std::string&)
{
    return {};
}

const std::vector<TamperCase> kTamperCases = {
    {"Untouched", untouched, "ok|true"},
    {"TmpfsOverProc",
        [](const std::string&, const std::string&) -> std::expected<void, std::string> {
            if (::mount("tmpfs", "/proc", "tmpfs", 0, nullptr) != 0) {
                return std::unexpected("mount tmpfs: " + core::os_error_text(errno));
            }
            return {};
        },
        "/proc is not on procfs|false"},
    {"OtherDirectoryOverThePidDirectory",
        [](const std::string& pid, const std::string& scratch) {
            return rodereru::test::bind_mount(scratch, "/proc/" + pid);
        },
        "/proc/self is not on procfs|false"},
    {"AnotherProcessDirectoryOverThePidDirectory",
        [](const std::string& pid, const std::string&) {
            return rodereru::test::bind_mount("/proc/1", "/proc/" + pid);
        },
        "/proc/self is not the directory procfs lists|false"},
    {"ForgedFileOverTheUidMap",
        [](const std::string& pid, const std::string& scratch) -> std::expected<void, std::string> {
            std::ofstream(scratch + "/uid_map") << kIdentityMap;
            return rodereru::test::bind_mount(scratch + "/uid_map", "/proc/" + pid + "/uid_map");
        },
        "/proc/self/uid_map is not on procfs|false"},
    {"OtherProcfsFileOverTheUidMap",
        // The identity map of process 1, but not this directory's own uid_map entry.
        [](const std::string& pid, const std::string&) {
            return rodereru::test::bind_mount("/proc/1/uid_map", "/proc/" + pid + "/uid_map");
        },
        "/proc/self/uid_map is not the inode procfs lists|false"},
    {"LinkOfAnotherFileSystemOverSelf",
        // A link naming process 1, whose map is the host's identity map.
        [](const std::string&, const std::string& scratch) -> std::expected<void, std::string> {
            if (::symlink("1", (scratch + "/self").c_str()) != 0) {
                return std::unexpected("symlink: " + core::os_error_text(errno));
            }
            return mount_link_over_link(scratch + "/self", "/proc/self");
        },
        "/proc/self is not procfs's own link|false"},
    {"ProcfsThreadSelfOverSelf",
        // A link of procfs itself, on its device, that names a thread's directory below a process:
        // not an entry of /proc.
        [](const std::string&, const std::string&) { return mount_link_over_link("/proc/thread-self", "/proc/self"); },
        "/proc/self is not the directory procfs lists|false"},
    {"NewUserNamespaceIsNotTheInitialOne",
        [](const std::string&, const std::string&) -> std::expected<void, std::string> {
            if (::unshare(CLONE_NEWUSER) != 0) {
                return std::unexpected("unshare user namespace: " + core::os_error_text(errno));
            }
            // Map root inside to root outside, as a container's single-uid map does.
            std::ofstream map("/proc/self/uid_map");
            map << "0 0 1\n";
            map.close();
            if (!map) {
                return std::unexpected("cannot write the uid map"s);
            }
            return {};
        },
        "ok|false"},
};

// This process's id as /proc numbers it: in a pid namespace that keeps the host's /proc, not getpid().
std::string pid_as_proc_names_it()
{
    std::array<char, 32> link {};
    return ::readlink("/proc/self", link.data(), link.size() - 1) > 0 ? std::string(link.data())
                                                                      : std::to_string(::getpid());
}

class TamperedProcfs : public ::testing::TestWithParam<TamperCase> {};

TEST_P(TamperedProcfs, RefusedWhereverTheChainIsNotProcfsOwn)
{
    if (!plainly_host_root()) {
        GTEST_SKIP() << "needs root of the host to mount over /proc entries";
    }
    const TempDir scratch;
    const auto outcome =
        rodereru::test::run_in_private_mount_namespace([&]() -> std::expected<std::string, std::string> {
            if (auto done = GetParam().tamper(pid_as_proc_names_it(), scratch.path().string()); !done) {
                return std::unexpected(done.error());
            }
            const auto map = core::read_verified_uid_map("/proc");
            return (map ? "ok"s : map.error()) + "|" + (core::in_initial_user_namespace() ? "true" : "false");
        });
    RODERERU_ASSERT_CHILD_DONE(outcome);
    EXPECT_EQ(outcome.text, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, TamperedProcfs, ::testing::ValuesIn(kTamperCases),
    [](const ::testing::TestParamInfo<TamperCase>& case_info) { return case_info.param.name; });

// ---------------------------------------------------------------------------------------------
// A new pid namespace leaves the process in the host's user namespace

// The layouts a container tool or `unshare --pid --fork [--mount-proc]` leaves: /proc is the
// host's procfs, whose "self" names the process by its pid in the host's namespace, or a procfs of
// the new namespace, whose "self" names it as pid 1. Either way the uid map read is the process's
// own, and root of the host stays root of the host.
struct PidNamespaceCase {
    std::string name;
    bool own_procfs;      // a procfs of the new pid namespace mounted on /proc, or the host's kept
    uid_t uid;            // the real uid the checks run with
    std::string expected; // verified read | initial user namespace | root of the host
};

const std::vector<PidNamespaceCase> kPidNamespaceCases = {
    {"RootWithTheHostsProc", false, 0, "ok|true|true"},
    {"RootWithItsOwnProc", true, 0, "ok|true|true"},
    {"HostingUserWithTheHostsProc", false, 65534, "ok|true|false"},
    {"HostingUserWithItsOwnProc", true, 65534, "ok|true|false"},
};

// Runs in the first process of the new pid namespace: sets up the case's layout and makes the
// checks. The text goes to `out`; the exit status is 0 when the layout is the case's, 1 otherwise.
[[noreturn]] void check_in_new_pid_namespace(const PidNamespaceCase& c, int out)
{
    std::string text;
    int status = 1;
    std::array<char, 32> link {};
    if (::getpid() != 1) {
        text = "not the first process of a new pid namespace";
    } else if (c.own_procfs && ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
        text = "mount proc: " + core::os_error_text(errno);
    } else if (::readlink("/proc/self", link.data(), link.size() - 1) < 0) {
        text = "readlink /proc/self: " + core::os_error_text(errno);
    } else if ((std::string_view(link.data()) == "1") != c.own_procfs) {
        text = "/proc/self names " + std::string(link.data()) + ", not the case's layout";
    } else if (::setresuid(c.uid, c.uid, c.uid) != 0) {
        text = "setresuid: " + core::os_error_text(errno);
    } else {
        const auto map = core::read_verified_uid_map("/proc");
        text = (map ? (*map == read_plainly("/proc/self/uid_map") ? "ok"s : "another map"s) : map.error()) + "|"
               + (core::in_initial_user_namespace() ? "true" : "false") + "|"
               + (core::is_host_root() ? "true" : "false");
        status = 0;
    }
    (void)core::write_all(out, text);
    ::_exit(status);
}

class NewPidNamespace : public ::testing::TestWithParam<PidNamespaceCase> {};

TEST_P(NewPidNamespace, ChangesNothing)
{
    if (!plainly_host_root()) {
        GTEST_SKIP() << "needs root of the host to make a pid namespace";
    }
    const auto outcome =
        rodereru::test::run_in_private_mount_namespace([]() -> std::expected<std::string, std::string> {
            if (::unshare(CLONE_NEWPID) != 0) {
                return std::unexpected("unshare pid namespace: " + core::os_error_text(errno));
            }
            int fds[2] = {-1, -1};
            if (::pipe2(fds, O_CLOEXEC) != 0) {
                return std::unexpected("pipe2: " + core::os_error_text(errno));
            }
            const core::UniqueFd from_child(fds[0]);
            core::UniqueFd to_parent(fds[1]);
            const pid_t child = ::fork();
            if (child < 0) {
                return std::unexpected("fork: " + core::os_error_text(errno));
            }
            if (child == 0) {
                check_in_new_pid_namespace(GetParam(), to_parent.get());
            }
            to_parent.reset();
            const auto text = core::read_all(from_child.get());
            int wait_status = 0;
            while (::waitpid(child, &wait_status, 0) < 0 && errno == EINTR) {
            }
            if (!text) {
                return std::unexpected("read: " + core::os_error_text(text.error()));
            }
            if (!WIFEXITED(wait_status) || WEXITSTATUS(wait_status) != 0) {
                return std::unexpected(*text);
            }
            return *text;
        });
    RODERERU_ASSERT_CHILD_DONE(outcome);
    EXPECT_EQ(outcome.text, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, NewPidNamespace, ::testing::ValuesIn(kPidNamespaceCases),
    [](const ::testing::TestParamInfo<PidNamespaceCase>& case_info) { return case_info.param.name; });

} // namespace
