// The floor of the benchmark: starts the same platform programs, in the same order and with the
// same arguments as the command does for one request, reads their output and waits for them;
// nothing else. The command's time divided by this one's is its own overhead.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace {

constexpr const char* kHelper = "/usr/share/rod-ereru3/scripts/rodereru-zidav-helper";
constexpr const char* kUserEntry = "/usr/bin/zorudiz_iroda";

bool run(std::vector<std::string> argv)
{
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<char*> words;
    for (auto& word : argv) {
        words.push_back(word.data());
    }
    words.push_back(nullptr);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, words[0], &actions, nullptr, words.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
        ::close(out[0]);
        return false;
    }
    char buffer[4096];
    while (::read(out[0], buffer, sizeof buffer) > 0) {
    }
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Runs a command and prints its peak resident set size in KiB. A process's peak includes the
// memory of whoever started it before its exec, so the measuring process must be this small one.
int peak_rss(char** argv)
{
    pid_t pid = 0;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ) != 0) {
        return 1;
    }
    int status = 0;
    rusage usage {};
    if (::wait4(pid, &status, 0, &usage) != pid) {
        return 1;
    }
    std::printf("%ld\n", usage.ru_maxrss);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string_view scenario = argc >= 2 ? argv[1] : "";
    if (scenario == "peak-rss" && argc >= 3) {
        return peak_rss(argv + 2);
    }
    bool ok = run({kHelper, "panel-feature", "QEV"});
    if (scenario == "gate") {
        // nothing more: the feature gate alone, as for --version
    } else if (scenario == "query" && argc >= 3) {
        ok = run({kHelper, "user-info-sys", argv[2]}) && ok;
        ok = run({kHelper, "admins"}) && ok;
    } else if (scenario == "opt-out" && argc >= 3) {
        const std::string dir = std::string(argv[2]) + "/.rodereru";
        ok = run({kUserEntry, "mkdir", "-p", dir}) && ok;
        ok = run({kUserEntry, "touch", dir + "/rodereru_notifications_off"}) && ok;
    } else {
        std::fputs("usage: floor gate | floor query UID | floor opt-out HOME | floor peak-rss COMMAND...\n", stderr);
        return 2;
    }
    return ok ? 0 : 1;
}
