#include "rodereru/core/userns.hpp"

#include "isolated_child.hpp"
#include "rodereru/core/text.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;
namespace core = rodereru::core;
using rodereru::test::ChildOutcome;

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
// The supporting operations

std::string make_temp_dir()
{
    char name[] = "/tmp/rodereru-userns-XXXXXX";
    const char* made = ::mkdtemp(name);
    return made != nullptr ? std::string(made) : std::string();
}

struct TempDir {
    std::string path = make_temp_dir();
    ~TempDir()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

ino_t inode_of_path(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(OpenBeneath, OpensRelativeToTheDirectoryAndCloseOnExec)
{
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    std::ofstream(dir.path + "/child") << "x";

    const auto parent = core::open_beneath(AT_FDCWD, dir.path, O_RDONLY | O_DIRECTORY);
    ASSERT_TRUE(parent.has_value()) << parent.error();
    const auto child = core::open_beneath(parent->get(), "child", O_RDONLY);
    ASSERT_TRUE(child.has_value()) << child.error();

    for (const int fd : {parent->get(), child->get()}) {
        const int flags = ::fcntl(fd, F_GETFD);
        ASSERT_GE(flags, 0);
        EXPECT_NE(flags & FD_CLOEXEC, 0) << "descriptor " << fd;
    }
    struct stat st {};
    ASSERT_EQ(::fstat(child->get(), &st), 0);
    EXPECT_EQ(st.st_ino, inode_of_path(dir.path + "/child"));
}

TEST(OpenBeneath, Failures)
{
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    std::ofstream(dir.path + "/file") << "x";
    const auto parent = core::open_beneath(AT_FDCWD, dir.path, O_RDONLY | O_DIRECTORY);
    ASSERT_TRUE(parent.has_value()) << parent.error();

    const struct {
        int dirfd;
        std::string name;
        int flags;
        std::string error;
    } cases[] = {
        {parent->get(), "file\0"s, O_RDONLY, "name contains NUL"},
        {parent->get(), "\0file"s, O_RDONLY, "name contains NUL"},
        {AT_FDCWD, "/proc\0/x"s, O_RDONLY | O_DIRECTORY, "name contains NUL"},
        {parent->get(), "missing", O_RDONLY, "No such file or directory (os error 2)"},
        {parent->get(), "file", O_RDONLY | O_DIRECTORY, "Not a directory (os error 20)"},
        {-1, "file", O_RDONLY, "Bad file descriptor (os error 9)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(core::decode_utf8_lossy(c.name));
        const auto opened = core::open_beneath(c.dirfd, c.name, c.flags);
        ASSERT_FALSE(opened.has_value());
        EXPECT_EQ(opened.error(), c.error);
    }
}

TEST(IsProcfs, TellsProcfsFromOtherFileSystems)
{
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    const struct {
        std::string path;
        int flags;
        bool procfs;
    } cases[] = {
        {"/proc", O_RDONLY | O_DIRECTORY, true},
        {"/proc/self", O_RDONLY | O_DIRECTORY, true},
        {"/proc/self/uid_map", O_RDONLY, true},
        {"/proc/self/status", O_RDONLY, true},
        {dir.path, O_RDONLY | O_DIRECTORY, false},
        {"/dev/null", O_RDONLY, false},
        {"/", O_RDONLY | O_DIRECTORY, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto fd = core::open_beneath(AT_FDCWD, c.path, c.flags);
        ASSERT_TRUE(fd.has_value()) << fd.error();
        const auto procfs = core::is_procfs(fd->get());
        ASSERT_TRUE(procfs.has_value()) << procfs.error();
        EXPECT_EQ(*procfs, c.procfs);
    }
    const auto bad = core::is_procfs(-1);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(), "Bad file descriptor (os error 9)");
}

TEST(ListedInode, FindsEveryEntryOfTheListingWithItsInode)
{
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    for (const char* name : {"a", "ab", "uid_map", "uid_map_extra", "space name"}) {
        std::ofstream(dir.path + "/" + name) << name;
    }
    ASSERT_EQ(::mkdir((dir.path + "/sub").c_str(), 0700), 0);
    const auto fd = core::open_beneath(AT_FDCWD, dir.path, O_RDONLY | O_DIRECTORY);
    ASSERT_TRUE(fd.has_value()) << fd.error();

    std::vector<std::string> names {".", ".."};
    for (const auto& entry : std::filesystem::directory_iterator(dir.path)) {
        names.push_back(entry.path().filename().string());
    }
    // Asked repeatedly through the same descriptor, in both orders: every call must read the
    // listing from its start.
    for (int round = 0; round < 2; ++round) {
        for (const std::string& name : names) {
            SCOPED_TRACE(name);
            const auto listed = core::listed_inode(fd->get(), name);
            ASSERT_TRUE(listed.has_value()) << listed.error();
            ASSERT_TRUE(listed->has_value());
            EXPECT_EQ(**listed, inode_of_path(dir.path + "/" + name));
        }
        std::reverse(names.begin(), names.end());
    }
    // The caller's descriptor stays open and usable.
    EXPECT_GE(::fcntl(fd->get(), F_GETFD), 0);
    EXPECT_EQ(core::listed_inode(fd->get(), ".").value(), inode_of_path(dir.path));
}

TEST(ListedInode, OnlyTheExactNameCounts)
{
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    std::ofstream(dir.path + "/uid_map") << "x";
    const auto fd = core::open_beneath(AT_FDCWD, dir.path, O_RDONLY | O_DIRECTORY);
    ASSERT_TRUE(fd.has_value()) << fd.error();
    for (const std::string& name : {"uid_ma"s, "uid_mapx"s, "UID_MAP"s, "uid_map\0"s, ""s, "missing"s, "./uid_map"s}) {
        SCOPED_TRACE(core::decode_utf8_lossy(name));
        const auto listed = core::listed_inode(fd->get(), name);
        ASSERT_TRUE(listed.has_value()) << listed.error();
        EXPECT_FALSE(listed->has_value());
    }
    const auto bad = core::listed_inode(-1, "uid_map");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(), "Bad file descriptor (os error 9)");
}

TEST(ListedInode, ProcfsListsThisProcess)
{
    const auto proc = core::open_beneath(AT_FDCWD, "/proc", O_RDONLY | O_DIRECTORY);
    ASSERT_TRUE(proc.has_value()) << proc.error();
    const std::string pid = std::to_string(::getpid());
    const auto listed = core::listed_inode(proc->get(), pid);
    ASSERT_TRUE(listed.has_value()) << listed.error();
    ASSERT_TRUE(listed->has_value());
    EXPECT_EQ(**listed, inode_of_path("/proc/" + pid));
}

// One entry of a directory's listing as getdents64 shows it, with the position that follows it.
struct ListedEntry {
    std::string name;
    ino_t inode = 0;
    off_t position = 0; // where the read of this entry started
    off_t next = 0;     // the entry's d_off: where the listing goes on after it
};

// The whole listing read plainly, independently of the code under test.
std::vector<ListedEntry> plain_listing(int dirfd)
{
    std::vector<ListedEntry> entries;
    if (::lseek(dirfd, 0, SEEK_SET) != 0) {
        return entries;
    }
    off_t position = 0;
    alignas(dirent64) std::array<char, 4096> buffer {};
    for (;;) {
        const ssize_t got = ::getdents64(dirfd, buffer.data(), buffer.size());
        if (got <= 0) {
            return entries;
        }
        for (std::size_t at = 0; at < static_cast<std::size_t>(got);) {
            dirent64 entry {};
            std::memcpy(&entry, buffer.data() + at, offsetof(dirent64, d_name));
            entries.push_back(
                {std::string(buffer.data() + at + offsetof(dirent64, d_name)), entry.d_ino, position, entry.d_off});
            position = entry.d_off;
            at += entry.d_reclen;
        }
    }
}

class PositionedListing : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(dir_.path.empty());
        for (int i = 0; i < 40; ++i) {
            std::ofstream(dir_.path + "/entry-" + std::to_string(i)) << i;
        }
        auto opened = core::open_beneath(AT_FDCWD, dir_.path, O_RDONLY | O_DIRECTORY);
        ASSERT_TRUE(opened.has_value()) << opened.error();
        fd_ = std::move(*opened);
        entries_ = plain_listing(fd_.get());
        ASSERT_EQ(entries_.size(), 42U); // the files, "." and ".."
    }

    TempDir dir_;
    core::UniqueFd fd_;
    std::vector<ListedEntry> entries_;
};

TEST_F(PositionedListing, OneReadFromAnEntrysPositionShowsIt)
{
    for (const ListedEntry& entry : entries_) {
        SCOPED_TRACE(entry.name);
        const auto at = core::listed_inode_at(fd_.get(), entry.name, entry.position);
        ASSERT_TRUE(at.has_value()) << at.error();
        ASSERT_TRUE(at->has_value());
        EXPECT_EQ(**at, entry.inode);
        const auto listed = core::listed_inode(fd_.get(), entry.name, entry.position);
        ASSERT_TRUE(listed.has_value()) << listed.error();
        EXPECT_EQ(*listed, std::optional<ino_t>(entry.inode));
    }
}

TEST_F(PositionedListing, AMissAtThePositionFallsBackToTheWholeListing)
{
    // From the position after an entry, the read shows the entries that follow it, never the
    // entry itself; positions the directory does not have show nothing or fail.
    for (const ListedEntry& entry : entries_) {
        SCOPED_TRACE(entry.name);
        const auto plain = core::listed_inode(fd_.get(), entry.name);
        ASSERT_TRUE(plain.has_value()) << plain.error();
        ASSERT_EQ(*plain, std::optional<ino_t>(entry.inode));
        const auto after = core::listed_inode_at(fd_.get(), entry.name, entry.next);
        ASSERT_TRUE(!after.has_value() || !after->has_value()) << "found after itself";
        for (const off_t position : {entry.next, off_t {-1}, std::numeric_limits<off_t>::max()}) {
            SCOPED_TRACE(position);
            const auto listed = core::listed_inode(fd_.get(), entry.name, position);
            ASSERT_TRUE(listed.has_value()) << listed.error();
            EXPECT_EQ(*listed, *plain);
            // A window that misses passes on to the next one, which shows the entry.
            const std::array<core::ListingWindow, 2> windows {{{position}, {entry.position}}};
            const auto second = core::listed_inode(fd_.get(), entry.name, windows);
            ASSERT_TRUE(second.has_value()) << second.error();
            EXPECT_EQ(*second, *plain);
        }
    }
}

TEST_F(PositionedListing, ANameTheListingDoesNotShowIsNotListedFromAnyPosition)
{
    for (const std::string& name : {"entry-40"s, "entry-"s, "entry-1 "s, "Entry-1"s, "entry-10x"s, ""s}) {
        SCOPED_TRACE(name);
        for (const ListedEntry& entry : entries_) {
            const auto at = core::listed_inode_at(fd_.get(), name, entry.position);
            ASSERT_TRUE(at.has_value()) << at.error();
            EXPECT_FALSE(at->has_value());
            const auto listed = core::listed_inode(fd_.get(), name, entry.position);
            ASSERT_TRUE(listed.has_value()) << listed.error();
            EXPECT_FALSE(listed->has_value());
        }
    }
    const auto bad = core::listed_inode(-1, "entry-1", 0);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(), "Bad file descriptor (os error 9)");
}

// A thread of this process, parked until the test ends, so that its id is a live task.
class ParkedThread {
public:
    ParkedThread()
        : thread_([this] {
            tid_ = ::gettid();
            std::unique_lock hold(lock_);
            started_.notify_all();
            released_.wait(hold, [this] { return release_; });
        })
    {
        std::unique_lock hold(lock_);
        started_.wait(hold, [this] { return tid_ != 0; });
    }
    ParkedThread(const ParkedThread&) = delete;
    ParkedThread& operator=(const ParkedThread&) = delete;
    ~ParkedThread()
    {
        {
            const std::lock_guard hold(lock_);
            release_ = true;
        }
        released_.notify_all();
        thread_.join();
    }
    [[nodiscard]] pid_t tid() const { return tid_; }

private:
    std::mutex lock_;
    std::condition_variable started_;
    std::condition_variable released_;
    bool release_ = false;
    std::atomic<pid_t> tid_ {0};
    std::thread thread_;
};

TEST(ProcfsListing, EachProcessIsReadAtItsPositionAndBothWaysAgree)
{
    const auto proc = core::open_beneath(AT_FDCWD, "/proc", O_RDONLY | O_DIRECTORY);
    ASSERT_TRUE(proc.has_value()) << proc.error();
    for (const pid_t pid : {::getpid(), ::getppid(), pid_t {1}}) {
        if (pid <= 0) {
            continue; // a parent outside this pid namespace shows as 0
        }
        const std::string name = std::to_string(pid);
        SCOPED_TRACE(name);
        const auto position = core::process_listing_position(name);
        ASSERT_TRUE(position.has_value());
        const auto at = core::listed_inode_at(proc->get(), name, *position);
        ASSERT_TRUE(at.has_value()) << at.error();
        ASSERT_TRUE(at->has_value()) << "the read from the process's position does not show it";
        EXPECT_EQ(**at, inode_of_path("/proc/" + name));
        EXPECT_EQ(core::listed_inode(proc->get(), name).value(), *at);
    }
}

TEST(ProcfsListing, EveryEntryOfAProcessDirectoryReadsTheSameThroughAnyWindow)
{
    // The entries of /proc/{pid} stand in an order of the kernel's: a window read from anywhere,
    // of any size, must give what the whole listing gives, whether it shows the entry or not.
    const auto self = core::open_beneath(AT_FDCWD, "/proc/self", O_RDONLY | O_DIRECTORY);
    ASSERT_TRUE(self.has_value()) << self.error();
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self")) {
        names.push_back(entry.path().filename().string());
    }
    ASSERT_NE(std::ranges::find(names, "uid_map"), names.end());
    const struct {
        off_t position;
        std::size_t window;
    } windows[] = {{0, core::kListingWindow}, {36, 640}, {36, 0}, {2, 100000}, {10000, core::kLargestListingWindow}};
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const auto whole = core::listed_inode(self->get(), name);
        ASSERT_TRUE(whole.has_value()) << whole.error();
        ASSERT_TRUE(whole->has_value());
        for (const auto& w : windows) {
            SCOPED_TRACE(testing::Message() << "from " << w.position << ", " << w.window << " bytes");
            EXPECT_EQ(core::listed_inode(self->get(), name, w.position, w.window).value(), *whole);
        }
    }
}

TEST(ProcfsListing, AnEntryThatOpensButIsNotListedIsNotListed)
{
    // procfs opens /proc/{tid} for any thread, yet lists only the processes: a name whose
    // directory opens on procfs while the listing does not show it.
    const ParkedThread thread;
    const std::string tid = std::to_string(thread.tid());
    ASSERT_NE(tid, std::to_string(::getpid()));
    const auto proc = core::open_beneath(AT_FDCWD, "/proc", O_RDONLY | O_DIRECTORY);
    ASSERT_TRUE(proc.has_value()) << proc.error();
    const auto task = core::open_beneath(proc->get(), tid, O_RDONLY | O_DIRECTORY);
    ASSERT_TRUE(task.has_value()) << task.error();
    EXPECT_TRUE(core::is_procfs(task->get()).value_or(false));

    const auto position = core::process_listing_position(tid);
    ASSERT_TRUE(position.has_value());
    for (const std::optional<off_t> from : {position, std::optional<off_t>(), std::optional<off_t>(0)}) {
        const auto listed = core::listed_inode(proc->get(), tid, from);
        ASSERT_TRUE(listed.has_value()) << listed.error();
        EXPECT_FALSE(listed->has_value());
    }
    // Past the largest process id there is nothing to find either way.
    for (const std::string& name : {"4194304"s, "99999999"s}) {
        SCOPED_TRACE(name);
        const auto listed = core::listed_inode(proc->get(), name, core::process_listing_position(name));
        ASSERT_TRUE(listed.has_value()) << listed.error();
        EXPECT_FALSE(listed->has_value());
    }
}

TEST(ProcfsListing, PositionOnlyForADecimalProcessId)
{
    const struct {
        std::string_view pid;
        std::optional<off_t> position;
    } cases[] = {
        {"1"sv, 258},
        {"4194304"sv, 4194561},
        {"0"sv, std::nullopt},
        {"01"sv, std::nullopt},
        {"-1"sv, std::nullopt},
        {"+1"sv, std::nullopt},
        {"1 "sv, std::nullopt},
        {""sv, std::nullopt},
        {"self"sv, std::nullopt},
        {"99999999999999999999"sv, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pid);
        EXPECT_EQ(core::process_listing_position(c.pid), c.position);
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
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    // A look-alike tree with a forged identity map.
    ASSERT_EQ(::mkdir((dir.path + "/self").c_str(), 0700), 0);
    std::ofstream(dir.path + "/self/uid_map") << "         0          0 4294967295\n";

    const struct {
        std::string proc;
        std::string error;
    } cases[] = {
        {dir.path, "/proc is not on procfs"},
        {"/", "/proc is not on procfs"},
        {dir.path + "/missing", "No such file or directory (os error 2)"},
        {dir.path + "/self/uid_map", "Not a directory (os error 20)"},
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

int count_open_descriptors()
{
    int count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        ++count;
    }
    return count;
}

TEST(InitialUserNamespace, LeavesNoDescriptorOpen)
{
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    const auto tmp = core::open_beneath(AT_FDCWD, dir.path, O_RDONLY | O_DIRECTORY);
    ASSERT_TRUE(tmp.has_value()) << tmp.error();

    const int before = count_open_descriptors();
    for (int i = 0; i < 200; ++i) {
        static_cast<void>(core::in_initial_user_namespace());
        static_cast<void>(core::read_verified_uid_map("/proc"));
        static_cast<void>(core::read_verified_uid_map(dir.path));
        static_cast<void>(core::read_verified_uid_map(dir.path + "/missing"));
        static_cast<void>(core::listed_inode(tmp->get(), "."));
        static_cast<void>(core::listed_inode(tmp->get(), "missing"));
        static_cast<void>(core::is_procfs(tmp->get()));
        static_cast<void>(core::open_beneath(tmp->get(), ".", O_RDONLY));
    }
    EXPECT_EQ(count_open_descriptors(), before);
}

// ---------------------------------------------------------------------------------------------
// Procfs tampered with, inside a private mount namespace of a child process

// Runs `tamper` (given this child's pid) in a child with its own mount namespace, then reports
// the verified read's error (or "ok") and the host-root answer.
ChildOutcome after_tampering(const std::function<std::expected<void, std::string>(const std::string& pid)>& tamper)
{
    return rodereru::test::run_in_private_mount_namespace([&]() -> std::expected<std::string, std::string> {
        if (auto done = tamper(std::to_string(::getpid())); !done) {
            return std::unexpected(done.error());
        }
        const auto map = core::read_verified_uid_map("/proc");
        return (map ? "ok"s : map.error()) + "|" + (core::in_initial_user_namespace() ? "true" : "false");
    });
}

class TamperedProcfs : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!plainly_host_root()) {
            GTEST_SKIP() << "needs root of the host to mount over /proc entries";
        }
        ASSERT_FALSE(dir_.path.empty());
        forged_map_ = dir_.path + "/uid_map";
        std::ofstream(forged_map_) << "         0          0 4294967295\n";
    }

    static void expect_outcome(const ChildOutcome& outcome, const std::string& expected)
    {
        if (outcome.kind == ChildOutcome::Kind::skipped) {
            GTEST_SKIP() << outcome.text;
        }
        ASSERT_EQ(outcome.kind, ChildOutcome::Kind::done) << outcome.text;
        EXPECT_EQ(outcome.text, expected);
    }

    TempDir dir_;
    std::string forged_map_;
};

TEST_F(TamperedProcfs, UntouchedProcfsIsAccepted)
{
    expect_outcome(
        after_tampering([](const std::string&) -> std::expected<void, std::string> { return {}; }), "ok|true");
}

TEST_F(TamperedProcfs, TmpfsOverProc)
{
    expect_outcome(after_tampering([](const std::string&) -> std::expected<void, std::string> {
        if (::mount("tmpfs", "/proc", "tmpfs", 0, nullptr) != 0) {
            return std::unexpected(std::string("mount tmpfs: ") + std::strerror(errno));
        }
        return {};
    }),
        "/proc is not on procfs|false");
}

TEST_F(TamperedProcfs, OtherDirectoryOverThePidDirectory)
{
    const std::string fake = dir_.path;
    expect_outcome(
        after_tampering([&](const std::string& pid) { return rodereru::test::bind_mount(fake, "/proc/" + pid); }),
        "/proc/self is not on procfs|false");
}

TEST_F(TamperedProcfs, AnotherProcessDirectoryOverThePidDirectory)
{
    expect_outcome(
        after_tampering([](const std::string& pid) { return rodereru::test::bind_mount("/proc/1", "/proc/" + pid); }),
        "/proc/self is not the directory procfs lists|false");
}

TEST_F(TamperedProcfs, ForgedFileOverTheUidMap)
{
    const std::string forged = forged_map_;
    expect_outcome(after_tampering([&](const std::string& pid) {
        return rodereru::test::bind_mount(forged, "/proc/" + pid + "/uid_map");
    }),
        "/proc/self/uid_map is not on procfs|false");
}

TEST_F(TamperedProcfs, OtherProcfsFileOverTheUidMap)
{
    expect_outcome(after_tampering([](const std::string& pid) {
        // The identity map of process 1, but not this directory's own uid_map entry.
        return rodereru::test::bind_mount("/proc/1/uid_map", "/proc/" + pid + "/uid_map");
    }),
        "/proc/self/uid_map is not the inode procfs lists|false");
}

TEST_F(TamperedProcfs, NewUserNamespaceIsNotTheInitialOne)
{
    expect_outcome(after_tampering([](const std::string&) -> std::expected<void, std::string> {
        if (::unshare(CLONE_NEWUSER) != 0) {
            return std::unexpected(std::string("unshare user namespace: ") + std::strerror(errno));
        }
        // Map root inside to root outside, as a container's single-uid map does.
        std::ofstream map("/proc/self/uid_map");
        map << "0 0 1\n";
        map.close();
        if (!map) {
            return std::unexpected("cannot write the uid map"s);
        }
        return {};
    }),
        "ok|false");
}

} // namespace
