/*
 * Checks the procfs helpers of rodereru::core against temporary directories and the live /proc.
 * The listing tests open a directory with open_beneath and ask core::listed_inode for a name,
 * through whole_listing with no window or through_window with one. Expected inodes come from stat
 * or from plain_listing, which decodes getdents64 itself, so the helpers are not measured against
 * themselves. Listing results are nested: the expected tells whether the directory could be read,
 * the optional inside it whether the name was there. PositionedListing supplies a directory with
 * known read positions, and ParkedThread a live thread id that /proc opens but does not list.
 */
#include "rodereru/core/procfs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "rodereru/core/text.hpp"
#include "test_fixtures.hpp"

namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;
namespace core = rodereru::core;
using rodereru::test::TempDir;

// Room for one entry of any name, and for several short ones.
constexpr std::size_t kEntryWindow = sizeof(dirent64);

// Follows symbolic links, because it uses stat and not lstat. A failed stat gives 0, which then
// shows up as a mismatch in the comparing test instead of stopping it.
ino_t inode_of_path(const std::filesystem::path& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The whole listing only, without a positioned read first.
std::expected<std::optional<ino_t>, std::string> whole_listing(int dirfd, std::string_view name)
{
    // The empty list of windows leaves the full read as the only source of the answer.
    return core::listed_inode(dirfd, name, {});
}

// One window of `size` bytes from `position` first, then the whole listing where it misses.
std::expected<std::optional<ino_t>, std::string> through_window(
    int dirfd, std::string_view name, off_t position, std::size_t size = kEntryWindow)
{
    // The array is a local, which is enough because the call returns the inode by value before the
    // array goes away.
    const std::array<core::ListingWindow, 1> windows {{{position, size}}};
    return core::listed_inode(dirfd, name, windows);
}

// AT_FDCWD matters only for relative names, so the absolute path of the directory opens whatever
// the working directory is. The second call passes a bare "child", which resolves only if the
// parent descriptor is really used.
TEST(OpenBeneath, OpensRelativeToTheDirectoryAndCloseOnExec)
{
    const TempDir dir;
    std::ofstream(dir.path() / "child") << "x";

    const auto parent = core::open_beneath(AT_FDCWD, dir.path().string(), O_RDONLY | O_DIRECTORY);
    ASSERT_TRUE(parent.has_value()) << parent.error();
    const auto child = core::open_beneath(parent->get(), "child", O_RDONLY);
    ASSERT_TRUE(child.has_value()) << child.error();

    // The close-on-exec flag belongs to a descriptor and is not inherited from the directory it
    // was opened through, so parent and child are both checked.
    for (const int fd : {parent->get(), child->get()}) {
        const int flags = ::fcntl(fd, F_GETFD);
        ASSERT_GE(flags, 0);
        EXPECT_NE(flags & FD_CLOEXEC, 0) << "descriptor " << fd;
    }
    // Comparing inodes shows that the descriptor refers to the file in the temporary directory and
    // not to another "child" found elsewhere.
    struct stat st {};
    ASSERT_EQ(::fstat(child->get(), &st), 0);
    EXPECT_EQ(st.st_ino, inode_of_path(dir.path() / "child"));
}

TEST(OpenBeneath, Failures)
{
    const TempDir dir;
    std::ofstream(dir.path() / "file") << "x";
    const auto parent = core::open_beneath(AT_FDCWD, dir.path().string(), O_RDONLY | O_DIRECTORY);
    ASSERT_TRUE(parent.has_value()) << parent.error();

    // The s suffix keeps embedded NULs: "file\0"s is five characters long, while a plain literal
    // converted to std::string would stop at "file". Cut at its NUL, that name would open the
    // existing file, and "/proc\0/x" would open /proc, so these cases must be refused before the
    // name reaches the system as a C string. The remaining cases pin the text and number of the
    // system's error, such as 2 for a missing name.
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

// Regular files under /proc are asked about as well as directories, since the answer concerns the
// file system that holds the descriptor and not the kind of file. "/" and /dev/null guard against
// judging by a path that merely lies near /proc.
TEST(IsProcfs, TellsProcfsFromOtherFileSystems)
{
    const TempDir dir;
    const struct {
        std::string path;
        int flags;
        bool procfs;
    } cases[] = {
        {"/proc", O_RDONLY | O_DIRECTORY, true},
        {"/proc/self", O_RDONLY | O_DIRECTORY, true},
        {"/proc/self/uid_map", O_RDONLY, true},
        {"/proc/self/status", O_RDONLY, true},
        {dir.path().string(), O_RDONLY | O_DIRECTORY, false},
        {"/dev/null", O_RDONLY, false},
        {"/", O_RDONLY | O_DIRECTORY, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto fd = core::open_beneath(AT_FDCWD, c.path, c.flags);
        ASSERT_TRUE(fd.has_value()) << fd.error();
        const auto procfs = core::is_procfs(fd->get());
        ASSERT_TRUE(procfs.has_value()) << core::os_error_text(procfs.error());
        EXPECT_EQ(*procfs, c.procfs);
    }
    // The error here is a plain errno value, unlike the ready-made text of open_beneath, which is
    // why the loop above passes it through os_error_text.
    const auto bad = core::is_procfs(-1);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(), EBADF);
}

TEST(ListedInode, FindsEveryEntryOfTheListingWithItsInode)
{
    const TempDir dir;
    // Several names are prefixes of others, such as "a" of "ab" and "uid_map" of "uid_map_extra".
    // A comparison that stopped at the shorter length would return the inode of whichever came
    // first.
    for (const char* name : {"a", "ab", "uid_map", "uid_map_extra", "space name"}) {
        std::ofstream(dir.path() / name) << name;
    }
    ASSERT_EQ(::mkdir((dir.path() / "sub").c_str(), 0700), 0);
    const auto fd = core::open_beneath(AT_FDCWD, dir.path().string(), O_RDONLY | O_DIRECTORY);
    ASSERT_TRUE(fd.has_value()) << fd.error();

    // directory_iterator skips "." and "..", but the raw listing holds them, so they are added by
    // hand.
    std::vector<std::string> names {".", ".."};
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        names.push_back(entry.path().filename().string());
    }
    // Asked repeatedly through the same descriptor, in both orders: every call must read the
    // listing from its start.
    for (int round = 0; round < 2; ++round) {
        for (const std::string& name : names) {
            SCOPED_TRACE(name);
            const auto listed = whole_listing(fd->get(), name);
            ASSERT_TRUE(listed.has_value()) << listed.error();
            ASSERT_TRUE(listed->has_value());
            EXPECT_EQ(**listed, inode_of_path(dir.path() / name));
        }
        // The second round starts with the name that ended the first. A read that went on from
        // where the last call stopped would miss entries in at least one of the two orders.
        std::reverse(names.begin(), names.end());
    }
    // The caller's descriptor stays open and usable.
    EXPECT_GE(::fcntl(fd->get(), F_GETFD), 0);
    EXPECT_EQ(whole_listing(fd->get(), ".").value(), inode_of_path(dir.path()));
}

TEST(ListedInode, OnlyTheExactNameCounts)
{
    const TempDir dir;
    std::ofstream(dir.path() / "uid_map") << "x";
    const auto fd = core::open_beneath(AT_FDCWD, dir.path().string(), O_RDONLY | O_DIRECTORY);
    ASSERT_TRUE(fd.has_value()) << fd.error();
    // "uid_map\0"s has eight characters against the seven of the real entry, so it must not match.
    // A NUL is simply a name that is not listed here, while open_beneath reports it as an error.
    // "./uid_map" is a path that leads to the file, but no entry bears that name.
    for (const std::string& name : {"uid_ma"s, "uid_mapx"s, "UID_MAP"s, "uid_map\0"s, ""s, "missing"s, "./uid_map"s}) {
        SCOPED_TRACE(core::decode_utf8_lossy(name));
        const auto listed = whole_listing(fd->get(), name);
        ASSERT_TRUE(listed.has_value()) << listed.error();
        EXPECT_FALSE(listed->has_value());
    }
    // A directory that cannot be read must give an error, not the empty optional that means the
    // name is absent.
    const auto bad = whole_listing(-1, "uid_map");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(), "Bad file descriptor (os error 9)");
}

TEST(ListedInode, ProcfsListsThisProcess)
{
    const auto proc = core::open_beneath(AT_FDCWD, "/proc", O_RDONLY | O_DIRECTORY);
    ASSERT_TRUE(proc.has_value()) << proc.error();
    const std::string pid = std::to_string(::getpid());
    const auto listed = whole_listing(proc->get(), pid);
    ASSERT_TRUE(listed.has_value()) << listed.error();
    ASSERT_TRUE(listed->has_value());
    EXPECT_EQ(**listed, inode_of_path("/proc/" + pid));
}

// One entry of a directory's listing as getdents64 shows it, with the position that follows it.
struct ListedEntry {
    // The text up to the NUL that ends d_name, without the padding that follows it in the record.
    std::string name;
    ino_t inode = 0;
    // Equal to the next value of the entry before it, or 0 for the first entry.
    off_t position = 0; // where the read of this entry started
    off_t next = 0;     // the entry's d_off: where the listing goes on after it
};

// The whole listing read plainly, independently of the code under test.
std::vector<ListedEntry> plain_listing(int dirfd)
{
    std::vector<ListedEntry> entries;
    // The offset belongs to the open directory and may stand anywhere after earlier reads, so it
    // is set back first. If that fails the result is empty.
    if (::lseek(dirfd, 0, SEEK_SET) != 0) {
        return entries;
    }
    // Kept outside the read loop, so the first entry of a later buffer still gets the d_off of the
    // last entry in the buffer before.
    off_t position = 0;
    alignas(dirent64) std::array<char, 4096> buffer {};
    for (;;) {
        // Returns the number of bytes filled, 0 at the end and -1 on failure. Both of the latter
        // end the loop with the entries gathered so far, so a caller has to check the count.
        const ssize_t got = ::getdents64(dirfd, buffer.data(), buffer.size());
        if (got <= 0) {
            return entries;
        }
        for (std::size_t at = 0; at < static_cast<std::size_t>(got);) {
            dirent64 entry {};
            // Only the fixed part before d_name is copied, because a record is usually shorter
            // than dirent64. For the name "a" the 19 bytes of header and 2 of name are padded to
            // 24, and copying a full dirent64 from the last record could run past the bytes that
            // were read.
            std::memcpy(&entry, buffer.data() + at, offsetof(dirent64, d_name));
            entries.push_back(
                {std::string(buffer.data() + at + offsetof(dirent64, d_name)), entry.d_ino, position, entry.d_off});
            position = entry.d_off;
            // Records have different lengths, so d_reclen is the only way to reach the next one.
            at += entry.d_reclen;
        }
    }
}

class PositionedListing : public ::testing::Test {
protected:
    // Forty files give many distinct positions to read from. A fatal assertion in here keeps the
    // test body from running, so the tests can rely on an open descriptor and a complete list.
    void SetUp() override
    {
        for (int i = 0; i < 40; ++i) {
            std::ofstream(dir_.path() / ("entry-" + std::to_string(i))) << i;
        }
        auto opened = core::open_beneath(AT_FDCWD, dir_.path().string(), O_RDONLY | O_DIRECTORY);
        ASSERT_TRUE(opened.has_value()) << opened.error();
        fd_ = std::move(*opened);
        // Leaves the descriptor's offset at the end of the directory, and the tests go on with
        // that same descriptor.
        entries_ = plain_listing(fd_.get());
        ASSERT_EQ(entries_.size(), 42U); // the files, "." and ".."
    }

    // Declared before fd_, so the descriptor is closed before the directory object is destroyed.
    TempDir dir_;
    core::UniqueFd fd_;
    std::vector<ListedEntry> entries_;
};

TEST_F(PositionedListing, OneReadFromAnEntrysPositionShowsIt)
{
    for (const ListedEntry& entry : entries_) {
        SCOPED_TRACE(entry.name);
        // listed_inode_at is asked first because it has no full read behind it. listed_inode would
        // also find the entry after a missed window, and so could not show alone that the position
        // is right.
        const auto at = core::listed_inode_at(fd_.get(), entry.name, {entry.position, kEntryWindow});
        ASSERT_TRUE(at.has_value()) << at.error();
        ASSERT_TRUE(at->has_value());
        EXPECT_EQ(**at, entry.inode);
        const auto listed = through_window(fd_.get(), entry.name, entry.position);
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
        const auto plain = whole_listing(fd_.get(), entry.name);
        ASSERT_TRUE(plain.has_value()) << plain.error();
        ASSERT_EQ(*plain, std::optional<ino_t>(entry.inode));
        // For the last entry nothing follows, so an empty answer and a failed read are both
        // accepted. Only finding the entry itself would be wrong.
        const auto after = core::listed_inode_at(fd_.get(), entry.name, {entry.next, kEntryWindow});
        ASSERT_TRUE(!after.has_value() || !after->has_value()) << "found after itself";
        // The last two are values the directory did not hand out. Whatever the read does with
        // them, listed_inode must still answer from the full listing and not pass on a failure of
        // the window.
        for (const off_t position : {entry.next, off_t {-1}, std::numeric_limits<off_t>::max()}) {
            SCOPED_TRACE(position);
            const auto listed = through_window(fd_.get(), entry.name, position);
            ASSERT_TRUE(listed.has_value()) << listed.error();
            EXPECT_EQ(*listed, *plain);
            // A window that misses passes on to the next one, which shows the entry.
            const std::array<core::ListingWindow, 2> windows {
                {{position, kEntryWindow}, {entry.position, kEntryWindow}}};
            const auto second = core::listed_inode(fd_.get(), entry.name, windows);
            ASSERT_TRUE(second.has_value()) << second.error();
            EXPECT_EQ(*second, *plain);
        }
    }
}

TEST_F(PositionedListing, ANameTheListingDoesNotShowIsNotListedFromAnyPosition)
{
    // The files run from entry-0 to entry-39, so "entry-40" lies just past them. The others differ
    // from real names by a missing or added character or by case.
    for (const std::string& name : {"entry-40"s, "entry-"s, "entry-1 "s, "Entry-1"s, "entry-10x"s, ""s}) {
        SCOPED_TRACE(name);
        for (const ListedEntry& entry : entries_) {
            // These positions come from the directory itself, so the read has to succeed and a
            // missing name shows as an empty optional, not as an error.
            const auto at = core::listed_inode_at(fd_.get(), name, {entry.position, kEntryWindow});
            ASSERT_TRUE(at.has_value()) << at.error();
            EXPECT_FALSE(at->has_value());
            const auto listed = through_window(fd_.get(), name, entry.position);
            ASSERT_TRUE(listed.has_value()) << listed.error();
            EXPECT_FALSE(listed->has_value());
        }
    }
    const auto bad = through_window(-1, "entry-1", 0);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(), "Bad file descriptor (os error 9)");
}

// The calling thread's id as /proc numbers it, from "thread-self" ("PID/task/TID"): in a pid
// namespace that keeps the host's /proc, not gettid().
pid_t tid_as_proc_names_it()
{
    // readlink writes no terminating NUL. The array starts zeroed and one byte is held back from
    // the call, so the text is terminated even if the link fills the rest.
    std::array<char, 64> link {};
    if (::readlink("/proc/thread-self", link.data(), link.size() - 1) > 0) {
        const std::string_view text(link.data());
        pid_t tid = 0;
        // For "1234/task/1240" the last slash is at index 9, and the number is parsed from index
        // 10 on, giving 1240. If the link cannot be read or parsed, gettid() is used instead.
        const auto last = text.rfind('/');
        if (last != std::string_view::npos
            && std::from_chars(text.data() + last + 1, text.data() + text.size(), tid).ec == std::errc()) {
            return tid;
        }
    }
    return ::gettid();
}

// A thread of this process, parked until the test ends, so that its id is a live task.
class ParkedThread {
public:
    // Returns only once the thread has stored its id, so tid() is never 0 for a finished object.
    ParkedThread()
        : thread_([this] {
            tid_ = tid_as_proc_names_it();
            // Taking the lock before notifying prevents a lost wakeup. The constructor holds it
            // from its check of tid_ until the wait releases it, so the notification cannot fall
            // between the two.
            std::unique_lock hold(lock_);
            started_.notify_all();
            // The predicate covers a release that came before the wait began, as well as spurious
            // wakeups.
            released_.wait(hold, [this] { return release_; });
        })
    {
        std::unique_lock hold(lock_);
        started_.wait(hold, [this] { return tid_ != 0; });
    }
    // The running thread holds a pointer to this object, so it must stay in one place.
    ParkedThread(const ParkedThread&) = delete;
    ParkedThread& operator=(const ParkedThread&) = delete;
    // Sets the flag under the lock, wakes the thread and joins it. The join has to come before the
    // members go away, since the thread still uses the mutex and condition variables, and
    // destroying a joinable std::thread ends the program.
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
    // Atomic because the thread stores it before it takes the lock.
    std::atomic<pid_t> tid_ {0};
    // Must stay the last member: members are initialised in order of declaration, and the thread
    // uses the others as soon as it starts.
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
        // The position is computed from the id alone, without reading /proc. The single read below
        // then shows whether the kernel agrees with it.
        const auto position = core::process_listing_position(name);
        ASSERT_TRUE(position.has_value());
        const auto at = core::listed_inode_at(proc->get(), name, {*position, kEntryWindow});
        ASSERT_TRUE(at.has_value()) << at.error();
        ASSERT_TRUE(at->has_value()) << "the read from the process's position does not show it";
        EXPECT_EQ(**at, inode_of_path("/proc/" + name));
        EXPECT_EQ(whole_listing(proc->get(), name).value(), *at);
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
    // The sizes and positions are deliberately unrelated to real entries. A window of 0 bytes has
    // no room for an entry, so {36, 0} can only be answered by the full listing.
    const struct {
        off_t position;
        std::size_t window;
    } windows[] = {{0, kEntryWindow}, {36, 640}, {36, 0}, {2, 100000}, {10000, core::kLargestListingWindow}};
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const auto whole = whole_listing(self->get(), name);
        ASSERT_TRUE(whole.has_value()) << whole.error();
        ASSERT_TRUE(whole->has_value());
        for (const auto& w : windows) {
            SCOPED_TRACE(testing::Message() << "from " << w.position << ", " << w.window << " bytes");
            EXPECT_EQ(through_window(self->get(), name, w.position, w.window).value(), *whole);
        }
    }
}

TEST(ProcfsListing, AnEntryThatOpensButIsNotListedIsNotListed)
{
    // procfs opens /proc/{tid} for any thread, yet lists only the processes: a name whose
    // directory opens on procfs while the listing does not show it.
    const ParkedThread thread;
    const std::string tid = std::to_string(thread.tid());
    // The id of the main thread equals the process id, which /proc does list. The test needs an id
    // of another thread, so that is made certain first.
    ASSERT_NE(tid, std::filesystem::read_symlink("/proc/self").string());
    const auto proc = core::open_beneath(AT_FDCWD, "/proc", O_RDONLY | O_DIRECTORY);
    ASSERT_TRUE(proc.has_value()) << proc.error();
    const auto task = core::open_beneath(proc->get(), tid, O_RDONLY | O_DIRECTORY);
    ASSERT_TRUE(task.has_value()) << task.error();
    // An error counts as false here and fails the check as well.
    EXPECT_TRUE(core::is_procfs(task->get()).value_or(false));

    const auto position = core::process_listing_position(tid);
    ASSERT_TRUE(position.has_value());
    // The three starts are the computed position, no window at all and the beginning of the
    // directory. An empty optional selects whole_listing in the line below.
    for (const std::optional<off_t> from : {position, std::optional<off_t>(), std::optional<off_t>(0)}) {
        const auto listed = from ? through_window(proc->get(), tid, *from) : whole_listing(proc->get(), tid);
        ASSERT_TRUE(listed.has_value()) << listed.error();
        EXPECT_FALSE(listed->has_value());
    }
    // Past the largest process id there is nothing to find either way.
    for (const std::string& name : {"4194304"s, "99999999"s}) {
        SCOPED_TRACE(name);
        const auto beyond = core::process_listing_position(name);
        ASSERT_TRUE(beyond.has_value());
        const auto listed = through_window(proc->get(), name, *beyond);
        ASSERT_TRUE(listed.has_value()) << listed.error();
        EXPECT_FALSE(listed->has_value());
    }
}

TEST(ProcfsListing, PositionOnlyForADecimalProcessId)
{
    // Both accepted ids give the id plus 257: 1 becomes 258 and 4194304 becomes 4194561. The rest
    // are not process names as /proc writes them: zero, a leading zero, a sign, a trailing space,
    // no digits at all, or twenty digits that overflow a 64-bit integer.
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

TEST(ProcfsOperations, LeaveNoDescriptorOpen)
{
    const TempDir dir;
    const auto tmp = core::open_beneath(AT_FDCWD, dir.path().string(), O_RDONLY | O_DIRECTORY);
    ASSERT_TRUE(tmp.has_value()) << tmp.error();
    // Counted after the directory is opened, so that descriptor is part of both counts.
    const std::size_t before = rodereru::test::count_open_fds();
    // The rounds repeat the calls so that even a rare leak adds up. "missing" takes the longer
    // path, through the window and on to the full listing, and the descriptor from open_beneath is
    // a temporary that closes at the end of its statement.
    for (int i = 0; i < 200; ++i) {
        static_cast<void>(whole_listing(tmp->get(), "."));
        static_cast<void>(through_window(tmp->get(), "missing", 0));
        static_cast<void>(core::is_procfs(tmp->get()));
        static_cast<void>(core::open_beneath(tmp->get(), ".", O_RDONLY));
    }
    EXPECT_EQ(rodereru::test::count_open_fds(), before);
}

} // namespace
