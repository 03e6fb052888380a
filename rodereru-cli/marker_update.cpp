/*
 * Resolves a uid to a name and home, derives the marker's path from the home, then hands file
 * commands to the cage under that name. The first failing step's error text goes back to the
 * caller.
 */
#include "marker_update.hpp"

#include <array>

#include "cage.hpp"
#include "log.hpp"
#include "rodereru/core/accounts.hpp"
#include "rodereru/core/notifications.hpp"

namespace rodereru::cli {

std::expected<void, std::string> update_opt_out_marker(std::uint32_t uid, bool notify)
{
    // One lookup gives both the name and the home: each pass reads the whole password file.
    const auto account = core::account_by_uid(uid);
    // The order matters: each test guards the dereference after it, and the checks below rely on
    // both fields being set.
    if (!account || !account->has_value() || !(**account).name || !(**account).home) {
        return std::unexpected(core::uid_not_found_text(uid));
    }
    const std::optional<std::string>& name = (**account).name;
    const std::optional<std::string>& home = (**account).home;
    const std::string dir = core::marker_dir(*home);
    const std::string marker = core::marker_path(*home);

    if (!notify) {
        // Both commands run even when the marker is already there.
        log_event(
            Level::info, "creating opt-out marker", {{"uid", std::uint64_t {uid}}, {"username", QuotedText {*name}}});
        // With -p an existing directory is no error, so opting out twice succeeds.
        const std::array<std::string, 3> mkdir_words {"mkdir", "-p", dir};
        if (auto made = run_in_cage(*name, mkdir_words); !made) {
            return made;
        }
        const std::array<std::string, 2> touch_words {"touch", marker};
        return run_in_cage(*name, touch_words);
    }

    // No marker means success without starting a command.
    if (!core::is_opted_out(*home)) {
        return {};
    }
    log_event(Level::info, "removing opt-out marker", {{"uid", std::uint64_t {uid}}, {"username", QuotedText {*name}}});
    // With -f, a marker that vanished since the check above still counts as removed.
    const std::array<std::string, 3> rm_words {"rm", "-f", marker};
    return run_in_cage(*name, rm_words);
}

} // namespace rodereru::cli
