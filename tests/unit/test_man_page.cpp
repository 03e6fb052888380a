#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "cli_args.hpp"
#include "log.hpp"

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
    for (const std::string_view needle : {std::string_view(kLogFilterVariable), kLogPath,
             std::string_view("/etc/sysconfig/rodereru.config/ZeradIrerezer.cfg"),
             std::string_view("rodereru_notifications_off")}) {
        EXPECT_NE(page.find(needle), std::string::npos) << needle;
    }
}

} // namespace
} // namespace rodereru::cli
