#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <limits>
#include <string>
#include <vector>

#include "log.hpp"

namespace rodereru::cli {
namespace {

constexpr std::string_view kTarget = "vornel_zeradirerezer";

TEST(LogFilter, DirectivesDecidePerTargetAndLevel)
{
    const struct {
        std::string filter_text;
        bool info;
        bool error;
    } cases[] = {
        {"info", true, true},
        {"INFO", true, true},
        {"error", false, true},
        {"warn", false, true},
        {"trace", true, true},
        {"off", false, false},
        {"vornel_zeradirerezer=off", false, false},
        {"vornel_zeradirerezer=error", false, true},
        {"info,vornel_zeradirerezer=off", false, false},
        {"vornel_zeradirerezer=off,info", false, false}, // the target directive is more specific
        {"vornel=error", false, true},                   // a prefix of the target matches
        {"vornel=off,vornel_zeradirerezer=info", true, true},
        {"other_target=trace", false, false}, // nothing matches our target
        {" error , other=info ", false, true},
        {"error,", false, true},
    };
    for (const auto& c : cases) {
        const auto filter = parse_log_filter(c.filter_text);
        ASSERT_TRUE(filter.has_value()) << c.filter_text;
        EXPECT_EQ(filter->enabled(kTarget, Level::info), c.info) << c.filter_text;
        EXPECT_EQ(filter->enabled(kTarget, Level::error), c.error) << c.filter_text;
    }
}

TEST(LogFilter, UnparsableSpecsAreRejectedWhole)
{
    for (const std::string filter_text :
        {"", " ", ",", "bogus!!", "info,bogus", "verbose", "=info", "a b=info", "x=", "x=loud"}) {
        EXPECT_FALSE(parse_log_filter(filter_text).has_value()) << filter_text;
    }
    const auto fallback = default_log_filter();
    EXPECT_TRUE(fallback.enabled(kTarget, Level::info));
    EXPECT_FALSE(fallback.enabled(kTarget, Level::debug));
}

TEST(LogRecord, LayoutAndLevelColumn)
{
    const std::string time = "2024-05-01T12:00:00.123456Z";
    EXPECT_EQ(render_record(time, Level::info, "processing request",
                  {{"uid", std::uint64_t {1001}}, {"caller_uid", std::uint64_t {0}}}),
        "2024-05-01T12:00:00.123456Z  INFO processing request uid=1001 caller_uid=0\n");
    EXPECT_EQ(
        render_record(time, Level::error, "m", {{"error", UnquotedText {"No such file or directory (os error 2)"}}}),
        "2024-05-01T12:00:00.123456Z ERROR m error=No such file or directory (os error 2)\n");
    EXPECT_EQ(render_record(time, Level::warn, "w", {{"allowed", false}, {"notify", true}}),
        "2024-05-01T12:00:00.123456Z  WARN w allowed=false notify=true\n");
    EXPECT_EQ(render_record(time, Level::trace, "t", {}), "2024-05-01T12:00:00.123456Z TRACE t\n");
    EXPECT_EQ(render_record(time, Level::debug, "d", {}), "2024-05-01T12:00:00.123456Z DEBUG d\n");
}

TEST(LogRecord, TextValuesAreQuotedAndEscaped)
{
    const struct {
        std::string value;
        std::string rendered;
    } cases[] = {
        {"alice", R"("alice")"},
        {"al\"ice", R"("al\"ice")"},
        {"back\\slash", R"("back\\slash")"},
        {std::string("t\tr\rn\nz\0", 8), R"("t\tr\rn\nz\0")"},
        {"bell\x07 del\x7f", R"("bell\u{7} del\u{7f}")"},
        {"esc\x1b[31m", R"("esc\u{1b}[31m")"},
        {"caf\xc3\xa9 \xe6\x97\xa5", "\"caf\xc3\xa9 \xe6\x97\xa5\""},
        {"e\xcc\x81", R"("e\u{301}")"},            // combining acute accent
        {"nb\xc2\xa0sp", R"("nb\u{a0}sp")"},       // no-break space is not printable here
        {"zw\xe2\x80\x8bsp", R"("zw\u{200b}sp")"}, // format character
        {"ls\xe2\x80\xa8", R"("ls\u{2028}")"},     // line separator
        {"bad\xff", "\"bad\xef\xbf\xbd\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(render_record("T", Level::info, "m", {{"username", QuotedText {c.value}}}),
            "T  INFO m username=" + c.rendered + "\n")
            << c.value;
    }
}

TEST(LogRecord, DisplayValuesStayUnquotedButOnOneLine)
{
    const struct {
        std::string value;
        std::string rendered;
    } cases[] = {
        {"no access\n", R"(no access\n)"},
        {"two\nlines\r\n", R"(two\nlines\r\n)"},
        {"quote \" and \\ stay", R"(quote " and \ stay)"},
        {"forged\n2024-05-01T12:00:00.000000Z  INFO fake", R"(forged\n2024-05-01T12:00:00.000000Z  INFO fake)"},
        {"\x1b[2J", R"(\u{1b}[2J)"},
        {"para\xe2\x80\xa9", R"(para\u{2029})"},
        // Bidirectional embeddings, overrides and isolates would reorder what a terminal shows.
        {"a\xe2\x80\xaa\xe2\x80\xab"
         "b\xe2\x80\xac"
         "c\xe2\x80\xad\xe2\x80\xae",
            R"(a\u{202a}\u{202b}b\u{202c}c\u{202d}\u{202e})"},
        {"\xe2\x81\xa6x\xe2\x81\xa7y\xe2\x81\xa8z\xe2\x81\xa9", R"(\u{2066}x\u{2067}y\u{2068}z\u{2069})"},
        // Neighbours of those ranges, and marks that only set a direction, are shown as they are.
        {"\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa\xe2\x80\x8f",
            "\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa\xe2\x80\x8f"},
        {"", ""},
    };
    for (const auto& c : cases) {
        const std::string record =
            render_record("T", Level::error, "pendrel command failed", {{"error", UnquotedText {c.value}}});
        EXPECT_EQ(record, "T ERROR pendrel command failed error=" + c.rendered + "\n");
        EXPECT_EQ(record.find('\n'), record.size() - 1);
    }
}

// ASCII characters are escaped without asking ICU: the C0 controls and DEL as code points (or
// their short escapes), the quote and the backslash of a text value with a backslash, everything
// else as it is. ICU must agree on what that rests on: among ASCII, exactly those controls are
// control characters, only the blank separates, and nothing is another class that is escaped or
// extends a grapheme.
TEST(LogRecord, AsciiCharactersEscapeAsIcuClassifiesThem)
{
    for (UChar32 c = 0; c < 0x80; ++c) {
        SCOPED_TRACE(c);
        const bool control = c < 0x20 || c == 0x7F;
        const std::int8_t type = u_charType(c);
        EXPECT_EQ(type == U_CONTROL_CHAR, control);
        EXPECT_EQ(type == U_SPACE_SEPARATOR, c == ' ');
        for (const UCharCategory escaped :
            {U_FORMAT_CHAR, U_SURROGATE, U_PRIVATE_USE_CHAR, U_UNASSIGNED, U_LINE_SEPARATOR, U_PARAGRAPH_SEPARATOR}) {
            EXPECT_NE(type, escaped);
        }
        EXPECT_FALSE(u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND));

        const std::string alone(1, static_cast<char>(c));
        std::string shown = alone;
        if (c == '\t' || c == '\r' || c == '\n' || c == 0) {
            shown = std::string("\\") + "trn0"[c == '\t' ? 0 : c == '\r' ? 1 : c == '\n' ? 2 : 3];
        } else if (control) {
            std::array<char, 16> escape {};
            (void)std::snprintf(escape.data(), escape.size(), "\\u{%x}", static_cast<unsigned>(c));
            shown = escape.data();
        }
        const std::string quoted = c == '"' || c == '\\' ? "\\" + alone : shown;
        EXPECT_EQ(
            render_record("T", Level::info, "m", {{"v", QuotedText {alone}}}), "T  INFO m v=\"" + quoted + "\"\n");
        EXPECT_EQ(render_record("T", Level::info, "m", {{"v", UnquotedText {alone}}}), "T  INFO m v=" + shown + "\n");
    }
}

TEST(LogRecord, TimeFormat)
{
    EXPECT_EQ(format_log_time(1714564800, 123456789), "2024-05-01T12:00:00.123456Z");
    EXPECT_EQ(format_log_time(0, 0), "1970-01-01T00:00:00.000000Z");
    EXPECT_EQ(format_log_time(-1, 999999999), "1969-12-31T23:59:59.999999Z");
    EXPECT_EQ(format_log_time(0, -1), "<unknown time>");
    EXPECT_EQ(format_log_time(std::numeric_limits<std::int64_t>::max(), 0), "<unknown time>");
    EXPECT_EQ(format_log_time(std::numeric_limits<std::int64_t>::min(), 0), "<unknown time>");
}

// The calendar is computed without the C library; it must agree with gmtime_r wherever gmtime_r
// gives a year that fits an int, and give "<unknown time>" wherever it does not.
std::string rendered_by_the_c_library(std::int64_t seconds)
{
    const auto whole = static_cast<std::time_t>(seconds);
    std::tm parts {};
    if (::gmtime_r(&whole, &parts) == nullptr || parts.tm_year > std::numeric_limits<int>::max() - 1900) {
        return "<unknown time>";
    }
    std::array<char, 64> buffer {};
    std::snprintf(buffer.data(), buffer.size(), "%04d-%02d-%02dT%02d:%02d:%02d.000000Z", parts.tm_year + 1900,
        parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    return buffer.data();
}

TEST(LogRecord, TimeFormatAgreesWithTheCLibrary)
{
    constexpr std::int64_t day = 86'400;
    constexpr std::int64_t int_max = std::numeric_limits<int>::max();
    // Around the turns of months, years, centuries and 400-year eras, on both sides of 1970.
    std::vector<std::int64_t> seconds {0, -1, 1, day - 1, day, -day, -day - 1, 951'782'400 /* 2000-02-29 */,
        951'868'799, 4'107'542'400 /* 2100-03-01 */, -2'203'891'200 /* 1900-03-01 */, 253'402'300'799 /* 9999 */,
        253'402'300'800, -62'135'596'800 /* 0001-01-01 */, -62'135'596'801, -62'167'219'200 /* 0000-01-01 */};
    for (std::int64_t s = -400 * 366 * day; s <= 400 * 366 * day; s += 7 * day + 3'607) {
        seconds.push_back(s);
    }
    // Where the year stops fitting an int, in both directions.
    const std::int64_t seconds_per_year = 31'556'952; // the Gregorian average
    for (const std::int64_t year : {int_max - 1, int_max, int_max + 1, -int_max + 1899, -int_max + 1900}) {
        const std::int64_t near = (year - 1970) * seconds_per_year;
        for (std::int64_t s = near - 3 * seconds_per_year; s <= near + 3 * seconds_per_year; s += 5 * day + 7) {
            seconds.push_back(s);
        }
    }
    for (const std::int64_t s : seconds) {
        SCOPED_TRACE(s);
        ASSERT_EQ(format_log_time(s, 0), rendered_by_the_c_library(s));
    }
    // The microseconds: six digits, zero-padded, whatever is left of the nanoseconds dropped.
    for (std::int64_t ns = 0; ns < 1'000'000'000; ns += 999'983) {
        std::array<char, 16> fraction {};
        (void)std::snprintf(fraction.data(), fraction.size(), ".%06dZ", static_cast<int>(ns / 1000));
        ASSERT_EQ(format_log_time(0, ns), std::string("1970-01-01T00:00:00") + fraction.data()) << ns;
    }
    EXPECT_EQ(format_log_time(0, 999'999'999), "1970-01-01T00:00:00.999999Z");
    EXPECT_EQ(format_log_time(0, 1'000'000'000), "<unknown time>");
}

} // namespace
} // namespace rodereru::cli
