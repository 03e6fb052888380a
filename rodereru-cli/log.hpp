#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace rodereru::cli {

inline constexpr std::string_view kLogPath = "/var/log/rod-ereru3.log";
inline constexpr std::string_view kLogTarget = "vornel_zeradirerezer";
inline constexpr const char* kLogFilterVariable = "RODERERU_LOG";

enum class Level : std::uint8_t { trace, debug, info, warn, error };

// A field value: text written in quotation marks with every non-printable character escaped, an
// unsigned number, a boolean, or text written without quotation marks (a rendered error), where
// only what would break the line or reorder the terminal is escaped.
struct QuotedText {
    std::string_view value;
};
struct UnquotedText {
    std::string_view value;
};
using FieldValue = std::variant<QuotedText, std::uint64_t, bool, UnquotedText>;

struct Field {
    std::string_view name;
    FieldValue value;
};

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

// "2024-05-01T12:00:00.123456Z", or "<unknown time>".
[[nodiscard]] std::string format_log_time(std::int64_t seconds, std::int64_t nanoseconds);

// One record: time, level, message, fields, line feed.
[[nodiscard]] std::string render_record(
    std::string_view time, Level level, std::string_view message, std::initializer_list<Field> fields);

// Installs the filter and the log file for the whole process. A second call is a fatal stop.
void init_logging();

// Raises one event of the command's target.
void log_event(Level level, std::string_view message, std::initializer_list<Field> fields);

} // namespace rodereru::cli
