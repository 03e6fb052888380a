/*
 * Runs an external program and reduces its JSON output to one boolean or an error text. The query
 * goes through three gates in turn: the program could be started, it exited successfully, and its
 * output parsed as JSON. Valid JSON that lacks the expected boolean is not an error but counts as
 * false.
 */
#include "configs_reader.hpp"

#include <utility>

#include "log.hpp"
#include "rodereru/core/json_read.hpp"
#include "rodereru/core/text.hpp"

namespace rodereru::cli {

namespace {

// Spelled alike but separate: the first is the word passed to the program, the second the key
// looked up in its answer.
constexpr std::string_view kArgument = "notification_allowed";
constexpr std::string_view kMember = "notification_allowed";

} // namespace

std::string configs_reader_failure_text(const core::Finished& run)
{
    // The parameter is named notifications_enabled here, unlike the argument and the member.
    return "Unable to get \"notifications_enabled\" parameter, reason: " + core::decode_utf8_lossy(run.out) + " \n "
           + core::decode_utf8_lossy(run.err);
}

std::expected<bool, std::string> parse_configs_reader_output(std::string_view out)
{
    const std::string decoded = core::decode_utf8_lossy(out);
    auto parsed = core::parse_json_document(core::trim_white_space(decoded));
    if (!parsed) {
        return std::unexpected("failed to parse configs_reader output: " + parsed.error());
    }
    // A repeated member keeps its last occurrence, which is what the parsed value holds.
    const nlohmann::json& value = parsed->value;
    // An answer such as null, [] or a bare true ends here as false.
    if (!value.is_object()) {
        return false;
    }
    const auto member = value.find(kMember);
    // The type is checked first because get<bool> throws on another type. With
    // {"notification_allowed":"true"} the value is a string, so the result is false.
    if (member == value.end() || !member->is_boolean()) {
        return false;
    }
    return member->get<bool>();
}

std::expected<bool, std::string> query_configs_reader()
{
    const core::Command command {
        .path = std::string(kConfigsReader),
        .args = {std::string(kArgument)},
        .stdin_mode = core::StdinMode::null_device,
    };
    const auto run = core::run_captured(command);
    if (!run) {
        const std::string error = core::os_error_text(run.error().errnum);
        log_event(Level::error, "failed to run rod_ereru_configs_reader", {{"error", UnquotedText {error}}});
        return std::unexpected("failed to run " + std::string(kConfigsReader) + ": " + error);
    }
    // A run that started but failed is reported with its output, which is not parsed even if it
    // holds JSON.
    if (!core::exited_successfully(run->wait_status)) {
        std::string text = configs_reader_failure_text(*run);
        log_event(Level::error, "configs_reader failed", {{"msg", QuotedText {text}}});
        // Moved only after the log call above has used the text.
        return std::unexpected(std::move(text));
    }
    const auto allowed = parse_configs_reader_output(run->out);
    if (!allowed) {
        return allowed; // a parse failure is reported by the caller, not logged here
    }
    log_event(Level::info, "checked notifications_allowed via configs_reader", {{"allowed", *allowed}});
    return allowed;
}

} // namespace rodereru::cli
