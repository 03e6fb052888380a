/*
 * Checks how the notification decision is made from a list of administrator names and parsed
 * settings. The settings are given as file text and turned into tables in memory by
 * parse_notifier_config, so no file has to exist. For both decision functions the allowed flag and
 * the source label are compared, so a right answer reached through the wrong rule still fails.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "notification_policy.hpp"

namespace rodereru::cli {
namespace {

// A reseller counts as an administrator when its name equals an entry of the list, wherever that
// entry stands. Case and surrounding spaces matter, and a prefix is no match in either direction.
// An empty name follows the same rule: it matches an empty entry but not "root".
TEST(NotificationPolicy, AdministratorTestComparesNamesExactly)
{
    const struct {
        std::string reseller;
        std::vector<std::string> admins;
        bool expected;
    } cases[] = {
        {"root", {"root"}, true},
        {"res1", {"root", "res1"}, true},
        {"res1", {"res1", "root"}, true},
        {"root", {}, false},
        {"Res1", {"res1"}, false},
        {"res1", {"Res1", "RES1"}, false},
        {"res1", {" res1", "res1 "}, false},
        {"res", {"res1"}, false},
        {"res1", {"res"}, false},
        {"", {"root"}, false},
        {"", {""}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.reseller) + " in " + testing::PrintToString(c.admins));
        EXPECT_EQ(is_admin_account(c.reseller, c.admins), c.expected);
    }
}

// NOTIFY_CUSTOMER alone decides here: in the second case both other keys say Y and the answer is
// still no. A missing key counts as no.
TEST(NotificationPolicy, AdministratorResellerIsDecidedByNotifyCustomer)
{
    const struct {
        std::string admin_file;
        bool expected;
    } cases[] = {
        {"NOTIFY_CUSTOMER=yes", true},
        {"NOTIFY_CUSTOMER=N\nNOTIFY_INCLUDE_RESELLER_CUSTOMER=Y\nNOTIFY_CUSTOMERS_ON_FAULTS=Y", false},
        {"NOTIFY_INCLUDE_RESELLER_CUSTOMER=Y", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.admin_file));
        const PolicyDecision decision = decide_for_admin_reseller(parse_notifier_config(c.admin_file));
        EXPECT_EQ(decision.allowed, c.expected);
        EXPECT_EQ(decision.source, "admin NOTIFY_CUSTOMER");
    }
}

// One entry in the reseller's table is enough to make that table decide. With OTHER_KEY=Y the
// absent NOTIFY_CUSTOMERS_ON_FAULTS means no, even where the administrator's file says Y. Comments
// alone, or an invalid byte, leave the table empty and hand the decision back to the
// administrator's file.
TEST(NotificationPolicy, OtherResellerIsDecidedByItsOwnFileWhenItHasSettings)
{
    constexpr std::string_view kIncludeLabel = "admin NOTIFY_INCLUDE_RESELLER_CUSTOMER (no reseller config)";
    constexpr std::string_view kOwnLabel = "reseller NOTIFY_CUSTOMERS_ON_FAULTS";
    const struct {
        std::string admin_file;
        std::string reseller_file;
        bool expected;
        std::string_view source;
    } cases[] = {
        {"NOTIFY_INCLUDE_RESELLER_CUSTOMER=Y", "", true, kIncludeLabel},
        {"NOTIFY_INCLUDE_RESELLER_CUSTOMER=N\nNOTIFY_CUSTOMER=Y", "", false, kIncludeLabel},
        {"", "", false, kIncludeLabel},
        {"NOTIFY_INCLUDE_RESELLER_CUSTOMER=1", "# only comments\n; here\n", true, kIncludeLabel},
        {"NOTIFY_INCLUDE_RESELLER_CUSTOMER=1", "NOTIFY_CUSTOMERS_ON_FAULTS=Y\n\xFF", true, kIncludeLabel},
        {"NOTIFY_INCLUDE_RESELLER_CUSTOMER=Y", "NOTIFY_CUSTOMERS_ON_FAULTS=N", false, kOwnLabel},
        {"NOTIFY_INCLUDE_RESELLER_CUSTOMER=Y\nNOTIFY_CUSTOMER=Y", "OTHER_KEY=Y", false, kOwnLabel},
        {"NOTIFY_CUSTOMERS_ON_FAULTS=Y", "OTHER_KEY=Y", false, kOwnLabel},
        {"", "notify_customers_on_faults = yes", true, kOwnLabel},
        {"NOTIFY_INCLUDE_RESELLER_CUSTOMER=N", "NOTIFY_CUSTOMERS_ON_FAULTS=True", true, kOwnLabel},
        {"", "=", false, kOwnLabel}, // an empty key still makes the table non-empty
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.admin_file) + " / " + testing::PrintToString(c.reseller_file));
        const PolicyDecision decision =
            decide_for_other_reseller(parse_notifier_config(c.admin_file), parse_notifier_config(c.reseller_file));
        EXPECT_EQ(decision.allowed, c.expected);
        EXPECT_EQ(decision.source, c.source);
    }
}

} // namespace
} // namespace rodereru::cli
