#pragma once

#include <pwd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "rodereru/core/core_error.hpp"

namespace rodereru::core {

using Uid = std::uint32_t;

// Password-database lookups. The optional ones give nothing for a missing account, a failed
// lookup, or a field that is not valid UTF-8; callers supply their own message. A lookup that
// finds no such account asks once more (the C library answers a lookup that ran out of memory
// inside its name services the same way); one that gives no entry (none there, or the call
// failed) asks for root as well, and throws PasswordDatabaseFault (below) when root cannot be
// found either; one that failed with ENOMEM throws std::bad_alloc.
[[nodiscard]] std::optional<std::string> user_name_by_uid(Uid uid);
[[nodiscard]] std::optional<std::string> home_by_uid(Uid uid);
[[nodiscard]] std::optional<std::string> home_by_name(std::string_view name);
[[nodiscard]] std::expected<Uid, CoreError> uid_by_name(std::string_view name);

// One password-database entry, as the lookups above see it: each text field is nothing when it is
// not valid UTF-8.
struct Account {
    Uid uid = 0;
    std::optional<std::string> name;
    std::optional<std::string> home;
};

// The lookups behind the four above, for a caller that needs several fields of one entry: each
// database pass reads the whole password file, so a request keeps the entry it found instead of
// asking again. Nothing for no such account (and, without asking, for a name with a NUL byte);
// the error number when the database call failed. Either is checked against root as above.
[[nodiscard]] std::expected<std::optional<Account>, int> account_by_uid(Uid uid);
[[nodiscard]] std::expected<std::optional<Account>, int> account_by_name(std::string_view name);

// A password database that does not know root does not work: its "no such account" says nothing
// about the account asked for. The lookups throw this instead of answering; it unwinds to main
// and ends the run as an internal fault, with what() as the reason.
class PasswordDatabaseFault final : public std::exception {
public:
    [[nodiscard]] const char* what() const noexcept override { return "the password database does not work"; }
};

// The failure text of a request whose uid has no account: "uid 1001 not found".
[[nodiscard]] std::string uid_not_found_text(Uid uid);

// The buffer rule shared by the lookups above, exposed so that it can be tested with a fake
// database call.
inline constexpr std::size_t kPasswdFirstBufferSize = 4096;
inline constexpr std::size_t kPasswdMaxBufferSize = 1048576;

// Runs `call(record, buffer, size, result)` (the shape of getpwuid_r / getpwnam_r) with a
// zero-filled buffer of 4096 bytes, doubling it after each ERANGE up to 1048576 bytes. On a
// found entry, `extract(record)` copies what is wanted while the buffer is still alive.
// Gives the extracted value, nothing for "no such account", or the error number that the call
// returned (ERANGE when even the largest buffer was too small).
template <typename Call, typename Extract>
[[nodiscard]] auto with_passwd_entry(Call&& call, Extract&& extract)
    -> std::expected<std::optional<std::invoke_result_t<Extract&, const passwd&>>, int>
{
    using Value = std::invoke_result_t<Extract&, const passwd&>;
    for (std::size_t size = kPasswdFirstBufferSize;; size *= 2) {
        std::vector<char> buffer(size, '\0');
        passwd record {};
        passwd* result = nullptr;
        const int rc = call(&record, buffer.data(), buffer.size(), &result);
        if (rc == ERANGE) {
            if (size >= kPasswdMaxBufferSize) {
                return std::unexpected(ERANGE);
            }
            continue;
        }
        if (rc != 0) {
            return std::unexpected(rc);
        }
        if (result == nullptr) {
            return std::nullopt;
        }
        return std::optional<Value>(std::in_place, extract(*result));
    }
}

} // namespace rodereru::core
