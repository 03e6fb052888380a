#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rodereru/core/json_read.hpp"
#include "rodereru/core/text.hpp"

namespace rodereru::core {
namespace {

using namespace std::string_literals;

// Every object of `value`, with its JSON pointer.
void collect_objects(const nlohmann::json& value, const nlohmann::json::json_pointer& at,
    std::vector<std::pair<std::string, const nlohmann::json*>>& out)
{
    if (value.is_object()) {
        out.emplace_back(at.to_string(), &value);
        for (const auto& [key, member] : value.items()) {
            collect_objects(member, at / key, out);
        }
    } else if (value.is_array()) {
        for (std::size_t i = 0; i < value.size(); ++i) {
            collect_objects(value[i], at / i, out);
        }
    }
}

// "line L, column C" of a failure text "... parse error at line L, column C: ...", or the whole
// text when it places the failure otherwise.
std::string_view failure_place(std::string_view message)
{
    const auto start = message.find("parse error at ");
    return start == std::string_view::npos ? message : message.substr(start, message.find(':') - start);
}

// What nlohmann's own reading of `text` says of its failure, or nothing when it reads it.
std::string nlohmann_failure(const std::string& text)
{
    try {
        const auto read_by_nlohmann = nlohmann::json::parse(text);
    } catch (const nlohmann::json::parse_error& error) {
        return error.what();
    }
    return {};
}

TEST(JsonRead, AcceptsOneDocumentAndKeepsTheLastOfARepeatedMember)
{
    const struct {
        std::string text;
        std::string expected; // the same value written without any repeated member
        // Object pointer and member name of every repeated member still in the value.
        std::set<std::pair<std::string, std::string>> repeated;
    } cases[] = {
        {"{}", "{}", {}},
        {"true", "true", {}},
        {"\"x\"", "\"x\"", {}},
        {" \t\r\n[1,2]\n\r\t ", "[1,2]", {}},
        {"\n{\"a\":1}", "{\"a\":1}", {}},
        {"{\"a\":1}\r\n", "{\"a\":1}", {}},
        {"{\"a\":1,\"a\":2}", "{\"a\":2}", {{"", "a"}}},
        {"{\"a\":1,\"a\":2,\"a\":3}", "{\"a\":3}", {{"", "a"}}},
        {"{\"a\":2,\"a\":1}", "{\"a\":1}", {{"", "a"}}},
        {"{\"\":1,\"\":2}", "{\"\":2}", {{"", ""}}},
        {"{\"a\":{\"b\":1},\"c\":{\"b\":2}}", "{\"a\":{\"b\":1},\"c\":{\"b\":2}}", {}},
        {"{\"a\":{\"x\":1},\"a\":{\"x\":2}}", "{\"a\":{\"x\":2}}", {{"", "a"}}},
        // The replaced first value repeated "x"; the value that replaced it does not.
        {"{\"a\":{\"x\":1,\"x\":2},\"a\":{\"x\":3}}", "{\"a\":{\"x\":3}}", {{"", "a"}}},
        {"{\"users\":[{\"reseller\":\"a\",\"reseller\":\"b\"}],\"users\":[]}", "{\"users\":[]}", {{"", "users"}}},
        {"{\"users\":[{\"reseller\":\"a\"},{\"reseller\":\"b\",\"reseller\":\"c\"}]}",
            "{\"users\":[{\"reseller\":\"a\"},{\"reseller\":\"c\"}]}", {{"/users/1", "reseller"}}},
        {"[1,\"s\",[2,[3]],{},{\"k\":{\"k\":1,\"k\":2}}]", "[1,\"s\",[2,[3]],{},{\"k\":{\"k\":2}}]", {{"/4/k", "k"}}},
        {"[[{\"a\":1}],[{},{\"b\":1,\"b\":1}]]", "[[{\"a\":1}],[{},{\"b\":1}]]", {{"/1/1", "b"}}},
        {"{\"a/b\":{\"~\":1,\"~\":2}}", "{\"a/b\":{\"~\":2}}", {{"/a~1b", "~"}}},
        {"{\"x\":{\"y\":[0,{\"z\":1}]},\"k\":1,\"k\":2}", "{\"x\":{\"y\":[0,{\"z\":1}]},\"k\":2}", {{"", "k"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        const auto parsed = parse_json_document(c.text);
        ASSERT_TRUE(parsed.has_value()) << parsed.error();
        EXPECT_EQ(parsed->value, nlohmann::json::parse(c.expected));
        // Every member of every object answers whether it was repeated.
        std::vector<std::pair<std::string, const nlohmann::json*>> objects;
        collect_objects(parsed->value, nlohmann::json::json_pointer(), objects);
        std::set<std::pair<std::string, std::string>> repeated;
        for (const auto& [pointer, object] : objects) {
            for (const auto& [key, member] : object->items()) {
                if (parsed->repeats(*object, key)) {
                    repeated.emplace(pointer, key);
                }
            }
            EXPECT_FALSE(parsed->repeats(*object, "never a member"));
        }
        EXPECT_EQ(repeated, c.repeated);
    }
}

TEST(JsonRead, RefusesNestingBeyondTheDepthLimit)
{
    for (const auto& [open, close] : {std::pair {"[", "]"}, std::pair {"{\"a\":", "}"}}) {
        std::string deepest = "0";
        for (std::size_t i = 0; i < kMaxJsonDepth; ++i) {
            deepest = open + deepest + close;
        }
        SCOPED_TRACE(open);
        EXPECT_TRUE(parse_json_document(deepest).has_value());
        const auto too_deep = parse_json_document(std::string(open) + deepest + close);
        ASSERT_FALSE(too_deep.has_value());
        EXPECT_EQ(too_deep.error(), "nesting deeper than 512 levels");
    }
}

TEST(JsonRead, RejectsEverythingButOneStrictDocument)
{
    const std::string cases[] = {
        "",
        " \n\t\r",
        "\xEF\xBB\xBF{}", // byte-order mark
        "\xEF\xBB\xBF",
        "{}\0junk"s, // NUL followed by text the parser would never see
        "\0"s,
        "{\"a\":\"x\0y\"}"s,
        "[1]\0"s,
        "{} x",
        "{}{}",
        "1 2",
        "{}\f", // only space, tab, CR and LF may surround the document
        "\v{}",
        "\xC2\xA0{}", // U+00A0 is white space in Unicode, but not around JSON
        "{}\xC2\xA0",
        "\xE3\x80\x80[]",
        "{\"a\":}",
        "[1,]",
        "{'a':1}",
        "// comment\n{}",
        "{} /* comment */",
        "nul",
        "1e999",    // overflow is reported by a different nlohmann exception
        "\"\xC3\"", // invalid UTF-8 inside a string
        "[\"\xF0\x9F\x98\"]",
    };
    for (const auto& text : cases) {
        SCOPED_TRACE(testing::PrintToString(text));
        const auto parsed = parse_json_document(text);
        ASSERT_FALSE(parsed.has_value());
        EXPECT_FALSE(parsed.error().empty());
        EXPECT_TRUE(is_valid_utf8(parsed.error())) << parsed.error();
        EXPECT_FALSE(parsed.error().starts_with("[json.exception")) << parsed.error();
        EXPECT_FALSE(has_nul(parsed.error()));
    }
}

TEST(JsonRead, FailureTextDescribesTheFault)
{
    const struct {
        std::string text;
        std::string mentions;
    } cases[] = {
        {"{} x", "end of input"},
        {"[1,]", "syntax error"},
        {"\xEF\xBB\xBF{}", "byte-order mark"},
        {"{}\0junk"s, "NUL"},
        {"1e999", "number overflow"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        const auto parsed = parse_json_document(c.text);
        ASSERT_FALSE(parsed.has_value());
        EXPECT_NE(parsed.error().find(c.mentions), std::string::npos) << parsed.error();
    }
}

TEST(JsonRead, FailureTextQuotesOnlyTheEndOfALongToken)
{
    // `head`, 100000 copies of `unit`, `tail` (built by appending: g++ 12 warns wrongly about
    // concatenating a literal with a long string).
    const auto flood = [](std::string_view head, std::string_view unit, std::string_view tail) {
        std::string text(head);
        for (int i = 0; i < 100'000; ++i) {
            text += unit;
        }
        text += tail;
        return text;
    };
    const struct {
        std::string text;
        std::string ends_with; // of the quoted excerpt, before its closing quotation mark
    } cases[] = {
        // Each line feed read before the stray character is quoted as "<U+000A>".
        {flood("{}", "\n", "x"), "<U+000A>x"},
        {flood("[", "\t", "x"), "<U+0009>x"},
        {flood("\"", "a", "\u00E9"), "aa\u00E9"},
        // The cut falls inside a three-byte character; the excerpt starts at the next one.
        {flood("\"", "\u20AC", "x"), "\u20ACx"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ends_with);
        const auto parsed = parse_json_document(c.text);
        ASSERT_FALSE(parsed.has_value());
        const std::string& failure = parsed.error();
        EXPECT_LT(failure.size(), 400U) << failure;
        EXPECT_NE(failure.find("..."), std::string::npos) << failure;
        EXPECT_NE(failure.find(c.ends_with + "'"), std::string::npos) << failure;
        EXPECT_TRUE(is_valid_utf8(failure));
        EXPECT_EQ(failure.find("\xEF\xBF\xBD"), std::string::npos) << failure; // no U+FFFD
    }
}

// Long runs of blanks between tokens change neither the value read nor where a failure is said
// to be: the same as nlohmann's own reading of the input.
TEST(JsonRead, LongBlankRunsReadAsNlohmannReadsThem)
{
    const auto blanks = [](char blank, std::size_t count) { return std::string(count, blank); };
    const std::string valid[] = {
        "{\"a\"" + blanks(' ', 100) + ":" + blanks('\n', 100) + "[1," + blanks('\t', 70) + "2]}" + blanks('\r', 90),
        // Blanks inside strings are content and stay, an escaped quotation mark included.
        "[\"x\\\"" + blanks(' ', 100) + "\"," + blanks(' ', 65) + "\"\\\\\"" + blanks('\n', 80) + "]",
        // A string that ends in an escaped backslash ends at its quotation mark: the backslash
        // escapes nothing after it, and the blanks of a later string are that string's content.
        "{\"login\":\"a\\\\\",\"reseller\":\"res" + blanks(' ', 100) + "1\"}",
    };
    for (const auto& text : valid) {
        SCOPED_TRACE(testing::PrintToString(text));
        const auto parsed = parse_json_document(text);
        ASSERT_TRUE(parsed.has_value()) << parsed.error();
        EXPECT_EQ(parsed->value, nlohmann::json::parse(text));
    }
    const std::string invalid[] = {
        "{}" + blanks('\n', 100) + "x",
        "[1," + blanks(' ', 70) + blanks('\n', 40) + "]",
        "[" + blanks('\t', 100) + "tru" + blanks(' ', 80) + "e]",
        "{\"a\":\"" + blanks(' ', 100) + "\"" + blanks('\n', 100) + "}" + blanks(' ', 100) + "\n" + blanks(' ', 70)
            + "x",
        "[" + blanks('\n', 65) + "\"\n\"",
        blanks(' ', 10) + "[" + blanks('\r', 200) + "1" + blanks(' ', 70),
    };
    for (const auto& text : invalid) {
        SCOPED_TRACE(testing::PrintToString(text));
        const auto parsed = parse_json_document(text);
        ASSERT_FALSE(parsed.has_value());
        const std::string expected = nlohmann_failure(text);
        ASSERT_FALSE(expected.empty());
        // "parse error at line L, column C": the same place.
        EXPECT_EQ(failure_place(parsed.error()), failure_place(expected)) << parsed.error();
    }
}

// Runs of up to 64 blanks are parsed as they are; longer ones are cut, and the place of a failure
// is counted again in the original input. Each case is read with a run just short of the cut, just
// past it and far past it: the place is the same as nlohmann's reading of the whole input. Where a
// number ends at a line feed, nlohmann reads the feed and gives it back, which takes its line count
// back but leaves its column at 0: a failure at that number is at column 0 of its line.
TEST(JsonRead, FailurePlaceAroundTheBlankRunCut)
{
    const struct {
        std::string head;
        char blank;
        std::string tail;
        std::string (*place)(std::size_t blanks);
    } cases[] = {
        // A second value after the document, a number ended by a line feed.
        {"{}", ' ', "1\n2", [](std::size_t) { return "line 1, column 0"s; }},
        {"01", '\n', "", [](std::size_t) { return "line 1, column 0"s; }},
        {"{\"a\"", ' ', "1\n}", [](std::size_t) { return "line 1, column 0"s; }},
        {"{}", '\n', "12\nx", [](std::size_t n) { return "line " + std::to_string(n + 1) + ", column 0"; }},
        // A number ended by something else, or no number: the column is counted in the original.
        {"{}", ' ', "1 2", [](std::size_t n) { return "line 1, column " + std::to_string(n + 3); }},
        {"[1,", '\t', "]", [](std::size_t n) { return "line 1, column " + std::to_string(n + 4); }},
        {"{}", '\n', "x", [](std::size_t n) { return "line " + std::to_string(n + 1) + ", column 1"; }},
        {"{}", '\n', "  12\r\nx", [](std::size_t n) { return "line " + std::to_string(n + 1) + ", column 4"; }},
        // A line feed inside a string: column 0 of the next line, as counted.
        {"[", '\n', "\"\n\"", [](std::size_t n) { return "line " + std::to_string(n + 2) + ", column 0"; }},
    };
    for (const auto& c : cases) {
        for (const std::size_t blanks : {std::size_t {64}, std::size_t {65}, std::size_t {200}}) {
            const std::string text = c.head + std::string(blanks, c.blank) + c.tail;
            SCOPED_TRACE(testing::PrintToString(text));
            const std::string expected = "parse error at " + c.place(blanks);
            const std::string by_nlohmann = nlohmann_failure(text);
            ASSERT_EQ(failure_place(by_nlohmann), expected) << by_nlohmann;
            const auto parsed = parse_json_document(text);
            ASSERT_FALSE(parsed.has_value());
            EXPECT_EQ(failure_place(parsed.error()), expected) << parsed.error();
        }
    }
}

} // namespace
} // namespace rodereru::core
