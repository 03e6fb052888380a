/*
 * Parses a comma-separated filter text into directives and decides by them whether an event is
 * logged. A directive pairs a target prefix with a threshold, and a bare level gets the empty
 * prefix, which matches any target. Parsing is all or nothing: one bad item discards the whole
 * text, and the caller then has no filter from it.
 */
#include "log_filter.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace rodereru::cli {
namespace {

// The order matters: a position here is cast straight to Level, so it must match the enumerator
// values.
constexpr std::array<std::string_view, 5> kLevelNames {"trace", "debug", "info", "warn", "error"};
std::string ascii_lower(std::string_view text)
{
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

// Gives an empty view for blank text, which lets the parser skip items such as the middle one in
// "info, ,warn".
std::string_view trim_ascii_blanks(std::string_view text)
{
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// One past the last level name, 5 here, so it cannot be mistaken for a level and must not be cast
// to one.
constexpr std::uint8_t kOffIndex = kLevelNames.size();

// The index of a level name, kOffIndex for "off", nothing for anything else.
std::optional<std::uint8_t> parse_level(std::string_view text)
{
    const std::string name = ascii_lower(text);
    if (name == "off") {
        return kOffIndex;
    }
    for (std::size_t i = 0; i < kLevelNames.size(); ++i) {
        if (name == kLevelNames[i]) {
            return static_cast<std::uint8_t>(i);
        }
    }
    return std::nullopt;
}

// An empty target is refused, so "=info" is invalid while plain "info", which never comes through
// here, is fine.
bool valid_target(std::string_view target)
{
    if (target.empty()) {
        return false;
    }
    for (const char c : target) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'
                        || c == ':' || c == '-' || c == '.';
        if (!ok) {
            return false;
        }
    }
    return true;
}

} // namespace

// The longest matching prefix wins, whatever the order: with "warn,vornel=debug" the target
// "vornel_zeradirerezer" gets debug. Between equal lengths the later directive wins through the
// >=, so "info,debug" means debug. With no match the event is dropped.
bool LogFilter::enabled(std::string_view target, Level level) const
{
    const Directive* best = nullptr;
    for (const auto& directive : directives) {
        if (!target.starts_with(directive.target)) {
            continue;
        }
        if (best == nullptr || directive.target.size() >= best->target.size()) {
            best = &directive;
        }
    }
    if (best == nullptr) {
        return false;
    }
    // No level at all means "off".
    return best->threshold.transform([level](Level threshold) { return level >= threshold; }).value_or(false);
}

LogFilter default_log_filter()
{
    return LogFilter {{LogFilter::Directive {"", Level::info}}};
}

std::optional<LogFilter> parse_log_filter(std::string_view filter_text)
{
    LogFilter filter;
    while (true) {
        const auto comma = filter_text.find(',');
        const std::string_view item = trim_ascii_blanks(filter_text.substr(0, comma));
        if (!item.empty()) {
            const auto equals = item.find('=');
            std::string_view target;
            std::string_view level_text = item;
            if (equals != std::string_view::npos) {
                target = trim_ascii_blanks(item.substr(0, equals));
                // Only the first '=' splits, so "a=b=c" leaves "b=c" as the level and fails, as
                // does the empty level of "a=".
                level_text = trim_ascii_blanks(item.substr(equals + 1));
                if (!valid_target(target)) {
                    return std::nullopt;
                }
            }
            const auto level = parse_level(level_text);
            if (!level) {
                return std::nullopt;
            }
            LogFilter::Directive directive {std::string(target), std::nullopt};
            if (*level != kOffIndex) {
                directive.threshold = static_cast<Level>(*level);
            }
            filter.directives.push_back(std::move(directive));
        }
        // Must precede the step below: npos + 1 wraps to 0, which would remove nothing and repeat
        // the last item forever.
        if (comma == std::string_view::npos) {
            break;
        }
        filter_text.remove_prefix(comma + 1);
    }
    // A text of only commas and blanks counts as no filter; an empty directive list would turn off
    // all events.
    if (filter.directives.empty()) {
        return std::nullopt;
    }
    return filter;
}

} // namespace rodereru::cli
