#include "notification_policy.hpp"

#include <algorithm>

#include "configs_reader.hpp"
#include "log.hpp"
#include "rodereru/core/userns.hpp"
#include "zidav_lookups.hpp"

namespace rodereru::cli {

bool is_admin_account(std::string_view reseller, const std::vector<std::string>& admins)
{
    return std::ranges::find(admins, reseller) != admins.end();
}

PolicyDecision decide_for_admin_reseller(const NotifierConfig& admin_table)
{
    return {.allowed = config_flag(admin_table, "NOTIFY_CUSTOMER"), .source = kSourceAdminCustomer};
}

PolicyDecision decide_for_other_reseller(const NotifierConfig& admin_table, const NotifierConfig& reseller_table)
{
    if (reseller_table.empty()) {
        return {.allowed = config_flag(admin_table, "NOTIFY_INCLUDE_RESELLER_CUSTOMER"),
            .source = kSourceAdminIncludeReseller};
    }
    return {.allowed = config_flag(reseller_table, "NOTIFY_CUSTOMERS_ON_FAULTS"), .source = kSourceResellerOnFaults};
}

std::expected<bool, std::string> notifications_allowed(std::string_view user_name, core::Uid uid)
{
    // Only root of the host decides from the notifier files; the namespace test is asked only
    // for uid 0. Everyone else gets the configs reader's answer.
    if (!core::is_host_root()) {
        return query_configs_reader();
    }

    // The server-wide file is read first, whatever the later steps give.
    const NotifierConfig admin_table = read_notifier_config(std::string(kServerNotifierConfig));

    const auto reseller = lookup_reseller(uid);
    if (!reseller) {
        return std::unexpected(reseller.error());
    }
    const auto admins = list_admins();
    if (!admins) {
        return std::unexpected(admins.error());
    }

    PolicyDecision decision;
    if (is_admin_account(*reseller, *admins)) {
        decision = decide_for_admin_reseller(admin_table);
    } else {
        // A name that could leave the reseller directory has no file of its own.
        const auto path = reseller_config_path(*reseller);
        const NotifierConfig reseller_table = path ? read_notifier_config(*path) : NotifierConfig {};
        decision = decide_for_other_reseller(admin_table, reseller_table);
    }

    log_event(Level::info, "checked notifications_allowed",
        {{"username", QuotedText {user_name}}, {"reseller", QuotedText {*reseller}},
            {"source", QuotedText {decision.source}}, {"allowed", decision.allowed}});
    return decision.allowed;
}

} // namespace rodereru::cli
