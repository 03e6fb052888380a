/*
 * Turns argv into either a Cli value or a ParserExit holding an exit status and the text to print.
 * One option table feeds both getopt_long and an exact-name check, so that an abbreviated long
 * option is refused although getopt would take it. The walk goes from left to right and ends at
 * the first help, version or usage error, so what follows that point is not looked at. The parse
 * uses getopt's process-wide variables, so two parses must not run at the same time.
 */
#include "cli_args.hpp"

#include <getopt.h>

#include <array>
#include <charconv>
#include <vector>

#include "command_name.hpp"
#include "log.hpp"
#include "rodereru/core/text.hpp"

namespace rodereru::cli {
namespace {

// Options with a short form use their letter as the code. The long-only ones start at 0x100, above
// any single byte, so they cannot clash with a letter or with the ':' and '?' that getopt returns
// for errors.
enum OptionCode : int {
    kJsonOption = 'j',
    kHelpOption = 'h',
    kVersionOption = 'V',
    kIdOption = 0x100,
    kNotifyUserOption = 0x101
};

struct OptionInfo {
    const char* long_name;
    int has_arg;
    int code;
};

constexpr std::array<OptionInfo, 5> kOptions {{
    {"json", no_argument, kJsonOption},
    {"id", required_argument, kIdOption},
    {"notifyUser", required_argument, kNotifyUserOption},
    {"help", no_argument, kHelpOption},
    {"version", no_argument, kVersionOption},
}};

// Status 2 sets a rejected command line apart from help and version, which end with 0. Only err is
// filled, so standard output stays empty.
ParserExit usage_error(std::string_view reason)
{
    std::string err(kCommandName);
    err += ": ";
    err += reason;
    err += " (see --help)\n";
    return ParserExit {2, {}, std::move(err)};
}

// "--name=value" or "--name" -> "name"; getopt accepts unambiguous abbreviations, which this
// command does not define, so the caller compares the whole word.
std::string_view long_word(std::string_view element)
{
    // The element must begin with "--", since removing more than a view holds is undefined.
    // Without a '=' the search gives npos and the whole rest is kept.
    element.remove_prefix(2);
    return element.substr(0, element.find('='));
}

bool is_defined_long_name(std::string_view word)
{
    for (const auto& option : kOptions) {
        if (word == option.long_name) {
            return true;
        }
    }
    return false;
}

// Only digits pass, so a sign or a blank is refused. "4294967295" is accepted, "4294967296" is out
// of range for from_chars and gives nothing, and "007" gives 7.
std::optional<std::uint32_t> parse_uid(std::string_view text)
{
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
    }
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    if (ec != std::errc {} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

} // namespace

// The option lines are written by hand, not built from kOptions, so a changed option has to be
// changed in both places.
std::string help_text()
{
    std::string text;
    text += "CLI utility for configuring Vornel statistics notifier\n\n";
    text += "Usage: ";
    text += kCommandName;
    text += " [OPTIONS]\n\n";
    text += "Options:\n";
    text += "  -j, --json                      Return data in JSON format\n";
    text += "      --id <ID>                   User id\n";
    text += "      --notifyUser <NOTIFY_USER>  Enable or disable notifications for user (true/false)\n";
    text += "  -h, --help                      Print help\n";
    text += "  -V, --version                   Print version\n\n";
    text += "Environment:\n";
    text += "  ";
    text += kLogFilterVariable;
    text += "  log filter: comma-separated level names (trace, debug, info, warn, error, off)\n";
    text += "                or TARGET=LEVEL pairs; default \"info\". Records go to ";
    text += kLogPath;
    text += "\n";
    return text;
}

std::string version_text()
{
    std::string text(kCommandName);
    text += ' ';
    text += kVersion;
    text += '\n';
    return text;
}

std::variant<Cli, ParserExit> parse_command_line(std::span<char* const> argv)
{
    std::vector<option> long_options;
    long_options.reserve(kOptions.size() + 1);
    for (const auto& info : kOptions) {
        long_options.push_back(option {info.long_name, info.has_arg, nullptr, info.code});
    }
    // getopt_long finds the end of the table by this all-zero entry.
    long_options.push_back(option {nullptr, 0, nullptr, 0});

    // getopt keeps its position in globals; start over for every parse.
    optind = 0;
    // Silences getopt's own messages; the reason travels in ParserExit instead.
    opterr = 0;
    const int argc = static_cast<int>(argv.size());
    Cli cli;
    while (true) {
        // Taken before the call, because getopt moves optind past an element once it is done with
        // it. At optind 0 the scan starts at argv[1]. In a cluster such as "-jV" the index stays
        // on the same element until its last letter is read.
        const int element_index = optind == 0 ? 1 : optind;
        // "+": stop at the first non-option instead of reordering; ":": report a missing value.
        const int code = ::getopt_long(argc, argv.data(), "+:jhV", long_options.data(), nullptr);
        if (code == -1) {
            break;
        }
        const std::string_view element = element_index < argc ? argv[static_cast<std::size_t>(element_index)] : "";
        const bool is_long = element.starts_with("--");
        // Has to come before the switch: for "--js" getopt already returns the code of --json. It
        // also means that a long element reaching the switch has a defined name.
        if (is_long && !is_defined_long_name(long_word(element))) {
            return usage_error("unrecognized option '--" + core::decode_utf8_lossy(long_word(element)) + "'");
        }
        switch (code) {
        case kJsonOption: cli.json = true; break;
        case kHelpOption: return ParserExit {0, help_text(), {}};
        case kVersionOption: return ParserExit {0, version_text(), {}};
        case kIdOption: {
            if (cli.id) {
                return usage_error("option '--id' given more than once");
            }
            const auto uid = parse_uid(optarg);
            if (!uid) {
                return usage_error("invalid value '" + core::decode_utf8_lossy(optarg)
                                   + "' for '--id <ID>': expected a decimal number from 0 to 4294967295");
            }
            cli.id = uid;
            break;
        }
        case kNotifyUserOption:
            if (cli.notify_user) {
                return usage_error("option '--notifyUser' given more than once");
            }
            if (!core::is_valid_utf8(optarg)) {
                return usage_error("invalid value for '--notifyUser <NOTIFY_USER>': not valid UTF-8");
            }
            cli.notify_user = std::string(optarg);
            break;
        // Only --id and --notifyUser require a value and neither has a short form, so the element
        // here is a long one, as long_word needs.
        case ':': return usage_error("option '--" + std::string(long_word(element)) + "' requires a value");
        default: // '?'
            if (is_long) {
                // Unknown long names were refused above, so what remains is a flag given a value,
                // as in "--json=1".
                return usage_error("option '--" + std::string(long_word(element)) + "' takes no value");
            }
            return usage_error(
                "unrecognized option '-" + core::decode_utf8_lossy(std::string(1, static_cast<char>(optopt))) + "'");
        }
    }
    // Options have ended at a plain word or after "--". Since this command takes no operands,
    // "--json extra --id 5" is rejected for "extra".
    if (optind < argc) {
        return usage_error(
            "unexpected argument '" + core::decode_utf8_lossy(argv[static_cast<std::size_t>(optind)]) + "'");
    }
    return cli;
}

} // namespace rodereru::cli
