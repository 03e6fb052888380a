/*
 * Runs real child programs and checks what is captured from them, how they are started and how a
 * time limit ends them. Most tests go through run_captured, which gives either both output streams
 * with the raw wait status, or an error with its stage and error number. The late-look tests take
 * the pieces apart, using make_pipe, start_program and collect_until, to begin watching after the
 * deadline. Several tests also check that no child is left to collect and that the count of open
 * descriptors is unchanged. Timing checks use the steady clock, so changes to the system time do
 * not disturb them.
 */
#include "rodereru/core/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "old_kernel_filter.hpp"
#include "rodereru/core/close_on_exec.hpp"
#include "rodereru/core/fd.hpp"
#include "rodereru/core/text.hpp"
#include "test_fixtures.hpp"

namespace core = rodereru::core;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

using rodereru::test::count_open_fds;
using rodereru::test::TempDir;
using rodereru::test::UnstartablePrograms;
using rodereru::test::write_file;

const std::string kShell = "/bin/sh";
// Set by the build to the directory that holds the helper scripts, such as emit.sh.
const std::string kPrograms = RODERERU_TEST_PROGRAMS;

// Wraps a script as "/bin/sh -c script". Unless told otherwise, the child reads from the null
// device, so it cannot consume the input of the test run.
core::Command shell(std::string script, core::StdinMode mode = core::StdinMode::null_device)
{
    return core::Command {kShell, {"-c", std::move(script)}, mode};
}

// Sets the time limit and leaves the other limits at their defaults.
core::RunLimits limited(std::chrono::milliseconds limit)
{
    core::RunLimits limits;
    limits.time_limit = limit;
    return limits;
}

// The cast drops fractions of a millisecond, so a lower bound checked against the result is never
// met by rounding up.
std::chrono::milliseconds elapsed_since(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

// True when this process has no child at all, collected or not.
bool no_children_left()
{
    int status = 0;
    errno = 0;
    // With WNOHANG, waitpid gives 0 for a child still running and a pid for one that has ended;
    // ECHILD alone means there is none. An ended child found here is collected by the call, so
    // asking again may give a different answer.
    return ::waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
}

// Repeats the unit and cuts the text at exactly the given size: "x\n" with size 5 gives "x\nx\nx".
// The unit must not be empty, or the loop would not end for a size above 0.
std::string repeat_to_size(std::string_view unit, std::size_t size)
{
    std::string text;
    // The loop can overshoot by less than one unit, and this leaves room for it.
    text.reserve(size + unit.size());
    while (text.size() < size) {
        text += unit;
    }
    text.resize(size);
    return text;
}

// A line feed at the end adds no empty last line, and a last line without one still counts.
std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Puts the given descriptor on this process's standard input for the lifetime of the object.
class StdinReplacement {
public:
    // The old input is saved on a descriptor of 3 or above, clear of the standard three, and
    // marked close-on-exec so that a child does not receive it. If standard input was closed,
    // there is nothing to save.
    explicit StdinReplacement(int fd)
        : saved_(::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3))
    {
        // dup2 clears close-on-exec on the new descriptor, so a child that inherits standard input
        // does get it, even when the source was opened with O_CLOEXEC.
        EXPECT_EQ(::dup2(fd, STDIN_FILENO), STDIN_FILENO);
    }
    StdinReplacement(const StdinReplacement&) = delete;
    StdinReplacement& operator=(const StdinReplacement&) = delete;
    ~StdinReplacement()
    {
        // Restores the earlier state in either case: the saved input comes back, or the descriptor
        // is closed again if it was closed before.
        if (saved_) {
            ::dup2(saved_.get(), STDIN_FILENO);
        } else {
            ::close(STDIN_FILENO);
        }
    }

private:
    core::UniqueFd saved_;
};

// ---------------------------------------------------------------------------------------------
// Output and exit status

struct StatusCase {
    std::string name;
    // The exit code handed to the script, from 0 to 255, the range an exit status can carry.
    int code;
    std::string out;
    std::string err;
};

class ProcessStatus : public ::testing::TestWithParam<StatusCase> {};

// emit.sh is given the exit code and the text for each stream. A non-zero exit is still a result
// and not an error, and bytes that are not UTF-8 come back unchanged.
TEST_P(ProcessStatus, CapturesBothStreamsAndTheRawExitStatus)
{
    const StatusCase& c = GetParam();
    const core::Command command {kPrograms + "/emit.sh", {std::to_string(c.code), c.out, c.err}};
    const auto result = core::run_captured(command);
    ASSERT_TRUE(result.has_value()) << core::os_error_text(result.error().errnum);
    EXPECT_EQ(result->out, c.out);
    EXPECT_EQ(result->err, c.err);
    ASSERT_TRUE(WIFEXITED(result->wait_status));
    EXPECT_EQ(WEXITSTATUS(result->wait_status), c.code);
    // The code sits in the second byte of the status: 42 gives 42 << 8, which is 10752.
    EXPECT_EQ(result->wait_status, c.code << 8); // the raw status, not a decoded code
    EXPECT_EQ(core::exited_successfully(result->wait_status), c.code == 0);
}

INSTANTIATE_TEST_SUITE_P(Programs, ProcessStatus,
    ::testing::Values(StatusCase {"ZeroWithOutput", 0, "hello\n", ""}, StatusCase {"ZeroSilent", 0, "", ""},
        StatusCase {"OneWithError", 1, "", "boom\n"}, StatusCase {"BothWithoutLineFeed", 42, "partial", "why"},
        StatusCase {"Highest", 255, "x", "y"}, StatusCase {"InvalidUtf8", 3, "\xff\xfe not utf-8", "\xc3"}),
    [](const ::testing::TestParamInfo<StatusCase>& case_info) { return case_info.param.name; });

class ProcessSignal : public ::testing::TestWithParam<int> {};

// The shell sends the signal to itself, so "after" is not printed. What was written before the
// signal must still be returned, and death by a signal is a result, not an error.
TEST_P(ProcessSignal, ReportsDeathBySignalAsRawStatus)
{
    const int signal_number = GetParam();
    const auto result =
        core::run_captured(shell("echo before; kill -" + std::to_string(signal_number) + " $$; echo after"));
    ASSERT_TRUE(result.has_value()) << core::os_error_text(result.error().errnum);
    EXPECT_EQ(result->out, "before\n");
    ASSERT_TRUE(WIFSIGNALED(result->wait_status));
    EXPECT_EQ(WTERMSIG(result->wait_status), signal_number);
    // The low seven bits hold the signal and 0x80 marks a core image. Without one, the status is
    // the bare number, such as 9 for SIGKILL.
    EXPECT_EQ(result->wait_status, signal_number); // no core image for these signals
    EXPECT_FALSE(core::exited_successfully(result->wait_status));
}

// These four signals end a process by default without writing a core image, which the exact
// comparison of the status relies on.
INSTANTIATE_TEST_SUITE_P(Signals, ProcessSignal, ::testing::Values(SIGHUP, SIGKILL, SIGUSR1, SIGTERM),
    [](const ::testing::TestParamInfo<int>& case_info) { return "Signal" + std::to_string(case_info.param); });

// ---------------------------------------------------------------------------------------------
// How the child is started

TEST(ProcessStart, PassesArgumentsVerbatimWithThePathAsArgvZero)
{
    // The kernel shows the argument list of the shell here, with a NUL after each argument.
    const std::string script = "cat /proc/$$/cmdline";
    // After "-c script" the shell takes the first further word as $0 and the rest as positional
    // parameters, so none of them is run. They would change visibly if a shell had expanded or
    // split them on the way.
    const std::vector<std::string> extra = {"name", "a b", "", "*", "$HOME", ";", "'\"", "\xff"};
    core::Command command = shell(script);
    command.args.insert(command.args.end(), extra.begin(), extra.end());

    const auto result = core::run_captured(command);
    ASSERT_TRUE(result.has_value()) << core::os_error_text(result.error().errnum);
    std::string expected;
    // An empty argument shows up as a lone NUL, so one that was dropped would be noticed.
    for (const std::string& word : std::vector<std::string> {kShell, "-c", script}) {
        expected += word;
        expected += '\0';
    }
    for (const std::string& word : extra) {
        expected += word;
        expected += '\0';
    }
    EXPECT_EQ(result->out, expected);
}

TEST(ProcessStart, InheritsEnvironmentAndWorkingDirectory)
{
    // The variable is set for this run and removed before the first check of the result, because a
    // failing ASSERT would return and leave it to the tests that follow.
    ASSERT_EQ(::setenv("RODERERU_PROCESS_TEST", "a value; with $ signs", 1), 0);
    const auto result = core::run_captured(shell("printf '%s\\n' \"$RODERERU_PROCESS_TEST\"; pwd -P"));
    ::unsetenv("RODERERU_PROCESS_TEST");
    ASSERT_TRUE(result.has_value()) << core::os_error_text(result.error().errnum);
    // "pwd -P" prints the path with links resolved, so the expected directory has to be made
    // canonical as well.
    EXPECT_EQ(result->out, "a value; with $ signs\n" + fs::canonical(fs::current_path()).string() + "\n");
}

struct SpawnFailureCase {
    std::string name;
    // Paths without the "tmp:" prefix stand for themselves, among them the names that must be
    // refused.
    std::string program; // "tmp:NAME": a program of UnstartablePrograms
    std::vector<std::string> args;
    int errnum;
    std::string text;
};

class ProcessSpawnFailure : public ::testing::TestWithParam<SpawnFailureCase> {};

// A program that cannot be started gives an error at the spawn stage, not a child that exits with
// some code. The number and its text are both checked, and neither a descriptor nor a child may
// stay behind.
TEST_P(ProcessSpawnFailure, IsReportedAtTheSpawnStageWithTheSystemError)
{
    const SpawnFailureCase& c = GetParam();
    const UnstartablePrograms programs;
    const std::string program = programs.resolve(c.program);
    // Counted after the helper programs are set up, so that anything they hold open is in both
    // counts.
    const std::size_t fds_before = count_open_fds();
    const auto result = core::run_captured(core::Command {program, c.args});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().stage, core::RunStage::spawn);
    EXPECT_EQ(result.error().errnum, c.errnum) << core::os_error_text(result.error().errnum);
    EXPECT_EQ(core::os_error_text(result.error().errnum), c.text);
    EXPECT_EQ(count_open_fds(), fds_before);
    EXPECT_TRUE(no_children_left());
}

// Strings with a NUL need an explicit length, or the literal would end there: 10 is 7 for
// "/bin/sh", 1 for the NUL and 2 for "-x". Names that do not start with a slash give EINVAL,
// although a shell would have found "sh" in PATH.
INSTANTIATE_TEST_SUITE_P(Programs, ProcessSpawnFailure,
    ::testing::Values(SpawnFailureCase {"MissingDirectory", "/nonexistent-rodereru-dir/program", {}, ENOENT,
                          "No such file or directory (os error 2)"},
        SpawnFailureCase {"MissingFile", "tmp:missing", {}, ENOENT, "No such file or directory (os error 2)"},
        SpawnFailureCase {"NotExecutable", "tmp:not-executable", {}, EACCES, "Permission denied (os error 13)"},
        SpawnFailureCase {"Directory", "tmp:a-directory", {}, EACCES, "Permission denied (os error 13)"},
        // Never looked up in PATH or against the working directory.
        SpawnFailureCase {"BareName", "sh", {"-c", "exit 0"}, EINVAL, "Invalid argument (os error 22)"},
        SpawnFailureCase {"RelativePath", "bin/sh", {"-c", "exit 0"}, EINVAL, "Invalid argument (os error 22)"},
        // A NUL would cut the text short and run or pass something else.
        SpawnFailureCase {
            "NulInPath", std::string("/bin/sh\0-x", 10), {"-c", "exit 0"}, EINVAL, "Invalid argument (os error 22)"},
        SpawnFailureCase {"NulInArgument", "/bin/sh", {"-c", std::string("exit 0\0; exit 1", 15)}, EINVAL,
            "Invalid argument (os error 22)"}),
    [](const ::testing::TestParamInfo<SpawnFailureCase>& case_info) { return case_info.param.name; });

// ---------------------------------------------------------------------------------------------
// Descriptors and standard input

class ProcessDescriptors : public ::testing::TestWithParam<core::StdinMode> {};

// Runs once for each standard input mode. The shell lists its own descriptors and then resolves
// the first three, which shows both what leaked and where the standard ones lead.
TEST_P(ProcessDescriptors, ChildSeesOnlyTheStandardThree)
{
    // Descriptors the caller left inheritable must still not reach the child.
    core::UniqueFd leaky_file(::open("/dev/null", O_RDONLY));
    ASSERT_TRUE(leaky_file);
    std::array<int, 2> leaky_pipe {};
    // pipe, like the open above without O_CLOEXEC, leaves its descriptors inheritable, so they
    // would show up in the child unless something marks them.
    ASSERT_EQ(::pipe(leaky_pipe.data()), 0);
    const core::UniqueFd leaky_read(leaky_pipe[0]);
    const core::UniqueFd leaky_write(leaky_pipe[1]);
    core::UniqueFd stdin_source(::open("/dev/zero", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(stdin_source);
    const StdinReplacement replacement(stdin_source.get());
    // Has to come after the descriptors above are opened, since it can mark only what exists at
    // the time of the call.
    core::mark_inherited_close_on_exec(); // as the command does at start-up

    const auto result =
        core::run_captured(shell("ls /proc/$$/fd; readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2", GetParam()));
    ASSERT_TRUE(result.has_value()) << core::os_error_text(result.error().errnum);
    EXPECT_EQ(result->err, "");
    const std::vector<std::string> lines = lines_of(result->out);
    // Three names from ls and three targets from readlink. A leaked descriptor would add a line.
    ASSERT_EQ(lines.size(), 6U) << result->out;
    EXPECT_EQ(lines[0], "0");
    EXPECT_EQ(lines[1], "1");
    EXPECT_EQ(lines[2], "2");
    // The caller's input is /dev/zero here, so the two modes give different answers.
    EXPECT_EQ(lines[3], GetParam() == core::StdinMode::null_device ? "/dev/null" : "/dev/zero");
    EXPECT_EQ(lines[4].rfind("pipe:", 0), 0U) << lines[4];
    EXPECT_EQ(lines[5].rfind("pipe:", 0), 0U) << lines[5];
    EXPECT_NE(lines[4], lines[5]); // two separate pipes
}

// Gives the enum a readable name, which both suites for the input modes use for their cases.
std::string stdin_mode_name(core::StdinMode mode)
{
    return mode == core::StdinMode::null_device ? "NullDevice" : "Inherited";
}

INSTANTIATE_TEST_SUITE_P(StdinModes, ProcessDescriptors,
    ::testing::Values(core::StdinMode::null_device, core::StdinMode::inherit),
    [](const ::testing::TestParamInfo<core::StdinMode>& case_info) { return stdin_mode_name(case_info.param); });

struct StdinCase {
    core::StdinMode mode;
    bool sees_caller_input;
};

class ProcessStdin : public ::testing::TestWithParam<StdinCase> {};

// cat copies its input to its output, so the result shows what the child was given. In the null
// device mode the output is empty, although the caller's input holds text.
TEST_P(ProcessStdin, IsTheNullDeviceOrTheCallersInput)
{
    const std::string input = "from the caller\n";
    TempDir dir;
    write_file(dir.path() / "input", input, fs::perms::owner_read | fs::perms::owner_write);
    // The file is opened afresh, so its offset is 0 and an inheriting child reads it from the
    // start.
    const core::UniqueFd source(::open((dir.path() / "input").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(source);
    const StdinReplacement replacement(source.get());

    const auto result = core::run_captured(core::Command {"/bin/cat", {}, GetParam().mode});
    ASSERT_TRUE(result.has_value()) << core::os_error_text(result.error().errnum);
    EXPECT_TRUE(core::exited_successfully(result->wait_status));
    EXPECT_EQ(result->out, GetParam().sees_caller_input ? input : "");
}

INSTANTIATE_TEST_SUITE_P(StdinModes, ProcessStdin,
    ::testing::Values(StdinCase {core::StdinMode::null_device, false}, StdinCase {core::StdinMode::inherit, true}),
    [](const ::testing::TestParamInfo<StdinCase>& case_info) { return stdin_mode_name(case_info.param.mode); });

// ---------------------------------------------------------------------------------------------
// Draining

struct LargeOutputCase {
    std::string name;
    std::string script; // OUT and ERR stand for the byte counts
    std::optional<std::chrono::milliseconds> limit;
};

class ProcessLargeOutput : public ::testing::TestWithParam<LargeOutputCase> {};

// Both sizes are far above what a pipe holds by default on Linux, so the child blocks as soon as
// one stream is not read. Reading one stream to its end before the other would hang in at least
// one of the orders.
TEST_P(ProcessLargeOutput, NeverStallsAndKeepsEveryByte)
{
    // 5,242,897 and 3,145,733 bytes. Neither is a multiple of the four-byte line, so each stream
    // ends in the middle of a line and a lost tail is noticed.
    constexpr std::size_t kOutSize = 5 * 1024 * 1024 + 17;
    constexpr std::size_t kErrSize = 3 * 1024 * 1024 + 5;
    std::string script = GetParam().script;
    for (const auto& [word, size] : {std::pair {"OUT", kOutSize}, std::pair {"ERR", kErrSize}}) {
        // Each search starts from the beginning again. That ends because the digits put in contain
        // neither word, and the lower-case "out" and "err" of the script are not matched.
        for (std::size_t at = script.find(word); at != std::string::npos; at = script.find(word)) {
            script.replace(at, 3, std::to_string(size));
        }
    }
    core::RunLimits limits;
    limits.time_limit = GetParam().limit;

    const auto result = core::run_captured(shell(script), limits);
    ASSERT_TRUE(result.has_value()) << core::os_error_text(result.error().errnum);
    EXPECT_TRUE(core::exited_successfully(result->wait_status));
    // The sizes are compared first, since they show more clearly than the text how much is
    // missing.
    ASSERT_EQ(result->out.size(), kOutSize);
    ASSERT_EQ(result->err.size(), kErrSize);
    // Compared inside EXPECT_TRUE, so that a failure does not print megabytes of text.
    EXPECT_TRUE(result->out == repeat_to_size("out\n", kOutSize));
    EXPECT_TRUE(result->err == repeat_to_size("err\n", kErrSize));
}

INSTANTIATE_TEST_SUITE_P(Orders, ProcessLargeOutput,
    ::testing::Values(LargeOutputCase {"OutThenErr", "yes out | head -c OUT; yes err | head -c ERR >&2", std::nullopt},
        LargeOutputCase {"ErrThenOut", "yes err | head -c ERR >&2; yes out | head -c OUT", std::nullopt},
        LargeOutputCase {"AtOnce", "yes out | head -c OUT & yes err | head -c ERR >&2; wait", std::nullopt},
        LargeOutputCase {"OutThenErrLimited", "yes out | head -c OUT; yes err | head -c ERR >&2", 60s},
        LargeOutputCase {"ErrThenOutLimited", "yes err | head -c ERR >&2; yes out | head -c OUT", 60s},
        LargeOutputCase {"AtOnceLimited", "yes out | head -c OUT & yes err | head -c ERR >&2; wait", 60s}),
    [](const ::testing::TestParamInfo<LargeOutputCase>& case_info) { return case_info.param.name; });

struct LingeringCase {
    std::string name;
    std::string script;
    std::optional<std::chrono::milliseconds> limit;
    std::string out;
    // Lower and upper bound of the running time: the first shows that the call did wait, the
    // second that it stopped waiting.
    std::chrono::milliseconds at_least;
    std::chrono::milliseconds below;
    bool still_running; // the background process outlives the call
};

class ProcessLingeringPipe : public ::testing::TestWithParam<LingeringCase> {};

// The child ends at once but leaves a background process holding both pipes. The script prints
// that process's pid on standard error so that one still running can be ended here.
TEST_P(ProcessLingeringPipe, DrainsToTheEndOrUntilTheLimit)
{
    // Without a limit, or with a later one, the late line is waited for. At the limit the drain
    // stops, and the result is still a success with status 7, since the child itself ended in
    // time.
    const LingeringCase& c = GetParam();
    core::RunLimits limits;
    limits.time_limit = c.limit;
    const Clock::time_point start = Clock::now();
    const auto result = core::run_captured(shell(c.script), limits);
    const auto took = elapsed_since(start);

    ASSERT_TRUE(result.has_value()) << core::os_error_text(result.error().errnum);
    if (c.still_running) {
        const pid_t lingering = std::atoi(result->err.c_str());
        // Guards the kill below: pid 0 would signal the test's own process group, and atoi gives 0
        // for text that is no number.
        ASSERT_GT(lingering, 1) << result->err;
        ::kill(lingering, SIGKILL);
    }

    ASSERT_TRUE(WIFEXITED(result->wait_status));
    EXPECT_EQ(WEXITSTATUS(result->wait_status), 7);
    EXPECT_EQ(result->out, c.out);
    EXPECT_GE(took, c.at_least);
    EXPECT_LT(took, c.below);
    // The background process is a child of the shell and not of this process, so it does not count
    // here even while it runs.
    EXPECT_TRUE(no_children_left());
}

// The third row has its sleep hold the pipes for 20 seconds, so a return between 500 ms and 1000
// ms can come only from the limit.
INSTANTIATE_TEST_SUITE_P(Limits, ProcessLingeringPipe,
    ::testing::Values(LingeringCase {"NoLimitReadsToTheEnd", "(sleep 0.4; echo late) & echo $! >&2; echo early; exit 7",
                          std::nullopt, "early\nlate\n", 400ms, 3000ms, false},
        LingeringCase {"LimitLaterThanTheEnd", "(sleep 0.4; echo late) & echo $! >&2; echo early; exit 7", 20s,
            "early\nlate\n", 400ms, 3000ms, false},
        LingeringCase {"LimitStopsTheDrain", "/bin/sleep 20 & echo $! >&2; echo early; exit 7", 500ms, "early\n", 500ms,
            1000ms, true}),
    [](const ::testing::TestParamInfo<LingeringCase>& case_info) { return case_info.param.name; });

// ---------------------------------------------------------------------------------------------
// Time limit

struct OverrunCase {
    std::string name;
    core::Command command;
};

class ProcessOverrun : public ::testing::TestWithParam<OverrunCase> {};

// A child still running at the limit is killed and collected before the call returns, so nothing
// is left for the caller to clean up.
TEST_P(ProcessOverrun, IsKilledAndReapedAtTheLimit)
{
    const std::size_t fds_before = count_open_fds();
    const Clock::time_point start = Clock::now();
    const auto result = core::run_captured(GetParam().command, limited(300ms));
    const auto took = elapsed_since(start);

    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().stage, core::RunStage::timeout);
    // A timeout is no system error, so the error number stays 0.
    EXPECT_EQ(result.error().errnum, 0);
    EXPECT_GE(took, 300ms);
    // The programs would run for 10 seconds. Twice the limit is allowed for the kill, the
    // collection and a loaded machine.
    EXPECT_LT(took, 600ms);
    EXPECT_TRUE(no_children_left());
    EXPECT_EQ(count_open_fds(), fds_before);
}

// What the second program writes before the limit does not turn the timeout into a result. Its
// "exec" replaces the shell, so the kill reaches the sleep itself and leaves no background
// process.
INSTANTIATE_TEST_SUITE_P(Children, ProcessOverrun,
    ::testing::Values(OverrunCase {"Silent", core::Command {"/bin/sleep", {"10"}}},
        OverrunCase {"AfterWriting", shell("echo partial; echo partial >&2; exec /bin/sleep 10")}),
    [](const ::testing::TestParamInfo<OverrunCase>& case_info) { return case_info.param.name; });

struct QuickChildCase {
    std::string name;
    core::Command command;
};

class ProcessQuickChild : public ::testing::TestWithParam<QuickChildCase> {};

// A fixed sleep in the wait loop would show as a delay after a child that exits at once. The child
// that closes its output before it ends leaves nothing but its exit to wake the loop. Each run with
// a time limit is paired with one without (which simply blocks until the end), so that the load of
// the machine cancels out: the limited run may not be slower by more than a few milliseconds.
TEST_P(ProcessQuickChild, IsNoticedAsSoonAsItEnds)
{
    // Gives the time of one complete run in microseconds, fine enough for the difference of two
    // short runs.
    const auto timed = [](const core::RunLimits& limits) {
        const Clock::time_point start = Clock::now();
        const auto result = core::run_captured(GetParam().command, limits);
        const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
        EXPECT_TRUE(result.has_value() && core::exited_successfully(result->wait_status));
        return elapsed;
    };
    std::vector<std::chrono::microseconds> extra;
    for (int run = 0; run < 21; ++run) {
        // The limit of 30 seconds is far beyond either program, so it selects the way of waiting
        // without ever ending the run.
        const auto limited_time = timed(limited(30s));
        const auto blocking_time = timed(core::RunLimits {});
        // The difference may be negative when the blocking run was the slower one.
        extra.push_back(limited_time - blocking_time);
    }
    std::ranges::sort(extra);
    // The middle of the 21 sorted differences, index 10, so up to ten runs delayed by the machine
    // do not decide the result.
    EXPECT_LT(extra[extra.size() / 2], 10ms);
}

INSTANTIATE_TEST_SUITE_P(Children, ProcessQuickChild,
    ::testing::Values(QuickChildCase {"Direct", core::Command {"/bin/true", {}}},
        QuickChildCase {"OutputClosedFirst", shell("exec >&- 2>&-; sleep 0.05")}),
    [](const ::testing::TestParamInfo<QuickChildCase>& case_info) { return case_info.param.name; });

// Runs in a forked child on a simulated Linux 3.10, without process descriptors. Returns the
// number of failed checks.
int run_without_process_descriptors()
{
    int failures = 0;
    // Failures are printed and counted, because a failed EXPECT in a forked child would not be
    // known to the parent.
    const auto check = [&failures](bool ok, const char* what) {
        if (!ok) {
            std::fprintf(stderr, "failed: %s\n", what);
            ++failures;
        }
    };
    // A seccomp filter cannot be removed once installed, so this has to stay in a process that
    // ends afterwards.
    check(rodereru::test::simulate_linux_3_10() == 0, "seccomp filter");
    errno = 0;
    // Proves that the filter works. Otherwise the checks below could pass by way of process
    // descriptors and show nothing about the fallback.
    check(::syscall(SYS_pidfd_open, ::getpid(), 0) == -1 && errno == ENOSYS, "pidfd_open gives ENOSYS");

    core::RunLimits limits = limited(300ms);
    // The period at which the child is looked at when its end cannot be waited for directly.
    limits.fallback_poll = 20ms;

    Clock::time_point start = Clock::now();
    const auto overrun = core::run_captured(core::Command {"/bin/sleep", {"10"}}, limits);
    auto took = elapsed_since(start);
    check(!overrun && overrun.error().stage == core::RunStage::timeout, "overrun gives a timeout");
    // The same bounds as with process descriptors: the periodic check may not push the timeout far
    // beyond the 300 ms.
    check(took >= 300ms && took < 600ms, "overrun stopped near the limit");
    check(no_children_left(), "overrun reaped");

    // With 30 seconds to spare, a quick return shows that the child's end was noticed and not the
    // limit.
    limits.time_limit = 30s;
    start = Clock::now();
    const auto quick = core::run_captured(core::Command {kPrograms + "/emit.sh", {"3", "out", "err"}}, limits);
    took = elapsed_since(start);
    check(quick.has_value(), "quick child runs");
    if (quick) {
        check(WIFEXITED(quick->wait_status) && WEXITSTATUS(quick->wait_status) == 3, "quick child status");
        check(quick->out == "out" && quick->err == "err", "quick child output");
    }
    // 500 ms is 25 periods of 20 ms, which leaves room for starting the script on a busy machine.
    check(took < 500ms, "quick child noticed within a few periods");
    check(no_children_left(), "quick child reaped");
    return failures;
}

// EXPECT_EXIT runs the statement in a process of its own, and the count of failures becomes its
// exit code, so 0 means that every check passed. _Exit skips exit handlers and static destructors
// there. googletest runs suites whose name ends in DeathTest before the others.
TEST(ProcessTimeLimitDeathTest, FallsBackToPeriodicChecksWithoutProcessDescriptors)
{
    EXPECT_EXIT(std::_Exit(run_without_process_descriptors()), ::testing::ExitedWithCode(0), "");
}

// A run found past its limit by the time it first looks (the command was stopped or starved right
// after the start): a child that has ended by then is judged by what it wrote, and only one still
// running is a timeout. The child is started as run_captured starts it, and left to end (but not
// collected) before the watch begins with its deadline already behind it.
struct LateLookCase {
    std::string name;
    std::string script;
    bool ended;                     // waited for before the watch
    // When set, the text must match exactly; when empty, the other fields of the outcome are not
    // looked at.
    std::optional<std::string> out; // nothing: a timeout
    std::string err;                // "PID" stands for a background process left holding both pipes
};

class ProcessLateLook : public ::testing::TestWithParam<LateLookCase> {};

// Does by hand what comes before the watch, so that the child's state at the first look is known
// and does not depend on timing.
TEST_P(ProcessLateLook, JudgesAnEndedChildByItsOutput)
{
    const LateLookCase& c = GetParam();
    auto out = core::make_pipe();
    auto err = core::make_pipe();
    ASSERT_TRUE(out && err);
    const auto pid = core::start_program(shell(c.script), out->write_end.get(), err->write_end.get());
    ASSERT_TRUE(pid.has_value()) << core::os_error_text(pid.error());
    // The child has its own copies of the write ends. Kept open here, they would hold off the end
    // of the stream even after all writers were gone.
    out->write_end.reset();
    err->write_end.reset();
    if (c.ended) {
        siginfo_t info {};
        // WNOWAIT leaves the ended child uncollected, so collect_until can still fetch its status.
        // Nothing reads the pipes during this wait, so a script that wrote more than a pipe holds
        // would block and the wait would not return.
        ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(*pid), &info, WEXITED | WNOWAIT), 0);
    }

    const Clock::time_point start = Clock::now();
    // The deadline lies one second before the start. The child and the read ends of both pipes are
    // handed over, and the child must be collected whatever the outcome.
    const auto result = core::collect_until(
        core::StartedChild {*pid, std::move(out->read_end), std::move(err->read_end)}, start - 1s, 50ms);
    EXPECT_LT(elapsed_since(start), 1000ms); // no waiting for the background process
    EXPECT_TRUE(no_children_left());
    // The script has been started but not waited for and goes on to sleep, so it is running at the
    // first look and gives a timeout, whatever it wrote.
    if (!c.out) {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().stage, core::RunStage::timeout);
        return;
    }
    ASSERT_TRUE(result.has_value()) << core::os_error_text(result.error().errnum);
    EXPECT_TRUE(core::exited_successfully(result->wait_status)) << result->wait_status;
    // The message shows the size and the first 40 bytes, enough to recognise a cut without
    // printing 20,000 bytes.
    EXPECT_TRUE(result->out == *c.out) << result->out.size() << " bytes: " << result->out.substr(0, 40);
    if (c.err == "PID") {
        const pid_t lingering = std::atoi(result->err.c_str());
        // As in the lingering test, a pid of 0 or 1 must not reach the kill below.
        ASSERT_GT(lingering, 1) << result->err;
        ::kill(lingering, SIGKILL);
    } else {
        EXPECT_EQ(result->err, c.err);
    }
}

// "PipesStillHeld" is the case where the end of the streams cannot be waited for: what is already
// in the pipes must be taken and the call must return.
INSTANTIATE_TEST_SUITE_P(Children, ProcessLateLook,
    ::testing::Values(LateLookCase {"AnsweredAndEnded", "printf 'true\\n'", true, "true\n", ""},
        LateLookCase {"BothStreams", "printf out; printf err >&2", true, "out", "err"},
        // More than one read's worth, less than a pipe holds.
        LateLookCase {"SeveralReads", "yes x | head -c 20000", true, repeat_to_size("x\n", 20000), ""},
        LateLookCase {"PipesStillHeld", "/bin/sleep 20 & echo $! >&2; printf 'true\\n'", true, "true\n", "PID"},
        LateLookCase {"StillRunning", "printf 'true\\n'; exec /bin/sleep 20", false, std::nullopt, ""}),
    [](const ::testing::TestParamInfo<LateLookCase>& case_info) { return case_info.param.name; });

// A poll never waits past the deadline, and never for ever: a deadline already behind when the poll
// starts gives 0, not a negative timeout (which poll takes as no limit).
TEST(ProcessPollTimeout, StaysBetweenNowAndTheDeadline)
{
    // A fixed point in time instead of the real clock, so the results are exact.
    const Clock::time_point now = Clock::time_point {} + 1h;
    const struct {
        std::string name;
        // Added to now to form the deadline; a negative value puts the deadline in the past.
        Clock::duration until_deadline;
        // The longest wait wanted, if there is one. The nearer of this and the deadline decides,
        // so 30 s with a cap of 50 ms gives 50, and 20 ms with the same cap gives 20.
        std::optional<std::chrono::milliseconds> cap;
        int timeout;
    } cases[] = {
        {"passed", -5ms, std::nullopt, 0},
        {"passed, with a period", -5ms, 50ms, 0},
        {"passed long ago", -std::chrono::hours(24 * 40), std::nullopt, 0},
        {"now", 0ms, std::nullopt, 0},
        {"part of a millisecond ahead", 1500us, std::nullopt, 2},
        {"ahead", 30s, std::nullopt, 30000},
        {"ahead, with a period", 30s, 50ms, 50},
        {"ahead, with a period below a millisecond", 30s, 0ms, 1},
        {"closer than the period", 20ms, 50ms, 20},
        {"beyond what poll takes", std::chrono::hours(24 * 40), std::nullopt, INT_MAX},
    };
    // Parts of a millisecond are rounded up: 1500 us gives 2, since 1 would wake before the
    // deadline. A cap of 0 ms gives 1, so the loop does not spin. Forty days are 3,456,000,000 ms,
    // above the 2,147,483,647 an int holds, so the value is held at INT_MAX.
    for (const auto& c : cases) {
        EXPECT_EQ(core::poll_timeout_ms(now + c.until_deadline, now, c.cap), c.timeout) << c.name;
    }
}

// ---------------------------------------------------------------------------------------------
// Resources

TEST(ProcessResources, NoDescriptorOrChildOutlivesAnyRun)
{
    // Taken once before the first run, so a descriptor lost in one run would also show in those
    // after it.
    const std::size_t before = count_open_fds();
    const std::vector<std::pair<core::Command, core::RunLimits>> runs = {
        {core::Command {"/bin/true", {}}, {}},
        {core::Command {"/bin/true", {}}, limited(5s)},
        {shell("echo out; echo err >&2; exit 2"), {}},
        {shell("kill -9 $$"), limited(5s)},
        {core::Command {"/nonexistent-rodereru-dir/program", {}}, {}},
        {core::Command {"/bin/sleep", {"5"}}, limited(50ms)},
        {shell("exit 0", core::StdinMode::inherit), {}},
    };
    // The outcome itself does not matter here, and two of the runs are expected to give an error.
    for (const auto& [command, limits] : runs) {
        (void)core::run_captured(command, limits);
        EXPECT_EQ(count_open_fds(), before) << command.path;
        EXPECT_TRUE(no_children_left()) << command.path;
    }
}

// The argument is the raw status from wait: 2 << 8 is an exit with code 2, and SIGABRT | 0x80 is
// signal 6 with the core flag. Real-time signals have no fixed name, so their number stands alone.
TEST(ProcessWaitStatus, Describes)
{
    EXPECT_EQ(core::describe_wait_status(0), "exit status: 0");
    EXPECT_EQ(core::describe_wait_status(2 << 8), "exit status: 2");
    EXPECT_EQ(core::describe_wait_status(SIGKILL), "signal: 9 (SIGKILL)");
    EXPECT_EQ(core::describe_wait_status(SIGABRT | 0x80), "signal: 6 (SIGABRT) (core dumped)");
    EXPECT_EQ(core::describe_wait_status(SIGSEGV), "signal: 11 (SIGSEGV)");
    EXPECT_EQ(core::describe_wait_status(SIGSYS), "signal: 31 (SIGSYS)");
    EXPECT_EQ(core::describe_wait_status(SIGRTMIN + 1), "signal: " + std::to_string(SIGRTMIN + 1));
}

TEST(ProcessWaitStatus, EveryStandardSignalHasItsName)
{
    // The names glibc gives the standard signals, with the first name where two share a number.
    const std::vector<std::pair<int, std::string_view>> signals = {{SIGHUP, "HUP"}, {SIGINT, "INT"}, {SIGQUIT, "QUIT"},
        {SIGILL, "ILL"}, {SIGTRAP, "TRAP"}, {SIGABRT, "ABRT"}, {SIGBUS, "BUS"}, {SIGFPE, "FPE"}, {SIGKILL, "KILL"},
        {SIGUSR1, "USR1"}, {SIGSEGV, "SEGV"}, {SIGUSR2, "USR2"}, {SIGPIPE, "PIPE"}, {SIGALRM, "ALRM"},
        {SIGTERM, "TERM"}, {SIGSTKFLT, "STKFLT"}, {SIGCHLD, "CHLD"}, {SIGCONT, "CONT"}, {SIGSTOP, "STOP"},
        {SIGTSTP, "TSTP"}, {SIGTTIN, "TTIN"}, {SIGTTOU, "TTOU"}, {SIGURG, "URG"}, {SIGXCPU, "XCPU"}, {SIGXFSZ, "XFSZ"},
        {SIGVTALRM, "VTALRM"}, {SIGPROF, "PROF"}, {SIGWINCH, "WINCH"}, {SIGPOLL, "POLL"}, {SIGPWR, "PWR"},
        {SIGSYS, "SYS"}};
    // Linux numbers its standard signals from 1 to 31, and this guards against a row lost from the
    // list.
    ASSERT_EQ(signals.size(), 31U);
    for (const auto& [number, name] : signals) {
        EXPECT_EQ(core::describe_wait_status(number),
            "signal: " + std::to_string(number) + " (SIG" + std::string(name) + ")");
    }
    // The first real-time signal that glibc offers to programs is already outside the named range.
    EXPECT_EQ(core::describe_wait_status(SIGRTMIN), "signal: " + std::to_string(SIGRTMIN));
}

} // namespace
