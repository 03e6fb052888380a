#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "answer.hpp"

namespace rodereru::cli {
namespace {

TEST(AnswerDocuments, CompactFormsAndMemberOrder)
{
    EXPECT_EQ(write_response("success", 1, true, false),
        R"({"result":"success","timestamp":1,"notifyUser":true,"notificationsAllowed":false})");
    EXPECT_EQ(write_response("success", 1, std::nullopt, std::nullopt), R"({"result":"success","timestamp":1})");
    EXPECT_EQ(write_error(kPermissionDenied, 1), R"({"result":"error: permission denied","timestamp":1})");
    EXPECT_EQ(write_error("error: x", 0), R"({"result":"error: x","timestamp":0})");
    EXPECT_EQ(write_error("e", 18446744073709551615ULL), R"({"result":"e","timestamp":18446744073709551615})");
}

TEST(AnswerDocuments, EscapesTextAndStaysOnOneLine)
{
    const struct {
        std::string result;
        std::string expected_member;
    } cases[] = {
        {"a\"b\\c", R"("a\"b\\c")"},
        {"line\nbreak\r\ttab\b\f", R"("line\nbreak\r\ttab\b\f")"},
        {std::string("nul\0x\x01\x1f", 7), R"("nul\u0000x\u0001\u001f")"},
        {"/solidus/ \x7f", "\"/solidus/ \x7f\""},
        {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
        {"bad \xff byte", "\"bad \xef\xbf\xbd byte\""},
    };
    for (const auto& c : cases) {
        const std::string document = write_error(c.result, 5);
        EXPECT_EQ(document, R"({"result":)" + c.expected_member + R"(,"timestamp":5})");
        EXPECT_EQ(document.find('\n'), std::string::npos);
    }
}

TEST(AnswerDocuments, ExitStatusFollowsFirstCharacter)
{
    EXPECT_EQ(exit_status_for(write_error("error: x", 1)), 0);
    EXPECT_EQ(exit_status_for(write_response("success", 1, true, true)), 0);
    EXPECT_EQ(exit_status_for(kOnlyJson), 255);
    EXPECT_EQ(exit_status_for(kSpecifyId), 255);
    EXPECT_EQ(exit_status_for(""), 255);
}

TEST(AnswerDocuments, TimestampIsNow)
{
    const auto before = static_cast<std::uint64_t>(std::time(nullptr));
    const auto stamp = current_timestamp();
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, before + 2);
    // Fractions are dropped by the clock reading itself; a clock before 1970 reads as 0.
    EXPECT_EQ(timestamp_from_clock(-1), 0U);
    EXPECT_EQ(timestamp_from_clock(-86400 * 365), 0U);
    EXPECT_EQ(timestamp_from_clock(0), 0U);
    EXPECT_EQ(timestamp_from_clock(1714564800), 1714564800U);
}

} // namespace
} // namespace rodereru::cli
