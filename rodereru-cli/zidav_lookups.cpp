#include "zidav_lookups.hpp"

#include <optional>
#include <utility>

#include "rodereru/core/text.hpp"
#include "rodereru/plugins/zidav.hpp"

namespace rodereru::cli {

namespace {

constexpr std::string_view kDefaultAccount = "root";

// Runs the helper and waits for it without a time limit. Only a helper that cannot be run at
// all is an error; the caller reads the finished run.
std::expected<core::Finished, std::string> run_helper(std::vector<std::string> args)
{
    const core::Command command {
        .path = std::string(plugins::kHelperPath),
        .args = std::move(args),
        .stdin_mode = core::StdinMode::null_device,
    };
    auto finished = core::run_captured(command);
    if (!finished) {
        return std::unexpected("failed to run zidav helper: " + core::os_error_text(finished.error().errnum));
    }
    return std::move(*finished);
}

// The helper's standard output when it exited with status 0, decoded as UTF-8 with every
// invalid sequence replaced; nothing otherwise. Standard error is never read.
std::optional<std::string> successful_output(const core::Finished& run)
{
    if (!core::exited_successfully(run.wait_status)) {
        return std::nullopt;
    }
    return core::decode_utf8_lossy(run.out);
}

} // namespace

std::string reseller_from_run(const core::Finished& run)
{
    const auto output = successful_output(run);
    if (!output) {
        return std::string(kDefaultAccount);
    }
    auto result = plugins::parse_lookup_result(*output);
    if (!result || result->users.empty() || result->users.front().reseller.empty()) {
        return std::string(kDefaultAccount);
    }
    // Taken as the helper wrote it: no trimming, no change of case.
    return std::move(result->users.front().reseller);
}

std::vector<std::string> admins_from_run(const core::Finished& run)
{
    const auto output = successful_output(run);
    if (!output) {
        return {std::string(kDefaultAccount)};
    }
    auto admins = plugins::parse_admins(*output);
    if (!admins) {
        return {std::string(kDefaultAccount)};
    }
    return std::move(*admins); // an empty array means no administrators at all
}

std::expected<std::string, std::string> lookup_reseller(std::uint32_t uid)
{
    const auto run = run_helper(plugins::user_info_request(uid));
    if (!run) {
        return std::unexpected(run.error());
    }
    return reseller_from_run(*run);
}

std::expected<std::vector<std::string>, std::string> list_admins()
{
    const auto run = run_helper(plugins::admins_request());
    if (!run) {
        return std::unexpected(run.error());
    }
    return admins_from_run(*run);
}

} // namespace rodereru::cli
