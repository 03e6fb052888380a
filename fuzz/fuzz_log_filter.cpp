// The log filter variable: a parsed filter has one directive per non-blank comma-separated item,
// its targets use only the allowed characters, it never lets a lower level through while holding
// back a higher one, and writing its directives out again parses to the same filter. A variable
// without any directive is refused.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "log.hpp"

namespace cli = rodereru::cli;
using namespace rodereru::fuzz;

namespace {

// Must run from the lowest level to the highest, because the entry point compares each element
// with its right-hand neighbour.
constexpr std::array kLevels {
    cli::Level::trace, cli::Level::debug, cli::Level::info, cli::Level::warn, cli::Level::error};
// write_back indexes this by the numeric value of a cli::Level, so the order here must follow the
// enumerators' values.
constexpr std::array<std::string_view, 5> kLevelNames {"trace", "debug", "info", "warn", "error"};

// Walks the text comma by comma, and the piece after the last comma counts too. Blank means empty
// or only spaces and tabs: "info, ,x=warn" gives 2, and empty text gives 0.
std::size_t non_blank_items(std::string_view filter_text)
{
    std::size_t count = 0;
    while (true) {
        const auto comma = filter_text.find(',');
        if (filter_text.substr(0, comma).find_first_not_of(" \t") != std::string_view::npos) {
            ++count;
        }
        if (comma == std::string_view::npos) {
            return count;
        }
        filter_text.remove_prefix(comma + 1);
    }
}

bool allowed_target(std::string_view target)
{
    // An empty target passes, as a directive without a target needs.
    return target.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_:-.")
           == std::string_view::npos;
}

// The directives written back in the variable's own syntax.
std::string write_back(const cli::LogFilter& filter)
{
    std::string filter_text;
    for (const auto& directive : filter.directives) {
        if (!filter_text.empty()) {
            filter_text += ',';
        }
        if (!directive.target.empty()) {
            filter_text += directive.target + "=";
        }
        // A directive without a threshold is one that is switched off. An untargeted warn followed
        // by a switched-off "vornel" comes out as "warn,vornel=off".
        filter_text += directive.threshold ? kLevelNames[static_cast<std::size_t>(*directive.threshold)] : "off";
    }
    return filter_text;
}

// Order matters: the same directives in another sequence count as different.
bool same_directives(const cli::LogFilter& a, const cli::LogFilter& b)
{
    if (a.directives.size() != b.directives.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.directives.size(); ++i) {
        if (a.directives[i].target != b.directives[i].target
            || a.directives[i].threshold != b.directives[i].threshold) {
            return false;
        }
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view filter_text = as_text(data, size);
    const auto filter = cli::parse_log_filter(filter_text);
    const std::size_t items = non_blank_items(filter_text);
    if (items == 0) {
        require(!filter.has_value(), "a variable without directives is refused");
    }
    // Text that has items may still be refused, and then there is no filter left to check.
    if (!filter) {
        return 0;
    }
    require(filter->directives.size() == items, "one directive per non-blank item");

    // The fixed names probe targets the input need not mention; the loop below adds those it does.
    std::vector<std::string> targets {std::string(cli::kLogTarget), "", "vornel", "other"};
    for (const auto& directive : filter->directives) {
        require(allowed_target(directive.target), "targets use only the allowed characters");
        targets.push_back(directive.target);
    }
    for (const std::string& target : targets) {
        // Neighbouring pairs are enough, since the implication chains from trace up to error.
        // Stopping one short keeps i + 1 in range: five levels make four pairs.
        for (std::size_t i = 0; i + 1 < kLevels.size(); ++i) {
            require(!filter->enabled(target, kLevels[i]) || filter->enabled(target, kLevels[i + 1]),
                "a level passes only if every higher level passes");
        }
    }

    // The filter holds at least one directive by now, so the rewritten text is not empty.
    const auto again = cli::parse_log_filter(write_back(*filter));
    require(again.has_value() && same_directives(*filter, *again), "written back, the directives parse the same");
    return 0;
}
