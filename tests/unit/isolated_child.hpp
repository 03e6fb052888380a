#pragma once

// Runs a piece of a test in a forked child that has its own private mount namespace, so that the
// child can bind-mount fixtures over system paths (/etc/passwd, entries of /proc) without
// touching the host. The child reports a text back through a pipe.

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <expected>
#include <functional>
#include <string>

#include "rodereru/core/fd.hpp"

namespace rodereru::test {

struct ChildOutcome {
    enum class Kind { done, setup_failed, skipped } kind = Kind::setup_failed;
    std::string text; // the body's output, or why set-up failed or was skipped
};

// `body` runs in the child after it entered a private mount namespace. It returns its output,
// or an error text when its own set-up failed. Needs root; reports "skipped" when the system
// refuses a new mount namespace.
inline ChildOutcome run_in_private_mount_namespace(const std::function<std::expected<std::string, std::string>()>& body)
{
    constexpr int kDone = 0;
    constexpr int kSetupFailed = 1;
    constexpr int kSkipped = 77;

    int fds[2] = {-1, -1};
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return {ChildOutcome::Kind::setup_failed, std::string("pipe2: ") + std::strerror(errno)};
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return {ChildOutcome::Kind::setup_failed, std::string("fork: ") + std::strerror(errno)};
    }
    if (pid == 0) {
        ::close(fds[0]);
        int status = kDone;
        std::string text;
        if (::unshare(CLONE_NEWNS) != 0) {
            status = kSkipped;
            text = std::string("cannot create a mount namespace: ") + std::strerror(errno);
        } else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            status = kSkipped;
            text = std::string("cannot make mounts private: ") + std::strerror(errno);
        } else {
            auto result = body();
            status = result ? kDone : kSetupFailed;
            text = result ? *result : result.error();
        }
        (void)core::write_all(fds[1], text);
        ::_exit(status);
    }
    ::close(fds[1]);
    std::string text;
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::read(fds[0], chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        text.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int wait_status = 0;
    while (::waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(wait_status)) {
        return {ChildOutcome::Kind::setup_failed, "child did not exit normally: " + text};
    }
    switch (WEXITSTATUS(wait_status)) {
    case kDone: return {ChildOutcome::Kind::done, text};
    case kSkipped: return {ChildOutcome::Kind::skipped, text};
    default: return {ChildOutcome::Kind::setup_failed, text};
    }
}

// Bind-mounts `source` over `target` inside the child's private namespace.
inline std::expected<void, std::string> bind_mount(const std::string& source, const std::string& target)
{
    if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        return std::unexpected("bind " + source + " over " + target + ": " + std::strerror(errno));
    }
    return {};
}

} // namespace rodereru::test

// Skips the test where the child could not have its namespace, fails it where the child's own
// set-up failed; the test goes on with the child's text otherwise.
#define RODERERU_ASSERT_CHILD_DONE(outcome)                                                                            \
    do {                                                                                                               \
        if ((outcome).kind == ::rodereru::test::ChildOutcome::Kind::skipped) {                                         \
            GTEST_SKIP() << (outcome).text;                                                                            \
        }                                                                                                              \
        ASSERT_EQ((outcome).kind, ::rodereru::test::ChildOutcome::Kind::done) << (outcome).text;                       \
    } while (false)
