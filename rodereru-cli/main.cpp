// vornel-zeradirerezer: reads or records one hosting user's choice about fault notifications.
// Flow: gate, log, parse, validate, query or update, answer, exit.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "answer.hpp"
#include "cli_args.hpp"
#include "command_name.hpp"
#include "internal_fault.hpp"
#include "log.hpp"
#include "request.hpp"
#include "rodereru/core/close_on_exec.hpp"
#include "rodereru/core/fd.hpp"
#include "rodereru/core/text.hpp"
#include "rodereru/plugins/feature_gate.hpp"

namespace {

constexpr int kWriteFailedStatus = 1;

// A descriptor among 0, 1 and 2 that was closed when we started would be handed to the next
// file we open (the log, say), and the answer would land there. Park /dev/null on it instead.
// Returns whether standard output was closed.
bool reserve_standard_descriptors()
{
    bool stdout_closed = false;
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
            continue;
        }
        stdout_closed = stdout_closed || fd == STDOUT_FILENO;
        const int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd) {
            ::dup2(opened, fd);
            ::close(opened);
        }
    }
    return stdout_closed;
}

// Starts from a known signal state whatever the caller left behind, since dispositions and the
// mask are inherited across exec:
// - SIGPIPE by default: a reader that went away ends us by the signal rather than by a write error.
// - SIGCHLD by default: with SIGCHLD ignored, the kernel would reap our children itself and we could
//   never learn how they ended.
// - SIGXFSZ ignored: a log past the caller's file-size limit fails the write (EFBIG), which drops
//   the record, instead of killing the request halfway.
// - Nothing blocked, so that the defaults above take effect.
// Children start with every disposition at its default and an empty mask (see the process module).
void reset_signal_state()
{
    (void)std::signal(SIGPIPE, SIG_DFL);
    (void)std::signal(SIGCHLD, SIG_DFL);
    (void)std::signal(SIGXFSZ, SIG_IGN);
    sigset_t nothing;
    (void)::sigemptyset(&nothing);
    (void)::sigprocmask(SIG_SETMASK, &nothing, nullptr);
}

int write_or_complain(std::string_view text, bool stdout_closed)
{
    const int error = stdout_closed ? EBADF : rodereru::core::write_all(STDOUT_FILENO, text);
    if (error == 0) {
        return 0;
    }
    const std::string message = std::string(rodereru::cli::kCommandName)
                                + ": cannot write to standard output: " + rodereru::core::os_error_text(error) + "\n";
    (void)rodereru::core::write_all(STDERR_FILENO, message);
    return kWriteFailedStatus;
}

int serve(int argc, char** argv)
{
    using namespace rodereru;

    reset_signal_state();
    const bool stdout_closed = reserve_standard_descriptors();
    // Before the gate starts the first program: only 0, 1 and 2 may reach the platform's programs.
    core::mark_inherited_close_on_exec();

    plugins::require_panel_feature();
    cli::init_logging();

    const auto parsed = cli::parse_command_line(std::span<char* const>(argv, static_cast<std::size_t>(argc)));
    if (const auto* exit = std::get_if<cli::ParserExit>(&parsed)) {
        (void)core::write_all(STDERR_FILENO, exit->err);
        if (!exit->out.empty() && write_or_complain(exit->out, stdout_closed) != 0) {
            return kWriteFailedStatus;
        }
        return exit->status;
    }

    const std::string answer = cli::handle_request(std::get<cli::Cli>(parsed));
    if (write_or_complain(answer + "\n", stdout_closed) != 0) {
        return kWriteFailedStatus;
    }
    return cli::exit_status_for(answer);
}

} // namespace

// An allocation failure, a password database that does not work, or any other exception ends the
// run like every internal fault: it unwinds to here first, so that a child still running is
// killed and reaped and every descriptor closed on the way, then one line on standard error and
// exit status 101. Each log record goes out in one write as soon as its step is taken, so the log
// shows the steps taken up to the fault.
int main(int argc, char** argv)
{
    rodereru::cli::stop_for_internal_fault_on_terminate();
    try {
        return serve(argc, argv);
    } catch (...) {
        rodereru::cli::stop_for_internal_fault(rodereru::cli::current_fault_reason());
    }
}
