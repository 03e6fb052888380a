/*
 * Pins down the order of the CoreError alternatives at compile time and the exact text of each at
 * run time. One table of errors and expected texts feeds both the to_string test and the stream
 * test, so the two ways of printing cannot drift apart unnoticed. A last test looks at the state
 * of the stream after an error has been written to it.
 */
#include "rodereru/core/core_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <iomanip>
#include <limits>
#include <sstream>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

namespace {

using rodereru::core::CoreError;
namespace errors = rodereru::core::errors;

// The variants in their declared order.
static_assert(std::variant_size_v<CoreError> == 12);
// The size check alone would still pass if two alternatives changed places, so each index is tied
// to its type. Inserting, removing or moving an alternative stops the build here until this list
// is changed too.
static_assert(std::is_same_v<std::variant_alternative_t<0, CoreError>, errors::Config>);
static_assert(std::is_same_v<std::variant_alternative_t<1, CoreError>, errors::Database>);
static_assert(std::is_same_v<std::variant_alternative_t<2, CoreError>, errors::Io>);
static_assert(std::is_same_v<std::variant_alternative_t<3, CoreError>, errors::Parse>);
static_assert(std::is_same_v<std::variant_alternative_t<4, CoreError>, errors::Plugin>);
static_assert(std::is_same_v<std::variant_alternative_t<5, CoreError>, errors::PluginTimeout>);
static_assert(std::is_same_v<std::variant_alternative_t<6, CoreError>, errors::PluginDbSchema>);
static_assert(std::is_same_v<std::variant_alternative_t<7, CoreError>, errors::UnsupportedVersion>);
static_assert(std::is_same_v<std::variant_alternative_t<8, CoreError>, errors::UserNotFound>);
static_assert(std::is_same_v<std::variant_alternative_t<9, CoreError>, errors::UserLookupFailed>);
static_assert(std::is_same_v<std::variant_alternative_t<10, CoreError>, errors::Chart>);
static_assert(std::is_same_v<std::variant_alternative_t<11, CoreError>, errors::Migration>);

struct DisplayCase {
    CoreError error;
    std::string text;
};

std::vector<DisplayCase> display_cases()
{
    // Expected texts are written out in full rather than built from the fields, so a change of
    // wording shows up. Io adds the system's description to its number, as in ENOENT giving "No
    // such file or directory (os error 2)", while UserLookupFailed prints the bare number. The NUL
    // case passes explicit lengths because a plain literal would end at the NUL: 10 bytes of
    // message after the 21 of "Configuration error: " make 31.
    return {
        // One of each variant.
        {errors::Config {"bad key"}, "Configuration error: bad key"},
        {errors::Database {"locked"}, "Database error: locked"},
        {errors::Io {ENOENT}, "IO error: No such file or directory (os error 2)"},
        {errors::Parse {"unexpected end"}, "Parse error: unexpected end"},
        {errors::Plugin {"collector", "boom"}, "Plugin error: collector: boom"},
        {errors::PluginTimeout {"collector", 30}, "Plugin timeout: collector exceeded 30s"},
        {errors::PluginDbSchema {"collector", "missing column"},
            "Plugin collector hit DB schema error: missing column"},
        {errors::UnsupportedVersion {7}, "QEV version 7 not supported"},
        {errors::UserNotFound {"bob"}, "User not found: bob"},
        {errors::UserLookupFailed {"alice", 34}, "User lookup failed for alice: errno 34"},
        {errors::Chart {"no data"}, "Chart error: no data"},
        {errors::Migration {"step 3"}, "Migration error: step 3"},
        // Numbers at their limits, in decimal, unsigned where unsigned.
        {errors::UnsupportedVersion {4294967295U}, "QEV version 4294967295 not supported"},
        {errors::UnsupportedVersion {0}, "QEV version 0 not supported"},
        {errors::PluginTimeout {"p", std::numeric_limits<std::uint64_t>::max()},
            "Plugin timeout: p exceeded 18446744073709551615s"},
        {errors::UserLookupFailed {"alice", -5}, "User lookup failed for alice: errno -5"},
        {errors::UserLookupFailed {"alice", std::numeric_limits<std::int32_t>::min()},
            "User lookup failed for alice: errno -2147483648"},
        {errors::Io {EACCES}, "IO error: Permission denied (os error 13)"},
        {errors::Io {9999}, "IO error: Unknown error 9999 (os error 9999)"},
        // Texts as stored: empty, blanks, non-ASCII, line breaks, quotes.
        {errors::UserNotFound {""}, "User not found: "},
        {errors::Plugin {"", ""}, "Plugin error: : "},
        {errors::UserNotFound {" J\xC3\xBCrgen M\xC3\xBCller \xE5\x90\x8D "},
            "User not found:  J\xC3\xBCrgen M\xC3\xBCller \xE5\x90\x8D "},
        {errors::UserLookupFailed {"a\"b\\c\nd", 2}, "User lookup failed for a\"b\\c\nd: errno 2"},
        {errors::Config {std::string("nul\0inside", 10)}, std::string("Configuration error: nul\0inside", 31)},
    };
}

TEST(CoreErrorDisplay, EveryVariantAndEdgeCase)
{
    for (const DisplayCase& c : display_cases()) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(rodereru::core::to_string(c.error), c.text);
    }
}

TEST(CoreErrorDisplay, StreamWritesTheSameTextRegardlessOfFormatting)
{
    for (const DisplayCase& c : display_cases()) {
        SCOPED_TRACE(c.text);
        std::ostringstream plain;
        // The brackets show that nothing is added before or after the text, such as a line feed.
        plain << "[" << c.error << "]";
        EXPECT_EQ(plain.str(), "[" + c.text + "]");

        // Formatting state of the caller's stream must not leak into the text.
        std::ostringstream formatted;
        // Were the fields inserted straight into this stream, std::hex with std::uppercase would
        // print the 30 of PluginTimeout as 1E, and the width of 80 would pad the first piece with
        // asterisks. The expected text is the plain one, so neither the number base nor the width
        // and fill may have an effect.
        formatted << std::hex << std::showpos << std::uppercase << std::setfill('*') << std::setw(80) << c.error;
        EXPECT_EQ(formatted.str(), c.text);
    }
}

TEST(CoreErrorDisplay, SinkFailureIsPassedOn)
{
    std::ostream broken(nullptr); // no buffer: every write fails
    broken << CoreError {errors::UserNotFound {"bob"}};
    EXPECT_TRUE(broken.bad());

    // The counterpart with a working buffer: good() also requires that neither the fail nor the
    // end-of-file bit was set by the write.
    std::ostringstream good;
    good << CoreError {errors::UserNotFound {"bob"}};
    EXPECT_TRUE(good.good());
}

} // namespace
