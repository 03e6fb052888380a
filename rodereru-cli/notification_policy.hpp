#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "notifier_config.hpp"
#include "rodereru/core/accounts.hpp"

namespace rodereru::cli {

// Whether the server's notifier configuration allows notifications for the user. `uid` is the uid
// of the password-database entry found by `user_name` (the caller has looked it up already).
[[nodiscard]] std::expected<bool, std::string> notifications_allowed(std::string_view user_name, core::Uid uid);

// Labels naming the setting that decided, as written into the log.
inline constexpr std::string_view kSourceAdminCustomer = "admin NOTIFY_CUSTOMER";
inline constexpr std::string_view kSourceAdminIncludeReseller =
    "admin NOTIFY_INCLUDE_RESELLER_CUSTOMER (no reseller config)";
inline constexpr std::string_view kSourceResellerOnFaults = "reseller NOTIFY_CUSTOMERS_ON_FAULTS";

struct PolicyDecision {
    bool allowed = false;
    std::string_view source; // one of the labels above
};

// The reseller is an administrator account when the list holds exactly that name, byte for byte.
[[nodiscard]] bool is_admin_account(std::string_view reseller, const std::vector<std::string>& admins);

// The decision for a reseller that is an administrator account: the server-wide NOTIFY_CUSTOMER.
[[nodiscard]] PolicyDecision decide_for_admin_reseller(const NotifierConfig& admin_table);

// The decision for any other reseller: its own NOTIFY_CUSTOMERS_ON_FAULTS when its table has any
// setting, otherwise the server-wide NOTIFY_INCLUDE_RESELLER_CUSTOMER.
[[nodiscard]] PolicyDecision decide_for_other_reseller(
    const NotifierConfig& admin_table, const NotifierConfig& reseller_table);

} // namespace rodereru::cli
