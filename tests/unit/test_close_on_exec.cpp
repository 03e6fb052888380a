#include "rodereru/core/close_on_exec.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "isolated_child.hpp"
#include "old_kernel_filter.hpp"
#include "rodereru/core/fd.hpp"
#include "rodereru/core/text.hpp"
#include "test_fixtures.hpp"

namespace core = rodereru::core;
using namespace std::string_literals;

namespace {

// The descriptors above standard error that /proc/self/fd lists (its own listing descriptor
// left out); nothing where it cannot be listed.
std::vector<int> listed_descriptors()
{
    std::vector<int> listed;
    DIR* directory = ::opendir("/proc/self/fd");
    if (directory == nullptr) {
        return listed;
    }
    while (const dirent* entry = ::readdir(directory)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        if (const int fd = std::stoi(name); fd > 2 && fd != ::dirfd(directory)) {
            listed.push_back(fd);
        }
    }
    ::closedir(directory);
    return listed;
}

// Descriptors as a caller may leave them to the command: inheritable, exactly 3 (the lowest that
// is marked), low, high and one opened with O_PATH. Whatever was on 3 (the test runner's log
// under ctest) is kept aside, close-on-exec, and put back at the end.
class InheritedDescriptors {
public:
    InheritedDescriptors()
    {
        kept_three_.reset(::fcntl(kThree, F_DUPFD_CLOEXEC, kThree + 1));
        three_flags_ = ::fcntl(kThree, F_GETFD);
        file_.reset(::open("/dev/null", O_RDONLY));
        if (::dup2(file_.get(), kThree) == kThree) {
            three_.reset(kThree);
        }
        std::array<int, 2> ends {};
        if (::pipe(ends.data()) == 0) {
            pipe_read_.reset(ends[0]);
            pipe_write_.reset(ends[1]);
        }
        path_only_.reset(::open("/", O_PATH));
        // Near the top of the soft limit, far from the others.
        rlimit limit {};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        const int high = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 4096) - 1);
        if (::fcntl(file_.get(), F_DUPFD, high) == high) {
            high_.reset(high);
        }
        listed_ = listed_descriptors();
    }

    InheritedDescriptors(const InheritedDescriptors&) = delete;
    InheritedDescriptors& operator=(const InheritedDescriptors&) = delete;

    ~InheritedDescriptors()
    {
        three_.reset();
        if (kept_three_ && ::dup2(kept_three_.get(), kThree) == kThree && three_flags_ >= 0) {
            ::fcntl(kThree, F_SETFD, three_flags_);
        }
    }

    [[nodiscard]] std::vector<int> numbers() const
    {
        return {three_.get(), file_.get(), pipe_read_.get(), pipe_write_.get(), path_only_.get(), high_.get()};
    }

    // "" when every one is open and close-on-exec, and so is every descriptor above standard
    // error that /proc/self/fd listed once they were open; else the first that is not.
    [[nodiscard]] std::string unmarked() const
    {
        std::vector<int> all = numbers();
        all.insert(all.end(), listed_.begin(), listed_.end());
        for (const int fd : all) {
            const int flags = ::fcntl(fd, F_GETFD);
            if (fd < 0 || flags < 0 || (flags & FD_CLOEXEC) == 0) {
                return "descriptor " + std::to_string(fd) + " is not close-on-exec";
            }
        }
        return "";
    }

private:
    static constexpr int kThree = 3;
    core::UniqueFd kept_three_;
    int three_flags_ = -1;
    core::UniqueFd file_;
    core::UniqueFd three_;
    core::UniqueFd pipe_read_;
    core::UniqueFd pipe_write_;
    core::UniqueFd path_only_;
    core::UniqueFd high_;
    std::vector<int> listed_;
};

// A descriptor (not close-on-exec) near the hard limit, with the soft limit then lowered far
// below it.
std::expected<core::UniqueFd, std::string> descriptor_above_the_soft_limit()
{
    constexpr rlim_t kLoweredSoftLimit = 64;
    rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_max < 2 * kLoweredSoftLimit) {
        return std::unexpected("a hard descriptor limit too low for the test"s);
    }
    const rlimit widest {.rlim_cur = limit.rlim_max, .rlim_max = limit.rlim_max};
    const rlimit lowered {.rlim_cur = kLoweredSoftLimit, .rlim_max = limit.rlim_max};
    const int high = static_cast<int>(std::min<rlim_t>(limit.rlim_max, INT_MAX) - 1);
    if (::setrlimit(RLIMIT_NOFILE, &widest) != 0) {
        return std::unexpected("setrlimit: " + core::os_error_text(errno));
    }
    core::UniqueFd fd(::fcntl(STDERR_FILENO, F_DUPFD, high));
    if (!fd || ::setrlimit(RLIMIT_NOFILE, &lowered) != 0) {
        return std::unexpected("a descriptor above the soft limit: " + core::os_error_text(errno));
    }
    return fd;
}

// The close-on-exec flags of 0, 1 and 2, which must stay as they are.
std::array<int, 3> standard_flags()
{
    return {::fcntl(0, F_GETFD), ::fcntl(1, F_GETFD), ::fcntl(2, F_GETFD)};
}

struct WayCase {
    std::string name;
    core::CloseOnExecWay way;
};

class CloseOnExecWays : public ::testing::TestWithParam<WayCase> {};

TEST_P(CloseOnExecWays, MarkEveryDescriptorAboveStandardError)
{
    const InheritedDescriptors inherited;
    ASSERT_EQ(inherited.numbers().front(), 3);
    for (const int fd : inherited.numbers()) {
        ASSERT_GT(fd, 2);
        ASSERT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    }
    const auto standard_before = standard_flags();
    const int errnum = core::mark_inherited_close_on_exec(GetParam().way);
    if (GetParam().way == core::CloseOnExecWay::close_range && (errnum == ENOSYS || errnum == EINVAL)) {
        GTEST_SKIP() << "this kernel cannot mark a range close-on-exec: " << core::os_error_text(errnum);
    }
    ASSERT_EQ(errnum, 0) << core::os_error_text(errnum);
    EXPECT_EQ(inherited.unmarked(), "");
    EXPECT_EQ(standard_flags(), standard_before);
}

INSTANTIATE_TEST_SUITE_P(Ways, CloseOnExecWays,
    ::testing::Values(WayCase {"CloseRange", core::CloseOnExecWay::close_range},
        WayCase {"ProcListing", core::CloseOnExecWay::proc_listing},
        WayCase {"UpToLimit", core::CloseOnExecWay::up_to_limit}),
    [](const ::testing::TestParamInfo<WayCase>& case_info) { return case_info.param.name; });

// On a simulated Linux 3.10 (no close_range), with /proc as it is, hidden or replaced: every
// inherited descriptor is marked all the same, and a listing that is not procfs is not trusted.
struct OldKernelCase {
    std::string name;
    std::string proc; // "procfs", "tmpfs" (hidden), "directory" (a plain directory with a listing)
    bool listing_works;
};

class CloseOnExecOnAnOldKernel : public ::testing::TestWithParam<OldKernelCase> {};

TEST_P(CloseOnExecOnAnOldKernel, MarksEveryInheritedDescriptor)
{
    const OldKernelCase& c = GetParam();
    // A plain directory listing only descriptor 3, for the case that puts it in the place of /proc.
    const rodereru::test::TempDir fake;
    std::filesystem::create_directories(fake.path() / "self/fd/3");
    const auto outcome =
        rodereru::test::run_in_private_mount_namespace([&]() -> std::expected<std::string, std::string> {
            const InheritedDescriptors inherited;
            // One more between the soft and the hard limit, as a parent leaves it that opened the
            // descriptor and then lowered the soft limit before starting the command.
            auto above_soft = descriptor_above_the_soft_limit();
            if (!above_soft) {
                return std::unexpected(above_soft.error());
            }
            if (c.proc == "tmpfs" && ::mount("tmpfs", "/proc", "tmpfs", 0, nullptr) != 0) {
                return std::unexpected("mount tmpfs: " + core::os_error_text(errno));
            }
            if (c.proc == "directory") {
                if (auto bound = rodereru::test::bind_mount(fake.path().string(), "/proc"); !bound) {
                    return std::unexpected(bound.error());
                }
            }
            if (const int errnum = rodereru::test::simulate_linux_3_10(); errnum != 0) {
                return std::unexpected("seccomp filter: " + core::os_error_text(errnum));
            }
            std::string report;
            const int close_range = core::mark_inherited_close_on_exec(core::CloseOnExecWay::close_range);
            report += "close_range: " + std::string(close_range == ENOSYS ? "ENOSYS" : "not ENOSYS") + "\n";
            const int listing = core::mark_inherited_close_on_exec(core::CloseOnExecWay::proc_listing);
            report += "listing: " + std::string(listing == 0 ? "works" : "refused") + "\n";
            // The listing may have marked them already: start again from none marked.
            for (const int fd : inherited.numbers()) {
                ::fcntl(fd, F_SETFD, 0);
            }
            ::fcntl(above_soft->get(), F_SETFD, 0);
            core::mark_inherited_close_on_exec();
            std::string unmarked = inherited.unmarked();
            if (unmarked.empty() && (::fcntl(above_soft->get(), F_GETFD) & FD_CLOEXEC) == 0) {
                unmarked = "the descriptor above the soft limit is not close-on-exec";
            }
            report += unmarked.empty() ? "all marked" : unmarked;
            return report;
        });
    RODERERU_ASSERT_CHILD_DONE(outcome);
    EXPECT_EQ(outcome.text,
        std::string("close_range: ENOSYS\nlisting: ") + (c.listing_works ? "works" : "refused") + "\nall marked");
}

INSTANTIATE_TEST_SUITE_P(Proc, CloseOnExecOnAnOldKernel,
    ::testing::Values(OldKernelCase {"Mounted", "procfs", true}, OldKernelCase {"HiddenByTmpfs", "tmpfs", false},
        OldKernelCase {"ReplacedByADirectory", "directory", false}),
    [](const ::testing::TestParamInfo<OldKernelCase>& case_info) { return case_info.param.name; });

} // namespace
