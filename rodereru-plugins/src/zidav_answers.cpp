// Requests to the control-panel helper and readers for its answers.
#include <cstddef>
#include <string>
#include <utility>

#include "rodereru/core/json_read.hpp"
#include "rodereru/core/text.hpp"
#include "rodereru/plugins/zidav.hpp"

namespace rodereru::plugins {

namespace {

using nlohmann::json;

// A `UserInfo` found at `pointer`: an object with exactly one string member `reseller`, or the
// array form holding just that string.
std::expected<UserInfo, std::string> read_user_info(
    const json& value, const std::string& pointer, const core::ParsedJson& parsed)
{
    if (value.is_object()) {
        // The repeat check asks the parse result, because a parsed object holds one value per name
        // and no longer shows that a second was given. Members with other names are not looked at
        // here.
        if (parsed.repeats(value, "reseller")) {
            return std::unexpected("duplicate member `reseller` at " + pointer);
        }
        const auto reseller = value.find("reseller");
        if (reseller == value.end()) {
            return std::unexpected("missing member `reseller` at " + pointer);
        }
        if (!reseller->is_string()) {
            return std::unexpected("invalid type of `reseller` at " + pointer + ": expected a string");
        }
        return UserInfo {.reseller = reseller->get<std::string>()};
    }
    if (value.is_array()) {
        // The array form is positional: ["root"] reads the same as {"reseller": "root"}, while []
        // and ["a", "b"] fail with lengths 0 and 2. The check also has to precede front(), which
        // is undefined on an empty array.
        if (value.size() != 1) {
            return std::unexpected("invalid length " + std::to_string(value.size()) + " of the UserInfo array at "
                                   + pointer + ": expected 1");
        }
        if (!value.front().is_string()) {
            return std::unexpected("invalid type of `reseller` at " + pointer + "/0: expected a string");
        }
        return UserInfo {.reseller = value.front().get<std::string>()};
    }
    return std::unexpected("invalid type at " + pointer + ": expected a UserInfo object");
}

// The `users` array found at `pointer`; every entry must be a valid `UserInfo`.
std::expected<LookupResult, std::string> read_users(
    const json& value, const std::string& pointer, const core::ParsedJson& parsed)
{
    if (!value.is_array()) {
        return std::unexpected("invalid type of `users` at " + pointer + ": expected an array");
    }
    LookupResult result;
    result.users.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        // The index extends the pointer, so a fault in the third entry is reported at /users/2, or
        // at /users/2/0 when that entry is itself an array. The first bad entry ends the reading
        // and drops the users gathered so far.
        auto user = read_user_info(value[i], pointer + "/" + std::to_string(i), parsed);
        if (!user) {
            return std::unexpected(std::move(user.error()));
        }
        result.users.push_back(std::move(*user));
    }
    return result;
}

} // namespace

std::vector<std::string> user_info_request(std::uint32_t uid)
{
    return {"user-info-sys", std::to_string(uid)};
}

std::vector<std::string> admins_request()
{
    return {"admins"};
}

std::vector<std::string> panel_feature_request()
{
    return {"panel-feature", "QEV"};
}

std::expected<LookupResult, std::string> parse_lookup_result(std::string_view answer)
{
    auto parsed = core::parse_json_document(answer);
    if (!parsed) {
        return std::unexpected(std::move(parsed.error()));
    }
    // This reference and the iterators taken from it point into `parsed`, which therefore has to
    // stay alive until read_users has copied the strings out.
    const json& document = parsed->value;
    if (document.is_object()) {
        if (parsed->repeats(document, "users")) {
            return std::unexpected(std::string("duplicate member `users`"));
        }
        const auto users = document.find("users");
        if (users == document.end()) {
            return std::unexpected(std::string("missing member `users`"));
        }
        return read_users(*users, "/users", *parsed);
    }
    // The array form wraps the list once more: [[{"reseller": "a"}]] gives one user, whereas
    // [{"reseller": "a"}] passes the length check and then fails in read_users, since the element
    // at /0 is an object and not an array.
    if (document.is_array()) {
        if (document.size() != 1) {
            return std::unexpected(
                "invalid length " + std::to_string(document.size()) + " of the LookupResult array: expected 1");
        }
        return read_users(document.front(), "/0", *parsed);
    }
    return std::unexpected(std::string("invalid type: expected a LookupResult object"));
}

std::expected<std::vector<std::string>, std::string> parse_admins(std::string_view answer)
{
    auto parsed = core::parse_json_document(answer);
    if (!parsed) {
        return std::unexpected(std::move(parsed.error()));
    }
    const json& document = parsed->value;
    // Here the outer array is the list itself, so [] is a success with no names. Order, duplicates
    // and empty strings are kept as they came.
    if (!document.is_array()) {
        return std::unexpected(std::string("invalid type: expected an array of account names"));
    }
    std::vector<std::string> admins;
    admins.reserve(document.size());
    for (std::size_t i = 0; i < document.size(); ++i) {
        if (!document[i].is_string()) {
            return std::unexpected("invalid type at /" + std::to_string(i) + ": expected a string");
        }
        admins.push_back(document[i].get<std::string>());
    }
    return admins;
}

bool feature_answer_is_yes(std::string_view answer)
{
    // The answer is compared as plain text, not read as JSON, and case matters: " true\n" is a
    // yes, while "True", an empty answer and "true" inside quotation marks are not. Invalid UTF-8
    // is refused before the trimming, which works on code points.
    return core::is_valid_utf8(answer) && core::trim_white_space(answer) == "true";
}

} // namespace rodereru::plugins
