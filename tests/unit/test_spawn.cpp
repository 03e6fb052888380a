#include "rodereru/core/spawn.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "rodereru/core/close_on_exec.hpp"
#include "rodereru/core/fd.hpp"
#include "rodereru/core/text.hpp"
#include "test_fixtures.hpp"

namespace core = rodereru::core;

namespace {

using rodereru::test::count_open_fds;
using rodereru::test::UnstartablePrograms;

// What became of one start: the error number when it failed, else the child's exit status and
// standard output.
struct Outcome {
    int errnum = 0;
    int exit_status = -1;
    std::string out;

    bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& stream, const Outcome& outcome)
{
    return stream << "{errnum " << outcome.errnum << " (" << core::os_error_text(outcome.errnum) << "), exit status "
                  << outcome.exit_status << ", out \"" << outcome.out << "\"}";
}

// Prints the child's blocked and ignored signals and its open descriptors with what standard
// input is. The C library's own two signals (32 and 33) are left out: no program can set them, so
// they keep whatever the test's caller left.
const std::string kReport = "for set in SigBlk SigIgn; do"
                            "  mask=$(sed -n \"s/^$set:[[:space:]]*//p\" /proc/$$/status);"
                            "  echo \"$set $((0x$mask & ~0x180000000))\";"
                            "done; ls /proc/$$/fd; readlink /proc/$$/fd/0; exit 3";
const std::string kDefaultSignals = "SigBlk 0\nSigIgn 0\n";

struct StartCase {
    std::string name;
    std::string program; // "tmp:NAME": a program of UnstartablePrograms
    std::vector<std::string> args;
    core::StdinMode stdin_mode;
    Outcome expected;
};

const std::vector<StartCase> kStartCases = {
    {"Missing", "tmp:missing", {}, core::StdinMode::null_device, {ENOENT, -1, ""}},
    {"NotExecutable", "tmp:not-executable", {}, core::StdinMode::null_device, {EACCES, -1, ""}},
    {"NoInterpreterLine", "tmp:no-interpreter-line", {}, core::StdinMode::null_device, {ENOEXEC, -1, ""}},
    {"Directory", "tmp:a-directory", {}, core::StdinMode::null_device, {EACCES, -1, ""}},
    {"MissingInterpreter", "tmp:missing-interpreter", {}, core::StdinMode::null_device, {ENOENT, -1, ""}},
    {"RunsWithTheNullDevice", "/bin/sh", {"-c", kReport}, core::StdinMode::null_device,
        {0, 3, kDefaultSignals + "0\n1\n2\n/dev/null\n"}},
    {"RunsWithTheCallersInput", "/bin/sh", {"-c", kReport}, core::StdinMode::inherit,
        {0, 3, kDefaultSignals + "0\n1\n2\n/dev/zero\n"}},
    {"RelativePath", "bin/sh", {"-c", "exit 0"}, core::StdinMode::null_device, {EINVAL, -1, ""}},
};

// This process's signal state and standard input, changed for the lifetime of the object: the
// child must start with neither.
class CallerState {
public:
    CallerState()
        : saved_stdin_(::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3))
    {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        EXPECT_EQ(::sigaction(SIGUSR1, &ignore, &saved_usr1_), 0);
        sigset_t block;
        ::sigemptyset(&block);
        ::sigaddset(&block, SIGUSR2);
        EXPECT_EQ(::sigprocmask(SIG_BLOCK, &block, &saved_mask_), 0);
        const core::UniqueFd zero(::open("/dev/zero", O_RDONLY | O_CLOEXEC));
        EXPECT_EQ(::dup2(zero.get(), STDIN_FILENO), STDIN_FILENO);
    }
    CallerState(const CallerState&) = delete;
    CallerState& operator=(const CallerState&) = delete;
    ~CallerState()
    {
        ::dup2(saved_stdin_.get(), STDIN_FILENO);
        ::sigprocmask(SIG_SETMASK, &saved_mask_, nullptr);
        ::sigaction(SIGUSR1, &saved_usr1_, nullptr);
    }

private:
    core::UniqueFd saved_stdin_;
    struct sigaction saved_usr1_ {};
    sigset_t saved_mask_ {};
};

Outcome start_and_wait(const core::Command& command)
{
    auto out = core::make_pipe();
    auto err = core::make_pipe();
    if (!out || !err) {
        ADD_FAILURE() << "pipes";
        return {};
    }
    const auto pid = core::start_program(command, out->write_end.get(), err->write_end.get());
    out->write_end.reset();
    err->write_end.reset();
    if (!pid) {
        return Outcome {pid.error(), -1, ""};
    }
    const auto text = core::read_all(out->read_end.get());
    int status = 0;
    EXPECT_EQ(::waitpid(*pid, &status, 0), *pid);
    EXPECT_TRUE(WIFEXITED(status));
    return Outcome {0, WEXITSTATUS(status), text.value_or("(read failed)")};
}

class StartProgram : public ::testing::TestWithParam<StartCase> {};

// Every case, as the command starts its programs: a failed exec comes back as its error number,
// and a program that runs has only the caller's standard input (or the null device), its own
// output and error pipes, every signal at its default and nothing blocked.
TEST_P(StartProgram, ReportsTheExecAndCleansTheChild)
{
    const StartCase& c = GetParam();
    const UnstartablePrograms programs;
    const std::string program = programs.resolve(c.program);

    // As the command does at start-up: nothing this process inherited reaches the child.
    core::mark_inherited_close_on_exec();
    const CallerState caller;
    const std::size_t fds_before = count_open_fds();
    EXPECT_EQ(start_and_wait(core::Command {program, c.args, c.stdin_mode}), c.expected);
    EXPECT_EQ(count_open_fds(), fds_before);
    int status = 0;
    errno = 0;
    EXPECT_TRUE(::waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD) << "a child was left behind";
}

INSTANTIATE_TEST_SUITE_P(Cases, StartProgram, ::testing::ValuesIn(kStartCases),
    [](const ::testing::TestParamInfo<StartCase>& case_info) { return case_info.param.name; });

// A child that shares our memory until its exec must leave the C library's own state of this
// process alone. A raw clone() of the C library with CLONE_VM overwrote the process and thread ids
// that glibc before 2.25 caches in the thread's control block with -1: from then on raise()
// failed with EINVAL, pthread_kill() with ESRCH, and abort() crashed instead of ending the process
// by SIGABRT. These run on glibc 2.17 too (the spawn_on_glibc_2_17 test).
//
// Each check runs in a child of this process (a death test): a start reads the signal
// dispositions once, and the cases above must be the first to start a program in their process.
// The child reports what went wrong on standard error and ends with status 1.

void start_a_program_or_exit()
{
    const auto outcome = start_and_wait(core::Command {"/bin/sh", {"-c", "exit 0"}, core::StdinMode::null_device});
    if (outcome != Outcome {0, 0, ""}) {
        std::cerr << "the start: " << outcome << '\n';
        std::exit(1);
    }
}

volatile sig_atomic_t urgent_signals = 0;

[[noreturn]] void start_then_signal_self()
{
    start_a_program_or_exit();
    struct sigaction count {};
    count.sa_handler = [](int) { urgent_signals = urgent_signals + 1; };
    if (::sigaction(SIGURG, &count, nullptr) != 0) {
        std::cerr << "sigaction: " << core::os_error_text(errno) << '\n';
        std::exit(1);
    }
    errno = 0;
    const int raised = ::raise(SIGURG);
    const int raise_errnum = errno;
    // Signal 0 checks that the thread can be signalled.
    const int errnum = ::pthread_kill(::pthread_self(), 0);
    if (raised != 0 || urgent_signals != 1 || errnum != 0) {
        std::cerr << "raise: " << raised << " (" << core::os_error_text(raise_errnum) << "), the handler ran "
                  << urgent_signals << " times; pthread_kill: " << core::os_error_text(errnum) << '\n';
        std::exit(1);
    }
    std::exit(0);
}

[[noreturn]] void start_then_abort()
{
    // Without a core file.
    const rlimit no_core {};
    ::setrlimit(RLIMIT_CORE, &no_core);
    start_a_program_or_exit();
    std::abort();
}

// Text that this process put into standard output's stdio buffer before a start goes out as it
// would have without the start: only what the child leaves there (a preloaded exec hook writing
// through stdio) is dropped after it. Standard output is a pipe here, read back at the end.
[[noreturn]] void buffer_then_start()
{
    (void)std::fflush(stdout);
    auto output = core::make_pipe();
    if (!output || ::dup2(output->write_end.get(), STDOUT_FILENO) != STDOUT_FILENO) {
        std::cerr << "standard output on a pipe: " << core::os_error_text(errno) << '\n';
        std::exit(1);
    }
    output->write_end.reset();
    // No line feed: nothing but a flush sends it on its way.
    (void)std::fputs("written before the start", stdout);
    start_a_program_or_exit();
    (void)std::fputs(", and after it", stdout);
    (void)std::fflush(stdout);
    ::close(STDOUT_FILENO);
    const auto written = core::read_all(output->read_end.get());
    if (written != "written before the start, and after it") {
        std::cerr << "standard output got \"" << written.value_or("(read failed)") << "\"\n";
        std::exit(1);
    }
    std::exit(0);
}

TEST(AfterAStartDeathTest, TextBufferedBeforeTheStartStillGoesOut)
{
    EXPECT_EXIT(buffer_then_start(), ::testing::ExitedWithCode(0), "^$");
}

TEST(AfterAStartDeathTest, TheProcessStillSignalsItself)
{
    EXPECT_EXIT(start_then_signal_self(), ::testing::ExitedWithCode(0), "^$");
}

TEST(AfterAStartDeathTest, AbortEndsTheProcessBySigabrt)
{
    EXPECT_EXIT(start_then_abort(), ::testing::KilledBySignal(SIGABRT), "^$");
}

// A program does not outlive the process that started it. A child of this process starts a long
// sleep, writes its pid to a pipe of ours and ends at once. The sleep must end with it.

// Whether the process still runs: it exists and is not a zombie (an orphan that has ended waits for
// the system to collect it).
bool process_runs(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto name_end = text.rfind(')');
    return name_end != std::string::npos && text.compare(name_end, 4, ") Z ") != 0;
}

// The first line written to the pipe, waiting at most five seconds for it.
std::string first_line(int fd)
{
    std::string text;
    for (int rounds = 0; rounds < 500 && text.find('\n') == std::string::npos; ++rounds) {
        pollfd entry {fd, POLLIN, 0};
        if (::poll(&entry, 1, 10) == 1) {
            char chunk[64];
            const ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n <= 0) {
                break;
            }
            text.append(chunk, static_cast<std::size_t>(n));
        }
    }
    return text.substr(0, text.find('\n'));
}

TEST(AfterAStart, TheProgramEndsWithTheProcessThatStartedIt)
{
    auto pids = core::make_pipe();
    ASSERT_TRUE(pids.has_value());
    const pid_t starter = ::fork();
    ASSERT_GE(starter, 0);
    if (starter == 0) {
        const core::Command command {"/bin/sh", {"-c", "exec sleep 30"}, core::StdinMode::null_device};
        const auto started = core::start_program(command, pids->write_end.get(), pids->write_end.get());
        if (!started) {
            ::_exit(1);
        }
        const std::string line = std::to_string(*started) + "\n";
        ::_exit(core::write_all(pids->write_end.get(), line) == 0 ? 0 : 1);
    }
    pids->write_end.reset();
    int status = 0;
    ASSERT_EQ(::waitpid(starter, &status, 0), starter);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the start failed";
    const std::string line = first_line(pids->read_end.get());
    ASSERT_FALSE(line.empty()) << "no pid came through the pipe";
    const pid_t program = std::stoi(line);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (process_runs(program) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const bool outlived = process_runs(program);
    if (outlived) {
        ::kill(program, SIGKILL);
    }
    EXPECT_FALSE(outlived) << "the program (pid " << program << ") still runs after its starter ended";
}

} // namespace
