#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "answer.hpp"

namespace rodereru::cli {
namespace {

TEST(AnswerDocuments, CompactFormsAndMemberOrder)
{
    EXPECT_EQ(query_document(1, true, false),
        R"({"result":"success","timestamp":1,"notifyUser":true,"notificationsAllowed":false})");
    EXPECT_EQ(update_document(1), R"({"result":"success","timestamp":1})");
    EXPECT_EQ(error_document(kPermissionDenied, 1), R"({"result":"error: permission denied","timestamp":1})");
    EXPECT_EQ(error_document("x", 0), R"({"result":"error: x","timestamp":0})");
    EXPECT_EQ(error_document("", 18446744073709551615ULL), R"({"result":"error: ","timestamp":18446744073709551615})");
}

TEST(AnswerDocuments, EscapesTextAndStaysOnOneLine)
{
    const struct {
        std::string result;
        std::string expected_member;
    } cases[] = {
        {"a\"b\\c", R"("error: a\"b\\c")"},
        {"line\nbreak\r\ttab\b\f", R"("error: line\nbreak\r\ttab\b\f")"},
        {std::string("nul\0x\x01\x1f", 7), R"("error: nul\u0000x\u0001\u001f")"},
        {"/solidus/ \x7f", "\"error: /solidus/ \x7f\""},
        {"caf\xc3\xa9 \xe2\x82\xac", "\"error: caf\xc3\xa9 \xe2\x82\xac\""},
        {"bad \xff byte", "\"error: bad \xef\xbf\xbd byte\""},
    };
    for (const auto& c : cases) {
        const std::string document = error_document(c.result, 5);
        EXPECT_EQ(document, R"({"result":)" + c.expected_member + R"(,"timestamp":5})");
        EXPECT_EQ(document.find('\n'), std::string::npos);
    }
}

TEST(AnswerDocuments, ExitStatusFollowsFirstCharacter)
{
    EXPECT_EQ(exit_status_for(error_document("x", 1)), 0);
    EXPECT_EQ(exit_status_for(query_document(1, true, true)), 0);
    EXPECT_EQ(exit_status_for(update_document(1)), 0);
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
