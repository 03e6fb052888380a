#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

#include "log_level.hpp"

namespace rodereru::cli {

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

// "2024-05-01T12:00:00.123456Z", or "<unknown time>".
[[nodiscard]] std::string format_log_time(std::int64_t seconds, std::int64_t nanoseconds);

// One record: time, level, message, fields, line feed.
[[nodiscard]] std::string render_record(
    std::string_view time, Level level, std::string_view message, std::initializer_list<Field> fields);

} // namespace rodereru::cli
