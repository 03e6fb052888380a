/*
 * Pins the exact argument vectors of three requests and which answer texts their parsers take or
 * refuse. No command runs here: the answers are literals handed straight to the parsers. The
 * lookup result and the admin list must be one strict JSON document and give either a value or an
 * error text, and a single bad entry refuses the whole answer. The feature answer is a bare word,
 * not parsed for errors, so anything unexpected simply counts as no. The tests share no state and
 * can run in any order.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "rodereru/core/text.hpp"
#include "rodereru/plugins/zidav.hpp"

namespace rodereru::plugins {
namespace {

using namespace std::string_literals;
using Strings = std::vector<std::string>;

// The uid has to appear as unsigned decimal. 4294967295 is the largest 32-bit value; a conversion
// through a signed 32-bit integer would turn it into "-1" and fail the last row.
TEST(ZidavRequests, ArgumentVectors)
{
    const struct {
        std::uint32_t uid;
        Strings expected;
    } cases[] = {
        {0, {"user-info-sys", "0"}},
        {7, {"user-info-sys", "7"}},
        {1001, {"user-info-sys", "1001"}},
        {4294967295U, {"user-info-sys", "4294967295"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(user_info_request(c.uid), c.expected) << c.uid;
    }
    EXPECT_EQ(admins_request(), Strings {"admins"});
    // The outer parentheses are needed because the preprocessor does not group by braces: the
    // comma between the two strings would otherwise split the macro's arguments. The one-element
    // list above has no such comma.
    EXPECT_EQ(panel_feature_request(), (Strings {"panel-feature", "QEV"}));
}

// Keeps order, duplicates and empty names, so comparing the returned list also checks how many
// users were parsed and in which order.
Strings resellers_of(const LookupResult& result)
{
    Strings names;
    for (const auto& user : result.users) {
        names.push_back(user.reseller);
    }
    return names;
}

// An empty user list is a success with no names, not an error. In the mixed array row the
// outermost array is the result, its only element is the user list, and that list holds one entry
// of each form, giving res1 and then res2.
TEST(ZidavLookupResult, AcceptsBothFormsAndIgnoresOtherMembers)
{
    const struct {
        std::string answer;
        Strings resellers;
    } cases[] = {
        {R"({"users":[{"reseller":"res1","name":"u1"}]})", {"res1"}},
        {R"({"name":"x","users":[{"id":5,"reseller":"res1"}],"more":{"a":[1]}})", {"res1"}},
        {R"({"users":[]})", {}},
        {R"({"users":[],"other":null})", {}},
        {R"({"users":[{"reseller":""}]})", {""}},             // empty: the caller applies its default
        {R"({"users":[{"reseller":" Res1 "}]})", {" Res1 "}}, // taken unchanged
        {R"({"users":[{"reseller":"res1"},{"reseller":"res2"}]})", {"res1", "res2"}},
        {R"({"users":[{"reseller":"r\u00e9s\/1"}]})", {"r\xC3\xA9s/1"}},
        {" \r\n\t{\"users\":[{\"reseller\":\"res1\"}]}\n", {"res1"}},
        // Array forms: the result as [users], an entry as [reseller], mixed freely.
        {R"([[{"reseller":"res1"}]])", {"res1"}},
        {R"([[]])", {}},
        {R"({"users":[["res1"]]})", {"res1"}},
        {R"([[["res1"],{"reseller":"res2"}]])", {"res1", "res2"}},
        // Repeated members elsewhere in the document do not matter.
        {R"({"x":1,"x":2,"users":[{"reseller":"a","n":1,"n":2}]})", {"a"}},
        {R"({"users":[{"reseller":"a"}],"extra":{"users":1,"users":2}})", {"a"}},
        {R"({"users":[{"reseller":"a","sub":{"reseller":1,"reseller":2}}]})", {"a"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        const auto result = parse_lookup_result(c.answer);
        // Must stop the test on failure, since the next line dereferences the result.
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(resellers_of(*result), c.resellers);
    }
}

TEST(ZidavLookupResult, RejectsEveryOtherShape)
{
    // The s suffix keeps the bytes after an embedded NUL: the junk row is 12 bytes of valid JSON,
    // the NUL and 4 more, 17 in all. Without the suffix the string would end after the first 12
    // and be accepted.
    const std::string cases[] = {
        // Not one strict JSON document.
        "",
        "\n",
        R"({"users":[]} x)",
        R"({"users":[]}{"users":[]})",
        "\xEF\xBB\xBF{\"users\":[]}",
        "{\"users\":[]}\0junk"s,
        "\xC2\xA0{\"users\":[]}",
        R"({"users":[}")",
        // The result itself.
        R"({})",
        R"({"Users":[]})",
        R"({"user":[{"reseller":"a"}]})",
        R"({"users":null})",
        R"({"users":{}})",
        R"({"users":{"reseller":"a"}})",
        R"({"users":"a"})",
        R"({"users":[{"reseller":"a"}],"users":[{"reseller":"b"}]})",
        R"({"users":[],"users":[]})",
        R"([])",
        R"([[],[]])",
        R"([[{"reseller":"a"}],1])",
        R"([{"reseller":"a"}])",
        R"(["a"])",
        R"(true)",
        R"(null)",
        R"("res1")",
        R"(1)",
        // Its entries: every one must be a UserInfo, not only the first.
        R"({"users":[{"name":"x"}]})",
        R"({"users":[{}]})",
        R"({"users":[{"reseller":null}]})",
        R"({"users":[{"reseller":1}]})",
        R"({"users":[{"reseller":true}]})",
        R"({"users":[{"reseller":["a"]}]})",
        R"({"users":[{"reseller":{"name":"a"}}]})",
        R"({"users":[{"Reseller":"a"}]})",
        R"({"users":[{"reseller":"a","reseller":"b"}]})",
        R"({"users":[{"reseller":"a","reseller":"a"}]})",
        R"({"users":[{"reseller":"a"},{"reseller":"b","reseller":"c"}]})",
        R"({"users":[{"reseller":"a"},{"name":"b"}]})",
        R"({"users":[{"reseller":"a"},{"reseller":null}]})",
        R"({"users":[{"reseller":"a"},5]})",
        R"({"users":[{"reseller":"a"},"b"]})",
        R"({"users":[null]})",
        R"({"users":[[]]})",
        R"({"users":[["a","b"]]})",
        R"({"users":[[1]]})",
        R"({"users":[[null]]})",
        R"({"users":[["a"],[]]})",
        R"([[{"reseller":"a","reseller":"b"}]])",
        R"([[{"reseller":"a"},{"id":1}]])",
    };
    for (const auto& answer : cases) {
        // Prints the answer escaped, so that NUL and control bytes stay visible in a failure
        // message.
        SCOPED_TRACE(testing::PrintToString(answer));
        const auto result = parse_lookup_result(answer);
        ASSERT_FALSE(result.has_value());
        EXPECT_FALSE(result.error().empty());
        // The wording of the error is left open, but it must be valid UTF-8. A message quoting
        // only the first byte of the EF BB BF row would fail here.
        EXPECT_TRUE(core::is_valid_utf8(result.error()));
    }
}

// Names are compared as parsed: nothing is sorted, trimmed or merged, so a repeated "a", an empty
// name and " x " all survive.
TEST(ZidavAdmins, AcceptsAnArrayOfStringsInItsOrder)
{
    const struct {
        std::string answer;
        Strings admins;
    } cases[] = {
        {R"(["root","admin2"])", {"root", "admin2"}},
        {R"(["admin2","root"])", {"admin2", "root"}},
        {R"([])", {}},
        {"\n\t[ \"root\" ]\r\n", {"root"}},
        {R"(["a","a"])", {"a", "a"}},
        {R"(["", " x "])", {"", " x "}},
        {R"(["r\u00f6\u00f6t"])", {"r\xC3\xB6\xC3\xB6t"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        const auto admins = parse_admins(c.answer);
        ASSERT_TRUE(admins.has_value()) << admins.error();
        EXPECT_EQ(*admins, c.admins);
    }
}

// A wrong element refuses the list whether it comes first or last, so a caller never gets the
// valid part of a mixed list.
TEST(ZidavAdmins, RejectsAnythingElse)
{
    const std::string cases[] = {
        "",
        R"(["root",1])",
        R"([1,"root"])",
        R"(["root",null])",
        R"(["root",true])",
        R"(["root",["admin2"]])",
        R"(["root",{"name":"admin2"}])",
        R"({"admins":["root"]})",
        R"({})",
        R"("root")",
        R"(null)",
        R"(["root"] x)",
        R"(["root"],)",
        "[\"root\"]\0"s,
        "\xEF\xBB\xBF[\"root\"]",
        "[\"ro\xFFot\"]",
    };
    for (const auto& answer : cases) {
        SCOPED_TRACE(testing::PrintToString(answer));
        const auto admins = parse_admins(answer);
        ASSERT_FALSE(admins.has_value());
        EXPECT_FALSE(admins.error().empty());
        // Matters most for the row with a raw FF byte inside a name: copying that byte into the
        // message would make the message itself invalid.
        EXPECT_TRUE(core::is_valid_utf8(admins.error()));
    }
}

// White space is wider here than in the JSON answers: U+00A0, which the lookup parser refuses
// before its document, is accepted around the word, as are U+3000, U+0085 and U+2029. The byte
// order mark EF BB BF is not white space, and letter case counts.
TEST(ZidavFeatureAnswer, OnlyTrueWithinWhiteSpace)
{
    // The NUL rows depend on the s suffix: "true\0"s holds 5 bytes and must be no, while without
    // it the string would be the 4 bytes of a plain yes.
    const struct {
        std::string answer;
        bool expected;
    } cases[] = {
        {"true", true},
        {"true\n", true},
        {" \t true \r\n", true},
        {"\xC2\xA0true\xE3\x80\x80", true},
        {"\xC2\x85\xE2\x80\xA9true\x0B\x0C", true},
        {"True", false},
        {"TRUE", false},
        {"\"true\"", false},
        {"true x", false},
        {"t rue", false},
        {"true\ntrue", false},
        {"yes", false},
        {"1", false},
        {"false", false},
        {"", false},
        {"\n", false},
        {"\0true"s, false},
        {"true\0"s, false},
        {"\xEF\xBB\xBFtrue", false},
        {"\xFFtrue", false},
        {"true\xFF", false},
        {"true\xC3", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.answer));
        EXPECT_EQ(feature_answer_is_yes(c.answer), c.expected);
    }
}

} // namespace
} // namespace rodereru::plugins
