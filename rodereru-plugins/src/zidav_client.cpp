#include <signal.h>
#include <sys/wait.h>

#include <string>

#include "rodereru/core/text.hpp"
#include "rodereru/plugins/zidav.hpp"

namespace rodereru::plugins {
namespace {

constexpr std::size_t kStderrExcerptLimit = 500;

// The abbreviations that glibc's sigabbrev_np gives for the standard signals; that function only
// exists from glibc 2.32 on, and the command runs on older C libraries too.
[[nodiscard]] const char* signal_abbreviation(int signal) noexcept
{
    switch (signal) {
    case SIGHUP: return "HUP";
    case SIGINT: return "INT";
    case SIGQUIT: return "QUIT";
    case SIGILL: return "ILL";
    case SIGTRAP: return "TRAP";
    case SIGABRT: return "ABRT";
    case SIGBUS: return "BUS";
    case SIGFPE: return "FPE";
    case SIGKILL: return "KILL";
    case SIGUSR1: return "USR1";
    case SIGSEGV: return "SEGV";
    case SIGUSR2: return "USR2";
    case SIGPIPE: return "PIPE";
    case SIGALRM: return "ALRM";
    case SIGTERM: return "TERM";
    case SIGSTKFLT: return "STKFLT";
    case SIGCHLD: return "CHLD";
    case SIGCONT: return "CONT";
    case SIGSTOP: return "STOP";
    case SIGTSTP: return "TSTP";
    case SIGTTIN: return "TTIN";
    case SIGTTOU: return "TTOU";
    case SIGURG: return "URG";
    case SIGXCPU: return "XCPU";
    case SIGXFSZ: return "XFSZ";
    case SIGVTALRM: return "VTALRM";
    case SIGPROF: return "PROF";
    case SIGWINCH: return "WINCH";
    case SIGPOLL: return "POLL";
    case SIGPWR: return "PWR";
    case SIGSYS: return "SYS";
    default: return nullptr;
    }
}

} // namespace

std::string describe_wait_status(int wait_status)
{
    if (WIFEXITED(wait_status)) {
        return "exit status: " + std::to_string(WEXITSTATUS(wait_status));
    }
    if (!WIFSIGNALED(wait_status)) {
        return "wait status: " + std::to_string(wait_status);
    }
    const int signal = WTERMSIG(wait_status);
    std::string text = "signal: " + std::to_string(signal);
    if (const char* name = signal_abbreviation(signal); name != nullptr) {
        text += " (SIG";
        text += name;
        text += ')';
    }
    if (WCOREDUMP(wait_status)) {
        text += " (core dumped)";
    }
    return text;
}

std::string_view utf8_prefix(std::string_view text, std::size_t limit)
{
    if (text.size() <= limit) {
        return text;
    }
    std::size_t end = limit;
    // Step back over continuation bytes to the start of the character that straddles the limit.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0U) == 0x80U) {
        --end;
    }
    return text.substr(0, end);
}

std::expected<std::string, std::string> judge_helper_run(
    std::string_view path, const std::expected<core::Finished, core::RunError>& run)
{
    if (!run) {
        switch (run.error().stage) {
        case core::RunStage::spawn:
            return std::unexpected(
                "failed to spawn " + std::string(path) + ": " + core::os_error_text(run.error().errnum));
        case core::RunStage::wait:
            return std::unexpected("failed to wait for helper: " + core::os_error_text(run.error().errnum));
        case core::RunStage::timeout:
            return std::unexpected(
                std::string(path) + " timed out after " + std::to_string(kHelperTimeLimit.count()) + "s");
        }
    }
    const core::Finished& finished = *run;
    if (!core::exited_successfully(finished.wait_status)) {
        const std::string decoded = core::decode_utf8_lossy(finished.err);
        const std::string_view excerpt = utf8_prefix(core::trim_white_space(decoded), kStderrExcerptLimit);
        return std::unexpected(std::string(path) + " exited with " + describe_wait_status(finished.wait_status) + ": "
                               + std::string(excerpt));
    }
    if (const auto valid = core::validate_utf8(finished.out); !valid) {
        return std::unexpected("helper output is not valid UTF-8: " + core::describe_utf8_error(valid.error()));
    }
    return finished.out;
}

std::expected<std::string, std::string> run_zidav_helper(std::span<const std::string> args)
{
    const core::Command command {std::string(kHelperPath), {args.begin(), args.end()}, core::StdinMode::inherit};
    core::RunLimits limits;
    limits.time_limit = kHelperTimeLimit;
    return judge_helper_run(kHelperPath, core::run_captured(command, limits));
}

} // namespace rodereru::plugins
