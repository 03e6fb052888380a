#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace rodereru::cli {

inline constexpr std::string_view kVersion = "3.0.0";

// The parsed command line.
struct Cli {
    bool json = false;
    std::optional<std::uint32_t> id;
    std::optional<std::string> notify_user;
};

// The parser ended the process's work itself: help, version, or a rejected command line.
struct ParserExit {
    int status = 0;
    std::string out; // for standard output
    std::string err; // for standard error
};

// Parses argv (argv[0] is the program path). Pure: prints nothing and touches no global state
// other than getopt's own.
[[nodiscard]] std::variant<Cli, ParserExit> parse_command_line(std::span<char* const> argv);

[[nodiscard]] std::string help_text();
[[nodiscard]] std::string version_text();

} // namespace rodereru::cli
