/*
 * Runs the control-panel helper and reduces everything that can happen to either its standard
 * output or one failure text. run_zidav_helper builds the command and its time limit, and hands
 * the captured result straight to judge_helper_run. That function starts no process itself, and
 * checks in a fixed order: whether the run completed, then the exit status, then the encoding of
 * the output.
 */
#include <string>

#include "rodereru/core/text.hpp"
#include "rodereru/plugins/zidav.hpp"

namespace rodereru::plugins {
namespace {

constexpr std::size_t kStderrExcerptLimit = 500;

} // namespace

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
        // Standard error is decoded leniently, so stray bytes in it cannot hide the exit status.
        // The decoded text needs a name of its own because the excerpt is a view into it.
        const std::string decoded = core::decode_utf8_lossy(finished.err);
        const std::string_view excerpt = core::utf8_prefix(core::trim_white_space(decoded), kStderrExcerptLimit);
        return std::unexpected(std::string(path) + " exited with " + core::describe_wait_status(finished.wait_status)
                               + ": " + std::string(excerpt));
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
    // judge_helper_run prints this same constant in its timeout text, "timed out after 30s", so a
    // different limit set here would make that text wrong.
    limits.time_limit = kHelperTimeLimit;
    return judge_helper_run(kHelperPath, core::run_captured(command, limits));
}

} // namespace rodereru::plugins
