#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "cli_args.hpp"
#include "command_name.hpp"
#include "configs_reader.hpp"
#include "log.hpp"
#include "notification_policy.hpp"
#include "notifier_config.hpp"

namespace rodereru::cli {
namespace {

std::string read_man_page()
{
    std::ifstream in(std::string(RODERERU_SOURCE_DIR) + "/docs/vornel-zeradirerezer.1");
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

// Every option that --help lists is documented in the manual page, with the mdoc flag macro.
TEST(ManPage, DocumentsEveryOption)
{
    const std::string page = read_man_page();
    ASSERT_FALSE(page.empty());
    const std::string help = help_text();
    const std::regex option(R"((^|[ ,])(--?[A-Za-z]+))");
    int options_seen = 0;
    for (auto it = std::sregex_iterator(help.begin(), help.end(), option); it != std::sregex_iterator(); ++it) {
        const std::string word = (*it)[2].str();
        // mdoc writes "--json" as "Fl -json" and "-j" as "Fl j".
        const std::string macro = "Fl " + word.substr(1);
        EXPECT_NE(page.find(macro), std::string::npos) << word;
        ++options_seen;
    }
    EXPECT_EQ(options_seen, 8); // -j --json --id --notifyUser -h --help -V --version
}

TEST(ManPage, DocumentsLogFilterAndFiles)
{
    const std::string page = read_man_page();
    for (const std::string_view needle : {std::string_view(kLogFilterVariable), kLogPath, kServerNotifierConfig,
             kResellerConfigDir, kConfigsReader, std::string_view("rodereru_notifications_off"),
             std::string_view("/etc/logrotate.d/vornel-zeradirerezer"), std::string_view("Xr logrotate 8")}) {
        EXPECT_NE(page.find(needle), std::string::npos) << needle;
    }
}

// The section on notificationsAllowed names every key that decides and, in the form the log
// record carries it, every source label that the command writes.
TEST(ManPage, DocumentsEveryRuleOfTheNotificationDecision)
{
    const std::string page = read_man_page();
    for (const std::string_view key :
        {"NOTIFY_CUSTOMER", "NOTIFY_INCLUDE_RESELLER_CUSTOMER", "NOTIFY_CUSTOMERS_ON_FAULTS"}) {
        EXPECT_NE(page.find("Cm " + std::string(key) + "\n"), std::string::npos) << key;
    }
    for (const std::string_view source : {kSourceAdminCustomer, kSourceAdminIncludeReseller, kSourceResellerOnFaults}) {
        EXPECT_NE(page.find("source=\"" + std::string(source) + "\""), std::string::npos) << source;
    }
}

// The page footer names the command and the version that --version prints.
TEST(ManPage, FooterCarriesTheVersion)
{
    const std::string page = read_man_page();
    const std::string os_line = "\n.Os " + std::string(kCommandName) + " " + std::string(kVersion) + "\n";
    EXPECT_NE(page.find(os_line), std::string::npos);
}

} // namespace
} // namespace rodereru::cli
