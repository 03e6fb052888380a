#include "cage.hpp"

#include <sys/stat.h>

#include <string>
#include <vector>

#include "log.hpp"
#include "rodereru/core/process.hpp"
#include "rodereru/core/text.hpp"
#include "rodereru/core/userns.hpp"

namespace rodereru::cli {

std::expected<void, std::string> run_in_cage(std::string_view user_name, std::span<const std::string> words)
{
    core::Command command;
    // Only root of the host may name the user; everyone else is put in their own cage by the
    // user entry program. The namespace check is made for uid 0 alone.
    if (core::is_host_root()) {
        command.path = std::string(kHostEntryProgram);
        command.args.reserve(words.size() + 1);
        command.args.emplace_back(user_name);
    } else {
        command.path = std::string(kUserEntryProgram);
        struct stat st {};
        if (::stat(command.path.c_str(), &st) != 0) {
            return std::unexpected(std::string("zorudiz_iroda not found in PATH"));
        }
    }
    command.args.insert(command.args.end(), words.begin(), words.end());
    command.stdin_mode = core::StdinMode::null_device;

    auto run = core::run_captured(command);
    if (!run) {
        return std::unexpected("failed to run " + command.path + ": " + core::os_error_text(run.error().errnum));
    }
    if (core::exited_successfully(run->wait_status)) {
        return {};
    }
    const std::string stderr_text = core::decode_utf8_lossy(run->err);
    log_event(Level::error, "pendrel command failed", {{"error", UnquotedText {stderr_text}}});
    return std::unexpected("pendrel command failed: " + stderr_text);
}

} // namespace rodereru::cli
