/*
 * Checks how a command line becomes either a filled `Cli` or a `ParserExit` carrying an exit
 * status and the text for output and error. Each test passes its words through `parse`, which
 * builds an argv the way a process receives it and calls `parse_command_line`. Tables of accepted
 * and rejected lines pin down values, messages and status 2 for usage errors, while help and
 * version end with status 0. The last test parses twice in one process, since state could carry
 * over between calls.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli_args.hpp"

namespace rodereru::cli {
namespace {

std::variant<Cli, ParserExit> parse(std::vector<std::string> args)
{
    // The program name goes in before any pointer is taken, because inserting can move the strings
    // and leave earlier `data()` pointers dangling. `args` is a by-value copy, so its characters
    // are writable and live until this function returns.
    args.insert(args.begin(), "/usr/bin/vornel-zeradirerezer");
    std::vector<char*> argv;
    for (auto& arg : args) {
        argv.push_back(arg.data());
    }
    // The terminating null lies just past the span, as `argv[argc]` does in `main`: for
    // `{"--json"}` the vector holds three pointers and the span covers two.
    argv.push_back(nullptr);
    return parse_command_line(std::span<char* const>(argv.data(), args.size()));
}

// An absent option is `std::nullopt`, which differs from a given `0` or an empty string.
struct Accepted {
    std::vector<std::string> args;
    bool json;
    std::optional<std::uint32_t> id;
    std::optional<std::string> notify_user;
};

TEST(CommandLine, AcceptedLinesFillCli)
{
    // Leading zeros stay decimal, so `010` is 10 and not octal 8. An option that needs a value
    // takes the next word even if it looks like an option, so `--notifyUser --json` leaves `json`
    // false.
    const std::vector<Accepted> cases = {
        {{}, false, std::nullopt, std::nullopt},
        {{"--json"}, true, std::nullopt, std::nullopt},
        {{"-j"}, true, std::nullopt, std::nullopt},
        {{"-j", "-j"}, true, std::nullopt, std::nullopt},
        {{"--id", "4294967295"}, false, 4294967295U, std::nullopt},
        {{"--id=010"}, false, 10U, std::nullopt},
        {{"--id", "0", "--json"}, true, 0U, std::nullopt},
        {{"--notifyUser", "TRUE"}, false, std::nullopt, "TRUE"},
        {{"--notifyUser="}, false, std::nullopt, ""},
        {{"--notifyUser", ""}, false, std::nullopt, ""},
        {{"--notifyUser", " true "}, false, std::nullopt, " true "},
        {{"--notifyUser", "--json"}, false, std::nullopt, "--json"},
        {{"--notifyUser=a=b"}, false, std::nullopt, "a=b"},
        {{"-j", "--id", "1001", "--notifyUser", "false"}, true, 1001U, "false"},
        {{"--json", "--"}, true, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto result = parse(c.args);
        ASSERT_TRUE(std::holds_alternative<Cli>(result))
            << ::testing::PrintToString(c.args) << ": " << std::get<ParserExit>(result).err;
        const auto& cli = std::get<Cli>(result);
        EXPECT_EQ(cli.json, c.json) << ::testing::PrintToString(c.args);
        EXPECT_EQ(cli.id, c.id) << ::testing::PrintToString(c.args);
        EXPECT_EQ(cli.notify_user, c.notify_user) << ::testing::PrintToString(c.args);
    }
}

struct Rejected {
    std::vector<std::string> args;
    std::string reason; // must appear in the one-line message
};

TEST(CommandLine, RejectedLinesAreUsageErrors)
{
    // Unique prefixes such as `--js`, which `getopt_long` would normally complete, must be
    // refused. 4294967296 is one more than a 32-bit id can hold. Repeating an option that takes a
    // value is an error, whereas `-j -j` is accepted.
    const std::vector<Rejected> cases = {
        {{"--notify_user", "true"}, "unrecognized option '--notify_user'"},
        {{"--notify-user", "true"}, "unrecognized option '--notify-user'"},
        {{"--js"}, "unrecognized option '--js'"},
        {{"--i", "5"}, "unrecognized option '--i'"},
        {{"--notify=true"}, "unrecognized option '--notify'"},
        {{"-x"}, "unrecognized option '-x'"},
        {{"--id", "4294967296"}, "invalid value '4294967296'"},
        {{"--id", "-1"}, "invalid value '-1'"},
        {{"--id", "+5"}, "invalid value '+5'"},
        {{"--id", "0x10"}, "invalid value '0x10'"},
        {{"--id", " 5"}, "invalid value ' 5'"},
        {{"--id", "5 "}, "invalid value '5 '"},
        {{"--id", ""}, "invalid value ''"},
        {{"--id="}, "invalid value ''"},
        {{"--id"}, "option '--id' requires a value"},
        {{"--json", "--notifyUser"}, "option '--notifyUser' requires a value"},
        {{"--json=true"}, "option '--json' takes no value"},
        {{"--json", "extra"}, "unexpected argument 'extra'"},
        {{"extra", "--json"}, "unexpected argument 'extra'"},
        {{"--", "--json"}, "unexpected argument '--json'"},
        {{"--id", "1", "--id", "2"}, "option '--id' given more than once"},
        {{"--notifyUser", "a", "--notifyUser=b"}, "option '--notifyUser' given more than once"},
        {{"--notifyUser", "\xff"}, "not valid UTF-8"},
    };
    for (const auto& c : cases) {
        const auto result = parse(c.args);
        ASSERT_TRUE(std::holds_alternative<ParserExit>(result)) << ::testing::PrintToString(c.args);
        const auto& exit = std::get<ParserExit>(result);
        EXPECT_EQ(exit.status, 2) << ::testing::PrintToString(c.args);
        EXPECT_TRUE(exit.out.empty());
        EXPECT_NE(exit.err.find(c.reason), std::string::npos) << exit.err;
        EXPECT_TRUE(exit.err.starts_with("vornel-zeradirerezer: ")) << exit.err;
        // The first newline must also be the last character. An empty message would pass here,
        // with `npos` on both sides, but the prefix check above already fails it.
        EXPECT_EQ(exit.err.find('\n'), exit.err.size() - 1) << "one line: " << exit.err;
    }
}

TEST(CommandLine, HelpAndVersionEndTheParse)
{
    // In the third line `-h` ends the parse before `--bogus` is reached; otherwise the status
    // would be 2.
    for (const auto& args : std::vector<std::vector<std::string>> {{"--help"}, {"-h"}, {"--json", "-h", "--bogus"}}) {
        const auto result = parse(args);
        ASSERT_TRUE(std::holds_alternative<ParserExit>(result));
        EXPECT_EQ(std::get<ParserExit>(result).status, 0);
        EXPECT_EQ(std::get<ParserExit>(result).out, help_text());
        EXPECT_TRUE(std::get<ParserExit>(result).err.empty());
    }
    // `-jV` bundles two short options in one word, and the version request still wins.
    for (const auto& args : std::vector<std::vector<std::string>> {{"--version"}, {"-V"}, {"-jV"}}) {
        const auto result = parse(args);
        ASSERT_TRUE(std::holds_alternative<ParserExit>(result));
        EXPECT_EQ(std::get<ParserExit>(result).status, 0);
        EXPECT_EQ(std::get<ParserExit>(result).out, "vornel-zeradirerezer 3.0.0\n");
    }
}

TEST(CommandLine, HelpListsOptionsInDeclaredOrder)
{
    const std::string help = help_text();
    EXPECT_TRUE(help.starts_with("CLI utility for configuring Vornel statistics notifier\n"));
    std::size_t position = 0;
    for (const std::string_view piece :
        {"-j, --json", "Return data in JSON format", "--id <ID>", "User id", "--notifyUser <NOTIFY_USER>",
            "Enable or disable notifications for user (true/false)", "-h, --help", "-V, --version"}) {
        const auto found = help.find(piece, position);
        ASSERT_NE(found, std::string::npos) << piece;
        // Searching on from the end of the last match makes a piece that appears too early count
        // as missing, which enforces the order.
        position = found + piece.size();
    }
}

TEST(CommandLine, ParsesRepeatedlyInOneProcess)
{
    // getopt keeps global state; a second parse must start from the beginning.
    ASSERT_TRUE(std::holds_alternative<ParserExit>(parse({"--bogus"})));
    const auto result = parse({"--json", "--id", "7"});
    ASSERT_TRUE(std::holds_alternative<Cli>(result));
    EXPECT_EQ(std::get<Cli>(result).id, 7U);
}

} // namespace
} // namespace rodereru::cli
