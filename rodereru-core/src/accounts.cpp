#include "rodereru/core/accounts.hpp"

#include "rodereru/core/text.hpp"

#include <sys/types.h>

namespace rodereru::core {

namespace {

// A text field of the entry, copied up to its NUL; nothing unless it is valid UTF-8.
[[nodiscard]] std::optional<std::string> field_text(const char* field)
{
    if (field == nullptr) {
        return std::nullopt;
    }
    std::string text(field);
    if (!is_valid_utf8(text)) {
        return std::nullopt;
    }
    return text;
}

[[nodiscard]] auto by_uid(Uid uid)
{
    return [uid](passwd* record, char* buffer, std::size_t size, passwd** result) {
        return ::getpwuid_r(static_cast<uid_t>(uid), record, buffer, size, result);
    };
}

// `name` must hold no NUL byte: the C library sees it only up to the first one.
[[nodiscard]] auto by_name(const std::string& name)
{
    return [&name](passwd* record, char* buffer, std::size_t size, passwd** result) {
        return ::getpwnam_r(name.c_str(), record, buffer, size, result);
    };
}

// Collapses "failed", "no such account" and "field unusable" into nothing.
template <typename Call> [[nodiscard]] std::optional<std::string> optional_text(Call&& call, char* passwd::*field)
{
    const auto found = with_passwd_entry(
        std::forward<Call>(call), [field](const passwd& record) { return field_text(record.*field); });
    if (!found) {
        return std::nullopt;
    }
    const auto& entry = *found; // nothing when there is no such account
    if (!entry.has_value()) {
        return std::nullopt;
    }
    return *entry; // nothing when the text is unusable
}

} // namespace

std::optional<std::string> user_name_by_uid(Uid uid)
{
    return optional_text(by_uid(uid), &passwd::pw_name);
}

std::optional<std::string> home_by_uid(Uid uid)
{
    return optional_text(by_uid(uid), &passwd::pw_dir);
}

std::optional<std::string> home_by_name(std::string_view name)
{
    if (has_nul(name)) {
        return std::nullopt;
    }
    const std::string c_name(name);
    return optional_text(by_name(c_name), &passwd::pw_dir);
}

std::expected<Uid, CoreError> uid_by_name(std::string_view name)
{
    if (has_nul(name)) {
        return std::unexpected(errors::UserNotFound {std::string(name)});
    }
    const std::string c_name(name);
    const auto found = with_passwd_entry(by_name(c_name), [](const passwd& record) { return record.pw_uid; });
    if (!found) {
        return std::unexpected(errors::UserLookupFailed {std::string(name), found.error()});
    }
    const std::optional<uid_t>& uid = *found;
    if (!uid.has_value()) {
        return std::unexpected(errors::UserNotFound {std::string(name)});
    }
    return static_cast<Uid>(*uid);
}

} // namespace rodereru::core
