#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log_level.hpp"

namespace rodereru::cli {

// Per-target level filter built from comma-separated directives: a level name for every target,
// or "target=level". The most specific matching target directive wins.
struct LogFilter {
    struct Directive {
        std::string target;             // empty: every target
        std::optional<Level> threshold; // the lowest level that passes; none: off
    };
    std::vector<Directive> directives;

    [[nodiscard]] bool enabled(std::string_view target, Level level) const;
};

[[nodiscard]] LogFilter default_log_filter();
// Nothing when any directive does not parse.
[[nodiscard]] std::optional<LogFilter> parse_log_filter(std::string_view filter_text);

} // namespace rodereru::cli
