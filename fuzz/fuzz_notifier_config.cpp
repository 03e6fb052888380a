// Notifier configuration files: whatever the content, the table holds only upper-case-stable,
// trimmed keys and trimmed values; ASCII content reads as a small reference reader reads it; the
// flags follow the upper-cased value; and a reseller name never leads out of its directory.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "notifier_config.hpp"
#include "rodereru/core/text.hpp"

namespace cli = rodereru::cli;
namespace core = rodereru::core;
using namespace rodereru::fuzz;

namespace {

constexpr std::string_view kAsciiWhiteSpace = "\t\n\v\f\r ";

std::string_view ascii_trim(std::string_view text)
{
    const auto first = text.find_first_not_of(kAsciiWhiteSpace);
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(kAsciiWhiteSpace) - first + 1);
}

std::string ascii_upper(std::string_view text)
{
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return out;
}

// The file format for ASCII content, where White_Space is just the six ASCII blanks.
std::map<std::string, std::string> reference_read(std::string_view content)
{
    std::map<std::string, std::string> table;
    while (!content.empty()) {
        const auto end = content.find('\n');
        const std::string_view line = ascii_trim(content.substr(0, end));
        content.remove_prefix(end == std::string_view::npos ? content.size() : end + 1);
        if (line.empty() || line.front() == '#' || line.front() == ';') {
            continue;
        }
        const auto equals = line.find('=');
        if (equals == std::string_view::npos) {
            continue;
        }
        table[ascii_upper(ascii_trim(line.substr(0, equals)))] = std::string(ascii_trim(line.substr(equals + 1)));
    }
    return table;
}

// True values: Y, 1, YES, TRUE in any case. The only non-ASCII letters whose full upper-case
// form is one of their letters are the dotless i (I) and the long s (S).
bool reference_flag(std::string_view value)
{
    std::string folded;
    for (const IcuChar& c : icu_decode(value)) {
        if (c.code_point == 0x0131) {
            folded += 'I';
        } else if (c.code_point == 0x017F) {
            folded += 'S';
        } else if (c.code_point >= 0 && c.code_point < 0x80) {
            folded += static_cast<char>(c.code_point);
        } else {
            return false;
        }
    }
    folded = ascii_upper(folded);
    return folded == "Y" || folded == "1" || folded == "YES" || folded == "TRUE";
}

void check_reseller_path(std::string_view name)
{
    const auto path = cli::reseller_config_path(name);
    const bool may_escape = name.find('/') != std::string_view::npos || core::has_nul(name);
    require(path.has_value() != may_escape, "a reseller name with '/' or NUL has no file, every other one has");
    if (path) {
        const std::string expected =
            std::string(cli::kResellerConfigDir) + "/" + std::string(name) + "_ZeradIrerezer.cfg";
        require(*path == expected, "the reseller file is the directory, '/', the name and the suffix");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view input = as_text(data, size);
    const cli::NotifierConfig config = cli::parse_notifier_config(input);

    if (!icu_valid(input)) {
        require(config.empty(), "content that is not UTF-8 gives the empty table");
    }
    for (const auto& [key, value] : config) {
        require(core::is_valid_utf8(key) && core::is_valid_utf8(value), "keys and values are valid UTF-8");
        require(core::to_upper_full(key) == key, "keys are upper-case-stable");
        require(icu_trim(key) == key && icu_trim(value) == value, "keys and values are trimmed");
        require(key.find_first_of("=\n") == std::string::npos, "a key holds no '=' and no line feed");
        require(value.find('\n') == std::string::npos, "a value holds no line feed");
        require(!key.starts_with('#') && !key.starts_with(';'), "comment lines give no key");
        require(cli::config_flag(config, key) == reference_flag(value), "a flag is true exactly for Y, 1, YES, TRUE");
    }
    if (is_ascii(input)) {
        const std::map<std::string, std::string> ordered(config.begin(), config.end());
        require(ordered == reference_read(input), "ASCII content reads as the reference reads it");
    }
    // Keys are upper-case, so a key with lower-case letters is never in the table.
    require(!cli::config_flag(config, "absent key"), "an absent key is false");

    check_reseller_path(input);
    return 0;
}
