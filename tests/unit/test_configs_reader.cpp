/*
 * Checks how the text printed by a configs reader run becomes a yes or no answer, and how the
 * outputs of a failed run become a message. parse_configs_reader_output gives either a bool or an
 * error text, so one table holds the inputs that must parse and another those that must not.
 * configs_reader_failure_text works apart from the parser: it takes a finished run and puts both
 * captured outputs into one message.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <string>

#include "configs_reader.hpp"
#include "rodereru/core/text.hpp"

namespace rodereru::cli {
namespace {

using namespace std::string_literals;

constexpr std::string_view kParseFailure = "failed to parse configs_reader output: ";

TEST(ConfigsReaderOutput, BooleanMemberOfAnObjectOtherwiseFalse)
{
    // Valid JSON of an unexpected shape is an answer of false, not an error. Only the boolean true
    // under the exact, case-sensitive name at the top level gives true: the string "true", the
    // number 1 and a nested member all give false.
    const struct {
        std::string out;
        bool expected;
    } cases[] = {
        {"{\"notification_allowed\":true}\n", true},
        {R"({"notification_allowed":true})", true},
        {R"({"notification_allowed":false})", false},
        {R"({"x":1,"notification_allowed":true,"y":[]})", true},
        {R"({"notification_allowed":false,"other":true})", false},
        {R"({"notification_allowed":"true"})", false},
        {R"({"notification_allowed":1})", false},
        {R"({"notification_allowed":null})", false},
        {R"({"notification_allowed":[true]})", false},
        {R"({"Notification_Allowed":true})", false},
        {R"({"notifications_enabled":true})", false},
        {R"({})", false},
        {R"([])", false},
        {R"([true])", false},
        {R"(true)", false},
        {R"("true")", false},
        {R"(null)", false},
        {R"({"nested":{"notification_allowed":true}})", false},
        // The last of a repeated member counts.
        {R"({"notification_allowed":false,"notification_allowed":true})", true},
        {R"({"notification_allowed":true,"notification_allowed":false})", false},
        {R"({"notification_allowed":true,"notification_allowed":"yes"})", false},
        // Unicode white space is trimmed before parsing; invalid bytes are replaced, not fatal.
        {"\xC2\xA0\xE3\x80\x80{\"notification_allowed\":true}\xE2\x80\xA8\x0C", true},
        {"{\"notification_allowed\":true,\"note\":\"\xFF\"}", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.out));
        const auto allowed = parse_configs_reader_output(c.out);
        ASSERT_TRUE(allowed.has_value()) << allowed.error();
        EXPECT_EQ(*allowed, c.expected);
    }
}

TEST(ConfigsReaderOutput, AnythingButOneValueIsAParseFailure)
{
    // Text that is blank after trimming fails too, so no output is never read as false. A
    // byte-order mark is not trimmed as U+00A0 is. The embedded NUL case needs its s suffix:
    // without it the string would end at the NUL and leave a valid document.
    const std::string cases[] = {
        "",
        "\n",
        "\xC2\xA0",
        R"({"notification_allowed":true} x)",
        R"({"notification_allowed":true}{})",
        "true false",
        "{\"notification_allowed\":true}\0x"s,
        "\xEF\xBB\xBF{\"notification_allowed\":true}",
        "{\"notification_allowed\":tru}",
        "{notification_allowed:true}",
    };
    for (const auto& out : cases) {
        SCOPED_TRACE(testing::PrintToString(out));
        const auto allowed = parse_configs_reader_output(out);
        ASSERT_FALSE(allowed.has_value());
        EXPECT_TRUE(allowed.error().starts_with(kParseFailure)) << allowed.error();
        EXPECT_GT(allowed.error().size(), kParseFailure.size()) << "the description is missing";
        EXPECT_TRUE(core::is_valid_utf8(allowed.error()));
    }
}

TEST(ConfigsReaderFailure, QuotesBothOutputsUntrimmed)
{
    // The two outputs are joined by a space, a line feed and a space, even when one is empty.
    // Invalid bytes become U+FFFD.
    const struct {
        std::string out;
        std::string err;
        std::string expected;
    } cases[] = {
        {"", "no access\n", "Unable to get \"notifications_enabled\" parameter, reason:  \n no access\n"},
        {"partial\n", "", "Unable to get \"notifications_enabled\" parameter, reason: partial\n \n "},
        {"  o  ", "  e  ", "Unable to get \"notifications_enabled\" parameter, reason:   o   \n   e  "},
        {"o\xFF", "\xC3", "Unable to get \"notifications_enabled\" parameter, reason: o\xEF\xBF\xBD \n \xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.out) + " / " + testing::PrintToString(c.err));
        // W_EXITCODE(2, 0) builds the wait status of a normal exit with code 2 and no signal.
        const core::Finished run {.wait_status = W_EXITCODE(2, 0), .out = c.out, .err = c.err};
        EXPECT_EQ(configs_reader_failure_text(run), c.expected);
    }
}

} // namespace
} // namespace rodereru::cli
