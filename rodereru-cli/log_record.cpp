#include "log_record.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>
#include <cstddef>
#include <limits>
#include <optional>
#include <utility>

#include "rodereru/core/text.hpp"

namespace rodereru::cli {
namespace {

constexpr std::array<std::string_view, 5> kLevelColumns {"TRACE", "DEBUG", " INFO", " WARN", "ERROR"};

void append_code_point_escape(std::string& out, UChar32 c)
{
    static constexpr std::string_view kHexDigits = "0123456789abcdef";
    std::array<char, 8> digits {};
    std::size_t count = 0;
    auto rest = static_cast<std::uint32_t>(c);
    do {
        digits[count++] = kHexDigits[rest % 16];
        rest /= 16;
    } while (rest != 0);
    out += "\\u{";
    while (count > 0) {
        out += digits[--count];
    }
    out += '}';
}

bool append_short_escape(std::string& out, UChar32 c)
{
    switch (c) {
    case '\t': out += "\\t"; return true;
    case '\r': out += "\\r"; return true;
    case '\n': out += "\\n"; return true;
    case '\0': out += "\\0"; return true;
    default: return false;
    }
}

bool is_non_printable(UChar32 c)
{
    switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR: return true;
    case U_SPACE_SEPARATOR: return c != ' ';
    default: return false;
    }
}

// Characters that would break a record's line (line and paragraph separators) or reorder what a
// terminal shows (the bidirectional embeddings, overrides and isolates).
bool breaks_display(UChar32 c)
{
    return c == 0x2028 || c == 0x2029 || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

enum class Escaping { text, display };

// An ASCII character as a value shows it: the same answers as the general path below, without
// asking ICU (among ASCII only the C0 controls and DEL are not printable, and none extends a
// grapheme).
void append_escaped_ascii(std::string& out, char c, Escaping mode)
{
    if (mode == Escaping::text && (c == '"' || c == '\\')) {
        out += '\\';
        out += c;
    } else if (append_short_escape(out, c)) {
        return;
    } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
        append_code_point_escape(out, c);
    } else {
        out += c;
    }
}

// Walks the value code point by code point; invalid UTF-8 becomes U+FFFD so that the record
// stays valid text.
void append_escaped(std::string& out, std::string_view value, Escaping mode)
{
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(value.data());
    const auto length = static_cast<std::int32_t>(value.size());
    std::int32_t i = 0;
    while (i < length) {
        if (bytes[i] < 0x80) {
            append_escaped_ascii(out, static_cast<char>(bytes[i]), mode);
            ++i;
            continue;
        }
        const std::int32_t start = i;
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c); // NOLINT(bugprone-inc-dec-in-conditions): inside ICU's macro
        if (c < 0) {
            out += "\xEF\xBF\xBD";
            continue;
        }
        const bool escape = mode == Escaping::text
                                ? is_non_printable(c) || core::is_grapheme_extend(static_cast<char32_t>(c))
                                : u_charType(c) == U_CONTROL_CHAR || breaks_display(c);
        if (escape) {
            append_code_point_escape(out, c);
        } else {
            out.append(value.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
        }
    }
}

void append_value(std::string& out, const FieldValue& value)
{
    if (const auto* text = std::get_if<QuotedText>(&value)) {
        out += '"';
        append_escaped(out, text->value, Escaping::text);
        out += '"';
    } else if (const auto* number = std::get_if<std::uint64_t>(&value)) {
        out += std::to_string(*number);
    } else if (const auto* flag = std::get_if<bool>(&value)) {
        out += *flag ? "true" : "false";
    } else {
        append_escaped(out, std::get<UnquotedText>(value).value, Escaping::display);
    }
}

constexpr std::int64_t kSecondsPerDay = 86'400;

// Appends `value` in decimal, with zeros before it up to `width` digits.
void append_decimal(std::string& out, std::uint64_t value, std::size_t width)
{
    std::array<char, 20> digits {};
    std::size_t count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    for (std::size_t padding = count; padding < width; ++padding) {
        out += '0';
    }
    while (count > 0) {
        out += digits[--count];
    }
}

struct UtcTime {
    int year = 0;
    unsigned month = 0;
    unsigned day = 0;
    unsigned hour = 0;
    unsigned minute = 0;
    unsigned second = 0;
};

// The UTC calendar time of a count of seconds since 1970-01-01, in the proleptic Gregorian
// calendar, computed here rather than by gmtime_r: the C library's conversion loads the time
// zone (/etc/localtime) on its first call although UTC never needs it. Nothing when the year does
// not fit the range gmtime_r accepts (an int counted from 1900) or is past the largest int.
std::optional<UtcTime> utc_time(std::int64_t seconds)
{
    std::int64_t days = seconds / kSecondsPerDay;
    std::int64_t of_day = seconds % kSecondsPerDay;
    if (of_day < 0) {
        of_day += kSecondsPerDay;
        --days;
    }
    // Days to year, month and day by 400-year eras of 146097 days, counted from 0000-03-01 so
    // that the leap day ends each year (the well-known civil-from-days computation).
    const std::int64_t shifted = days + 719'468;
    const std::int64_t era = (shifted >= 0 ? shifted : shifted - 146'096) / 146'097;
    const auto day_of_era = static_cast<unsigned>(shifted - era * 146'097);
    const unsigned year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36'524 - day_of_era / 146'096) / 365;
    const unsigned day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const unsigned month_index = (5 * day_of_year + 2) / 153; // 0 is March
    const unsigned month = month_index < 10 ? month_index + 3 : month_index - 9;
    const std::int64_t year = static_cast<std::int64_t>(year_of_era) + era * 400 + (month <= 2 ? 1 : 0);
    if (year - 1900 < std::numeric_limits<int>::min() || year > std::numeric_limits<int>::max()) {
        return std::nullopt;
    }
    return UtcTime {.year = static_cast<int>(year),
        .month = month,
        .day = day_of_year - (153 * month_index + 2) / 5 + 1,
        .hour = static_cast<unsigned>(of_day / 3600),
        .minute = static_cast<unsigned>(of_day / 60 % 60),
        .second = static_cast<unsigned>(of_day % 60)};
}

} // namespace

std::string format_log_time(std::int64_t seconds, std::int64_t nanoseconds)
{
    const std::optional<UtcTime> time = utc_time(seconds);
    if (!time || nanoseconds < 0 || nanoseconds >= 1'000'000'000) {
        return "<unknown time>";
    }
    // Laid out by hand rather than by snprintf: the same text as "%04d-%02u-%02uT%02u:%02u:%02u.%06dZ"
    // without the C library's format interpreter on every record.
    std::string text;
    text.reserve(32);
    if (time->year < 0) {
        text += '-';
        append_decimal(text, static_cast<std::uint64_t>(-static_cast<std::int64_t>(time->year)), 3);
    } else {
        append_decimal(text, static_cast<std::uint64_t>(time->year), 4);
    }
    for (const auto& [separator, value] : {std::pair {'-', time->month}, std::pair {'-', time->day},
             std::pair {'T', time->hour}, std::pair {':', time->minute}, std::pair {':', time->second}}) {
        text += separator;
        append_decimal(text, value, 2);
    }
    text += '.';
    append_decimal(text, static_cast<std::uint64_t>(nanoseconds / 1000), 6);
    text += 'Z';
    return text;
}

std::string render_record(
    std::string_view time, Level level, std::string_view message, std::initializer_list<Field> fields)
{
    std::string record;
    record.reserve(128);
    record += time;
    record += ' ';
    record += kLevelColumns[static_cast<std::size_t>(level)];
    record += ' ';
    record += message;
    for (const auto& field : fields) {
        record += ' ';
        record += field.name;
        record += '=';
        append_value(record, field.value);
    }
    record += '\n';
    return record;
}

} // namespace rodereru::cli
