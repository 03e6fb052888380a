#include "rodereru/core/accounts.hpp"

#include "rodereru/core/text.hpp"

#include <sys/types.h>

#include <cerrno>
#include <new>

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

// One lookup through `ask`, asked a second time when it gave no entry. The C library answers a
// lookup whose allocation failed inside its name services just as it answers one for a missing
// account (0, no entry), when a later service of the database (systemd's, say) has nothing for
// it: asked again, it finds the account unless memory is still short, and then that lookup fails
// for want of memory or finds nothing again. An account that is really missing costs one more
// pass over the database. A lookup that failed for want of memory ends the run like any
// exhausted memory.
template <typename Ask> [[nodiscard]] auto asked_twice(const Ask& ask)
{
    const auto once = [&ask] {
        auto found = ask();
        if (!found && found.error() == ENOMEM) {
            throw std::bad_alloc();
        }
        return found;
    };
    auto found = once();
    if (found && !found->has_value()) {
        found = once();
    }
    return found;
}

// A lookup that gave no entry, checked before anybody is told "not found". glibc before 2.34
// loads the module of the files service (libnss_files) on the first lookup; when that load fails
// (a mapping refused under a tight address-space limit is enough), the lookup fails with ENOMEM
// or answers exactly as for a missing account (0, no entry), and every later lookup of the
// process answers the latter. Every working password database knows root, so a lookup without an
// entry is checked against uid 0: when root cannot be found either, the database does not work
// and the run stops, instead of telling the caller that an account which may well exist has none.
template <typename Ask> [[nodiscard]] std::expected<std::optional<Account>, int> checked(const Ask& ask)
{
    auto found = asked_twice(ask);
    if (found && found->has_value()) {
        return found;
    }
    const auto root = asked_twice([] { return with_passwd_entry(by_uid(0), [](const passwd&) { return true; }); });
    if (!root || !root->has_value()) {
        throw PasswordDatabaseFault();
    }
    return found;
}

[[nodiscard]] Account account_of(const passwd& record)
{
    return Account {.uid = record.pw_uid, .name = field_text(record.pw_name), .home = field_text(record.pw_dir)};
}

// Collapses "failed", "no such account" and "field unusable" into nothing.
[[nodiscard]] std::optional<std::string> optional_text(
    const std::expected<std::optional<Account>, int>& found, std::optional<std::string> Account::* field)
{
    if (!found || !found->has_value()) {
        return std::nullopt;
    }
    return (**found).*field; // nothing when the text is unusable
}

} // namespace

std::expected<std::optional<Account>, int> account_by_uid(Uid uid)
{
    return checked([uid] { return with_passwd_entry(by_uid(uid), account_of); });
}

std::expected<std::optional<Account>, int> account_by_name(std::string_view name)
{
    if (has_nul(name)) {
        return std::nullopt;
    }
    const std::string c_name(name);
    return checked([&c_name] { return with_passwd_entry(by_name(c_name), account_of); });
}

std::optional<std::string> user_name_by_uid(Uid uid)
{
    return optional_text(account_by_uid(uid), &Account::name);
}

std::optional<std::string> home_by_uid(Uid uid)
{
    return optional_text(account_by_uid(uid), &Account::home);
}

std::optional<std::string> home_by_name(std::string_view name)
{
    return optional_text(account_by_name(name), &Account::home);
}

std::expected<Uid, CoreError> uid_by_name(std::string_view name)
{
    const auto found = account_by_name(name);
    if (!found) {
        return std::unexpected(errors::UserLookupFailed {std::string(name), found.error()});
    }
    if (!found->has_value()) {
        return std::unexpected(errors::UserNotFound {std::string(name)});
    }
    return (**found).uid;
}

std::string uid_not_found_text(Uid uid)
{
    return "uid " + std::to_string(uid) + " not found";
}

} // namespace rodereru::core
