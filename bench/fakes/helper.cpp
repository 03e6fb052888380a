// Compiled stand-in for the control-panel helper, so that a benchmark measures the command's own
// overhead rather than a shell's start-up. Answers the three requests the command sends.
#include <unistd.h>

#include <cstring>
#include <string_view>

int main(int argc, char** argv)
{
    std::string_view answer = "unknown request\n";
    if (argc >= 2) {
        const std::string_view request = argv[1];
        if (request == "panel-feature") {
            answer = "true\n";
        } else if (request == "user-info-sys") {
            answer = "{\"users\":[{\"reseller\":\"res1\"}]}\n";
        } else if (request == "admins") {
            answer = "[\"root\"]\n";
        }
    }
    return ::write(STDOUT_FILENO, answer.data(), answer.size()) == static_cast<ssize_t>(answer.size()) ? 0 : 1;
}
