/*
 * Checks the UTF-8, white space, case mapping and error text functions in two ways: against tables
 * of inputs with written-out results, and against ICU as an independent reference over large
 * generated sets of inputs. The reference helpers turn ICU's answers into the same form as the
 * functions under test, so that the two can be compared directly. Byte strings pass through a hex
 * helper on their way into traces and many of the comparisons, so a failure shows exact bytes even
 * where the text is ill-formed or invisible. The tests share constant tables and helpers but no
 * changing state, and can run in any order.
 */
#include "rodereru/core/text.hpp"

#include <gtest/gtest.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace std::string_view_literals;
using rodereru::core::Utf8Error;

// Each byte becomes two lower-case digits and a space, the last one included: C3 9F gives "c3 9f
// ". Empty input gives an empty string. Since different byte strings give different results,
// comparing two hex texts is as strict as comparing the bytes themselves.
std::string hex(std::string_view bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (const char c : bytes) {
        // Plain char may be signed. Without the cast a byte such as 0xC3 would be negative, and
        // the shift below would give a negative index into the digits.
        const auto b = static_cast<unsigned char>(c);
        out += digits[b >> 4U];
        out += digits[b & 0xFU];
        out += ' ';
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Strict validation

struct ValidationCase {
    // A view with an explicit length, so that a NUL inside the input counts as a byte like any
    // other.
    std::string_view bytes;
    bool valid;
    // The number of good bytes before the first bad sequence, which is also the offset of its
    // first byte. Rows with valid set are not compared on this field or the next, unless
    // validation wrongly fails.
    std::size_t valid_up_to = 0;
    // The length of the bad sequence, from 1 to 3 in these rows. In "ab E2 28 A1" it is 1, because
    // 28 cannot follow E2 and so E2 alone is wrong; in "E2 82 41" it is 2, because 82 was still
    // acceptable.
    std::optional<std::size_t> error_len;
};

// A hexadecimal escape takes in every hexadecimal digit that follows it, so a literal is split
// where a letter from a to f comes next: "\x9F" directly followed by "e" would be read as a single
// escape. The sv suffix keeps embedded NULs, which a conversion from a plain C string would cut
// off at.
const ValidationCase validation_cases[] = {
    // Well-formed text, including the first and last code point of every length.
    {""sv, true, 0, std::nullopt},
    {"plain ascii"sv, true, 0, std::nullopt},
    {"a\0b"sv, true, 0, std::nullopt},
    {"\x7F"sv, true, 0, std::nullopt},
    {"\xC2\x80"sv, true, 0, std::nullopt},         // U+0080
    {"\xDF\xBF"sv, true, 0, std::nullopt},         // U+07FF
    {"\xE0\xA0\x80"sv, true, 0, std::nullopt},     // U+0800
    {"\xED\x9F\xBF"sv, true, 0, std::nullopt},     // U+D7FF, just below the surrogates
    {"\xEE\x80\x80"sv, true, 0, std::nullopt},     // U+E000, just above them
    {"\xEF\xBF\xBF"sv, true, 0, std::nullopt},     // U+FFFF
    {"\xEF\xBF\xBD"sv, true, 0, std::nullopt},     // U+FFFD itself
    {"\xF0\x90\x80\x80"sv, true, 0, std::nullopt}, // U+10000
    {"\xF4\x8F\xBF\xBF"sv, true, 0, std::nullopt}, // U+10FFFF
    {"stra\xC3\x9F"
     "e \xE2\x82\xAC \xF0\x9F\x98\x80"sv,
        true, 0, std::nullopt},
    // Bytes that can never start a sequence.
    {"\x80"sv, false, 0, 1},
    {"ab\xBF"sv, false, 2, 1},
    {"\xC0\x80"sv, false, 0, 1},         // overlong NUL
    {"\xC1\xBF"sv, false, 0, 1},         // overlong
    {"\xF5\x80\x80\x80"sv, false, 0, 1}, // beyond U+10FFFF
    {"\xFE"sv, false, 0, 1},
    {"\xFF"sv, false, 0, 1},
    // Second byte outside the range allowed after the lead byte.
    {"\xE0\x80\x80"sv, false, 0, 1}, // overlong three-byte form
    {"\xE0\x9F\xBF"sv, false, 0, 1},
    {"\xED\xA0\x80"sv, false, 0, 1},     // surrogate U+D800
    {"\xED\xBF\xBF"sv, false, 0, 1},     // surrogate U+DFFF
    {"\xF0\x8F\xBF\xBF"sv, false, 0, 1}, // overlong four-byte form
    {"\xF4\x90\x80\x80"sv, false, 0, 1}, // U+110000
    {"\xC2\x41"sv, false, 0, 1},
    {"\xC2\xC2\x80"sv, false, 0, 1},
    // A later continuation byte missing: the error covers the good prefix.
    {"\xE2\x82\x41"sv, false, 0, 2},
    {"\xF0\x9F\x41"sv, false, 0, 2},
    {"\xF0\x9F\x98\x41"sv, false, 0, 3},
    {"x\xF0\x9F\x98\x41"sv, false, 1, 3},
    {"ab\xE2\x28\xA1"sv, false, 2, 1},
    // The input ends inside a sequence that could still complete: no error length.
    {"\xC2"sv, false, 0, std::nullopt},
    {"\xE2\x82"sv, false, 0, std::nullopt},
    {"\xE0"sv, false, 0, std::nullopt},
    {"\xED\x9F"sv, false, 0, std::nullopt},
    {"\xF0"sv, false, 0, std::nullopt},
    {"ab\xF0\x9F\x98"sv, false, 2, std::nullopt},
    {"\xF4\x8F\xBF"sv, false, 0, std::nullopt},
    // Ends early but is already wrong: an error length, not "incomplete".
    {"\xE0\x80"sv, false, 0, 1},
    {"\xED\xA0"sv, false, 0, 1},
    {"\xF4\x90"sv, false, 0, 1},
    {"\xF0\x80\x80"sv, false, 0, 1},
};

// Both entry points are held to the same table: the one that reports where the error is, and the
// one that answers yes or no.
TEST(Utf8Validation, TableOfValidAndInvalidSequences)
{
    for (const ValidationCase& c : validation_cases) {
        SCOPED_TRACE(hex(c.bytes));
        const auto result = rodereru::core::validate_utf8(c.bytes);
        EXPECT_EQ(result.has_value(), c.valid);
        EXPECT_EQ(rodereru::core::is_valid_utf8(c.bytes), c.valid);
        // The error may be read only when there is no value, so the position and length are
        // compared inside this check.
        if (!result) {
            EXPECT_EQ(result.error().valid_up_to, c.valid_up_to);
            EXPECT_EQ(result.error().error_len, c.error_len);
        }
    }
}

// An independent reference: ICU's U8_NEXT steps over each maximal ill-formed subpart.
std::optional<Utf8Error> reference_error(std::string_view bytes)
{
    // U8_NEXT works on unsigned bytes, and the range test on the lead byte below needs them too:
    // as signed chars, C2 to F4 would be negative.
    const auto* s = reinterpret_cast<const std::uint8_t*>(bytes.data());
    const auto length = static_cast<std::int32_t>(bytes.size());
    std::int32_t i = 0;
    while (i < length) {
        // U8_NEXT moves i past what it read, so the start of the sequence must be kept first, both
        // for the offset and for the length i - start.
        const std::int32_t start = i;
        UChar32 c = 0;
        U8_NEXT(s, i, length, c);
        if (c < 0) {
            // A lead byte from C2 to F4 whose sequence runs up to the end of the input failed for
            // want of more bytes. "E2 82" stops at i = 2 = length and gets no length. "E0 80"
            // stops at i = 1, before the end, because 80 cannot follow E0, and gets length 1. A
            // lone FF also reaches the end, but no sequence can start with it, so it gets length 1
            // as well.
            const bool could_complete = s[start] >= 0xC2 && s[start] <= 0xF4 && i == length;
            return Utf8Error {static_cast<std::size_t>(start),
                could_complete ? std::nullopt : std::optional<std::size_t>(static_cast<std::size_t>(i - start))};
        }
    }
    return std::nullopt;
}

// ICU's conversion to UTF-16 puts U+FFFD in place of ill-formed bytes, and the way back to UTF-8
// writes each of these as EF BF BD.
std::string reference_lossy(std::string_view bytes)
{
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(bytes.data(), static_cast<std::int32_t>(bytes.size())))
        .toUTF8String(out);
    return out;
}

// Every one- and two-byte input, and three- and four-byte inputs built from the bytes at the
// edges of every range, compared with the reference.
TEST(Utf8Validation, AgreesWithReferenceOnShortInputs)
{
    // In total 256 + 65536 inputs of one and two bytes, and 15625 + 390625 of three and four bytes
    // from the 25 edge values. Trying every four-byte input would take 2^32 of them.
    std::vector<std::string> inputs;
    for (int a = 0; a < 256; ++a) {
        inputs.emplace_back(1, static_cast<char>(a));
        for (int b = 0; b < 256; ++b) {
            inputs.push_back({static_cast<char>(a), static_cast<char>(b)});
        }
    }
    // The values stand on both sides of each limit. 8F and 90 divide the second bytes allowed
    // after F4 from those allowed after F0; 9F and A0 do the same for ED and E0. 7F and 80, and BF
    // and C0, enclose the continuation bytes.
    const unsigned char edges[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF, 0xE0,
        0xE1, 0xEC, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xFF};
    for (const unsigned char a : edges) {
        for (const unsigned char b : edges) {
            for (const unsigned char c : edges) {
                const std::string three {static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)};
                inputs.push_back(three);
                for (const unsigned char d : edges) {
                    inputs.push_back(three + static_cast<char>(d));
                }
            }
        }
    }
    std::size_t mismatches = 0;
    for (const std::string& input : inputs) {
        const auto expected = reference_error(input);
        const auto actual = rodereru::core::validate_utf8(input);
        // First only whether both found an error. The details are read when both did, since
        // neither side has an error to read otherwise.
        bool same = actual.has_value() == !expected.has_value();
        if (same && expected) {
            same =
                actual.error().valid_up_to == expected->valid_up_to && actual.error().error_len == expected->error_len;
        }
        const bool lossy_same = rodereru::core::decode_utf8_lossy(input) == reference_lossy(input);
        // The counter goes up for each differing input, but only the first ten are printed, so
        // that a general fault does not flood the output. The check after the loop states the full
        // number.
        if ((!same || !lossy_same) && ++mismatches <= 10) {
            ADD_FAILURE() << "input " << hex(input) << (same ? "" : " validation differs")
                          << (lossy_same ? "" : " lossy decoding differs");
        }
    }
    EXPECT_EQ(mismatches, 0U);
}

TEST(Utf8Validation, DescribesTheFirstBadSequence)
{
    // Error length and offset both go into the text: in "abc E2 82 41" the bad part is E2 82, two
    // bytes after three good ones. The row ending in FF has a second error, which the description
    // leaves out.
    const struct {
        std::string_view bytes;
        std::string_view detail;
    } cases[] = {
        {"\xFF"sv, "invalid utf-8 sequence of 1 bytes from index 0"},
        {"abc\xE2\x82\x41"sv, "invalid utf-8 sequence of 2 bytes from index 3"},
        {"x\xF0\x9F\x98\x41\xFF"sv, "invalid utf-8 sequence of 3 bytes from index 1"},
        {"ab\xE2\x82"sv, "incomplete utf-8 byte sequence from index 2"},
        {"\xF0\x9F\x98"sv, "incomplete utf-8 byte sequence from index 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(hex(c.bytes));
        const auto result = rodereru::core::validate_utf8(c.bytes);
        // An assertion rather than an expectation, because the next line reads the error and must
        // not run without one.
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(rodereru::core::describe_utf8_error(result.error()), c.detail);
    }
    // Errors built by hand reach offsets that would otherwise need an input of that size. They
    // also show that the description depends on the two fields alone, with a missing length
    // choosing the "incomplete" wording.
    EXPECT_EQ(rodereru::core::describe_utf8_error(Utf8Error {1234567, 2}),
        "invalid utf-8 sequence of 2 bytes from index 1234567");
    EXPECT_EQ(rodereru::core::describe_utf8_error(Utf8Error {42, std::nullopt}),
        "incomplete utf-8 byte sequence from index 42");
}

// ---------------------------------------------------------------------------------------------
// Lossy decoding

constexpr std::string_view R = "\xEF\xBF\xBD"; // U+FFFD

// Joins the pieces in order, so that expected texts can show each replacement character as one R:
// "a", R, "b" gives 61 EF BF BD 62.
std::string replaced(std::initializer_list<std::string_view> pieces)
{
    std::string out;
    for (const auto piece : pieces) {
        out.append(piece);
    }
    return out;
}

TEST(Utf8Lossy, EachMaximalSubpartBecomesOneReplacement)
{
    // The last row divides into 61, F1 80 80, E1 80, C2, 62, 80, 63, 80, BF, 64. Each cut-off
    // sequence gives one replacement however many bytes it holds, while a stray continuation byte
    // gives one of its own, so 80 BF becomes two.
    const struct {
        std::string_view bytes;
        std::string expected;
    } cases[] = {
        {""sv, ""},
        {"ok \xE2\x82\xAC"sv, "ok \xE2\x82\xAC"},
        {"a\0b"sv, std::string("a\0b", 3)},
        {"\xF0\x80\x80"sv, replaced({R, R, R})}, // F0 cannot take 80: three single errors
        {"\xE2\x82"sv, replaced({R})},           // truncated at the end: one
        {"a\xE2\x82"
         "b"sv,
            replaced({"a", R, "b"})}, // truncated in the middle: one
        {"\xF0\x9F\x98"sv, replaced({R})},
        {"\xED\xA0\x80"sv, replaced({R, R, R})}, // surrogate
        {"\xC0\xAF"sv, replaced({R, R})},        // overlong
        {"\xF4\x90\x80\x80"sv, replaced({R, R, R, R})},
        {"\xFF\xFE"sv, replaced({R, R})},
        {"\xF0\x9F\x98\x41"sv, replaced({R, "A"})},
        // The example sequence of the Unicode standard's discussion of maximal subparts.
        {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64"sv, replaced({"a", R, R, R, "b", R, "c", R, R, "d"})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(hex(c.bytes));
        const std::string decoded = rodereru::core::decode_utf8_lossy(c.bytes);
        EXPECT_EQ(hex(decoded), hex(c.expected));
        // Whatever went in, the decoded text must pass strict validation, as callers may hand it
        // on as UTF-8.
        EXPECT_TRUE(rodereru::core::is_valid_utf8(decoded));
    }
}

// ---------------------------------------------------------------------------------------------
// White space

TEST(WhiteSpace, IsExactlyTheUnicodeWhiteSpaceSet)
{
    // These nine, the five from U+0009 to U+000D and the eleven from U+2000 to U+200A make 25 code
    // points, the number that the comparison with ICU below expects too.
    std::set<char32_t> expected {0x20, 0x85, 0xA0, 0x1680, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
    for (char32_t c = 0x09; c <= 0x0D; ++c) {
        expected.insert(c);
    }
    for (char32_t c = 0x2000; c <= 0x200A; ++c) {
        expected.insert(c);
    }
    // Collecting the whole set, instead of testing the expected members, also catches a code point
    // that is wrongly taken for white space.
    std::set<char32_t> actual;
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        if (rodereru::core::is_white_space(c)) {
            actual.insert(c);
        }
    }
    EXPECT_EQ(actual, expected);
    // Look-alikes that are not white space.
    for (const char32_t c : {U'\u200B', U'\u180E', U'\uFEFF', U'\u2060', U'\u001C', U'\u001F', U'\0'}) {
        EXPECT_FALSE(rodereru::core::is_white_space(c)) << static_cast<std::uint32_t>(c);
    }
}

TEST(WhiteSpace, TrimsAtBothEndsOnly)
{
    // Trimming has to go by characters, not bytes, at the end as well: U+3000 is E3 80 80 and goes
    // whole, while the emoji F0 9F 98 80 ends in the same byte 80 and must stay intact. NUL is not
    // white space, so " a\0 " keeps it.
    const struct {
        std::string_view text;
        std::string_view trimmed;
    } cases[] = {
        {""sv, ""sv},
        {"   \t\r\n"sv, ""sv},
        {"abc"sv, "abc"sv},
        {"  a b  "sv, "a b"sv},
        {"\v\fx\x0B"sv, "x"sv},
        {"\xC2\x85x\xC2\x85"sv, "x"sv},                 // U+0085
        {"\xC2\xA0x y\xC2\xA0"sv, "x y"sv},             // U+00A0
        {"\xE3\x80\x80value\xE3\x80\x80"sv, "value"sv}, // U+3000
        {"\xE1\x9A\x80\xE2\x80\xA8x\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F"sv, "x"sv},
        {"\xE2\x80\x8Bx\xE2\x80\x8B"sv, "\xE2\x80\x8Bx\xE2\x80\x8B"sv}, // U+200B stays
        {"\xEF\xBB\xBFx"sv, "\xEF\xBB\xBFx"sv},                         // U+FEFF stays
        {" \xE2\x82\xAC "sv, "\xE2\x82\xAC"sv},
        {"x\xF0\x9F\x98\x80"sv, "x\xF0\x9F\x98\x80"sv},
        {" \xC2\xA0\xE3\x80\x80 "sv, ""sv},
        {" a\0 "sv, "a\0"sv},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(hex(c.text));
        const std::string_view trimmed = rodereru::core::trim_white_space(c.text);
        EXPECT_EQ(hex(trimmed), hex(c.trimmed));
        // The result is a view into the input.
        if (!trimmed.empty()) {
            EXPECT_GE(trimmed.data(), c.text.data());
            EXPECT_LE(trimmed.data() + trimmed.size(), c.text.data() + c.text.size());
        }
    }
}

TEST(WhiteSpace, SplitsAtRunsOfWhiteSpace)
{
    // A run of white space is one separator, even when it mixes or repeats multi-byte characters,
    // and at either end it produces no empty field. Text of white space alone therefore gives no
    // fields at all.
    const struct {
        std::string_view text;
        std::vector<std::string_view> fields;
    } cases[] = {
        {""sv, {}},
        {" \t \n"sv, {}},
        {"a"sv, {"a"}},
        {"         0          0 4294967295\n"sv, {"0", "0", "4294967295"}},
        {"a\xC2\xA0"
         "b\xE3\x80\x80\xE3\x80\x80"
         "c"sv,
            {"a", "b", "c"}},
        {"a\xE2\x80\x8B"
         "b c"sv,
            {"a\xE2\x80\x8B"
             "b",
                "c"}}, // U+200B joins
        {"\xE2\x82\xAC 1 \xC3\x9F"sv, {"\xE2\x82\xAC", "1", "\xC3\x9F"}},
        {"x\r\ny"sv, {"x", "y"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(hex(c.text));
        EXPECT_EQ(rodereru::core::split_white_space(c.text), c.fields);
    }
}

TEST(Lines, SplitAtLineFeedsDroppingCarriageReturnBeforeThem)
{
    // Unlike fields, empty lines are kept: "a\n\nb\n" has three. A line feed ends a line and does
    // not begin another, so "a\n" is one line and empty text is none. Of the carriage returns in
    // "a\r\r\n", one is dropped and one stays.
    const struct {
        std::string_view text;
        std::vector<std::string_view> lines;
    } cases[] = {
        {""sv, {}},
        {"\n"sv, {""}},
        {"a"sv, {"a"}},
        {"a\n"sv, {"a"}},
        {"a\r\n"sv, {"a"}},
        {"a\nb"sv, {"a", "b"}},
        {"a\n\nb\n"sv, {"a", "", "b"}},
        {"\r\n\r\n"sv, {"", ""}},
        {"a\rb\n"sv, {"a\rb"}}, // a lone CR is part of the line
        {"a\r"sv, {"a\r"}},     // only a CR directly before LF goes
        {"a\r\r\n"sv, {"a\r"}},
        {"a\n\r"sv, {"a", "\r"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(hex(c.text));
        EXPECT_EQ(rodereru::core::split_lines(c.text), c.lines);
    }
}

// ---------------------------------------------------------------------------------------------
// Case mapping

TEST(CaseMapping, FullUpperCase)
{
    // A full mapping may change the length, in characters and in bytes: sharp s becomes two
    // letters and the ligature three. Some letters outside ASCII map into it, such as long s to S,
    // so the result can be ASCII although the input was not.
    const struct {
        std::string_view in;
        std::string_view out;
    } cases[] = {
        {""sv, ""sv},
        {"notify_customer"sv, "NOTIFY_CUSTOMER"sv},
        {"\xC3\x9F"sv, "SS"sv}, // sharp s
        {"stra\xC3\x9F"
         "e"sv,
            "STRASSE"sv},
        {"\xC4\xB1"sv, "I"sv}, // dotless i
        {"\xC5\xBF"sv, "S"sv}, // long s
        {"y\xC5\xBF"sv, "YS"sv},
        {"i"sv, "I"sv},                // root locale, not Turkish
        {"\xEF\xAC\x83"sv, "FFI"sv},   // ligature ffi
        {"\xC5\x89"sv, "\xCA\xBCN"sv}, // n preceded by apostrophe
        {"\xC3\xA9t\xC3\xA9"sv, "\xC3\x89T\xC3\x89"sv},
        {"a\0b"sv, "A\0B"sv},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(hex(c.in));
        EXPECT_EQ(hex(rodereru::core::to_upper_full(c.in)), hex(c.out));
    }
}

TEST(CaseMapping, FullLowerCase)
{
    // The mapping of sigma depends on its neighbours: in CE A3 CE 91 CE A3 the first becomes CF
    // 83, but the last, after a letter and at the end of the word, becomes CF 82. Text therefore
    // cannot be mapped one character at a time. The dotted capital grows from two bytes to three.
    const struct {
        std::string_view in;
        std::string_view out;
    } cases[] = {
        {""sv, ""sv},
        {"TRUE"sv, "true"sv},
        {"TrUe"sv, "true"sv},
        {"\xC4\xB0"sv, "i\xCC\x87"sv},                                // I with dot above: i + combining dot
        {"I"sv, "i"sv},                                               // root locale, not Turkish
        {"\xCE\xA3"sv, "\xCF\x83"sv},                                 // lone capital sigma
        {"\xCE\xA3\xCE\x91\xCE\xA3"sv, "\xCF\x83\xCE\xB1\xCF\x82"sv}, // final sigma at word end
        {"\xC3\x89T\xC3\x89"sv, "\xC3\xA9t\xC3\xA9"sv},
        {"A\0B"sv, "a\0b"sv},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(hex(c.in));
        EXPECT_EQ(hex(rodereru::core::to_lower_full(c.in)), hex(c.out));
    }
}

// Text of ASCII characters only is mapped without ICU; it must come out as ICU maps it, for every
// text of up to two ASCII characters and for longer ones that mix letters with everything else.
std::string mapped_by_icu(std::string_view text, bool upper)
{
    icu::UnicodeString unicode =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    // The root locale is named because the calls without an argument use the process's default
    // locale, and under a Turkish one "i" and "I" would map differently.
    if (upper) {
        unicode.toUpper(icu::Locale::getRoot());
    } else {
        unicode.toLower(icu::Locale::getRoot());
    }
    std::string out;
    unicode.toUTF8String(out);
    return out;
}

TEST(CaseMapping, AsciiTextMapsAsIcuMapsIt)
{
    // The empty text comes first, then 128 single characters and 16384 pairs, NUL included.
    std::vector<std::string> texts {""};
    for (int first = 0; first < 0x80; ++first) {
        texts.emplace_back(1, static_cast<char>(first));
        for (int second = 0; second < 0x80; ++second) {
            texts.push_back({static_cast<char>(first), static_cast<char>(second)});
        }
    }
    // The characters @, [, ` and { are the direct neighbours of A to Z and a to z, where a range
    // check that is off by one would show.
    texts.emplace_back("NOTIFY_INCLUDE_RESELLER_CUSTOMER=Yes, 0123456789 @[`{ \t\r\n~\x7f");
    for (const std::string& text : texts) {
        SCOPED_TRACE(hex(text));
        // Assertions, so that the first differing text ends the test instead of thousands of them
        // being reported.
        ASSERT_EQ(hex(rodereru::core::to_upper_full(text)), hex(mapped_by_icu(text, true)));
        ASSERT_EQ(hex(rodereru::core::to_lower_full(text)), hex(mapped_by_icu(text, false)));
    }
}

// Both properties, read without ICU's general property lookup, against that lookup over every code
// point (this test links ICU with its data table and the whole property table).
TEST(CharacterProperties, AnswerAsIcusBinaryPropertyLookupEverywhere)
{
    // Both counts are taken from ICU's answers. Were ICU to say no everywhere, an implementation
    // that did the same would agree with it at every code point, and only the counts would reveal
    // it.
    std::size_t white_space = 0;
    std::size_t grapheme_extend = 0;
    // The range includes the surrogates, which are code points although they never occur in
    // well-formed UTF-8.
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        const auto code_point = static_cast<UChar32>(c);
        const bool icu_white_space = u_hasBinaryProperty(code_point, UCHAR_WHITE_SPACE) != 0;
        const bool icu_grapheme_extend = u_hasBinaryProperty(code_point, UCHAR_GRAPHEME_EXTEND) != 0;
        ASSERT_EQ(rodereru::core::is_white_space(c), icu_white_space) << static_cast<std::uint32_t>(c);
        ASSERT_EQ(rodereru::core::is_grapheme_extend(c), icu_grapheme_extend) << static_cast<std::uint32_t>(c);
        white_space += icu_white_space ? 1 : 0;
        grapheme_extend += icu_grapheme_extend ? 1 : 0;
    }
    // ICU 72 (Unicode 15): the sets are what they are, not empty through a wrong lookup.
    EXPECT_EQ(white_space, 25U);
    // A lower bound is enough here to show that the lookup found real data.
    EXPECT_GT(grapheme_extend, 2000U);
}

// ---------------------------------------------------------------------------------------------
// System error text

TEST(OsErrorText, DescriptionThenNumber)
{
    // Numbers without a description, 9999 and the negative one, still give a complete text, in
    // which the number appears twice.
    const struct {
        int errnum;
        std::string_view text;
    } cases[] = {
        {ENOENT, "No such file or directory (os error 2)"},
        {EACCES, "Permission denied (os error 13)"},
        {ERANGE, "Numerical result out of range (os error 34)"},
        {EBADF, "Bad file descriptor (os error 9)"},
        {9999, "Unknown error 9999 (os error 9999)"},
        {-1, "Unknown error -1 (os error -1)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rodereru::core::os_error_text(c.errnum), c.text);
    }
}

TEST(Utf8Prefix, NeverCutsACharacter)
{
    // The limit counts bytes and may exceed the length. In "ab C3 A9" a limit of 3 would fall
    // between C3 and A9, so the result steps back to 2 bytes; with the euro sign E2 82 AC, 4 gives
    // 2 and 5 takes the whole text. If the first character alone is longer than the limit, nothing
    // is left, as in the last check.
    EXPECT_EQ(rodereru::core::utf8_prefix("abc", 500), "abc");
    EXPECT_EQ(rodereru::core::utf8_prefix("abcdef", 3), "abc");
    EXPECT_EQ(rodereru::core::utf8_prefix("ab\xc3\xa9", 3), "ab");
    EXPECT_EQ(rodereru::core::utf8_prefix("ab\xe2\x82\xac", 4), "ab");
    EXPECT_EQ(rodereru::core::utf8_prefix("ab\xe2\x82\xac", 5), "ab\xe2\x82\xac");
    EXPECT_EQ(rodereru::core::utf8_prefix("\xf0\x9f\x98\x80x", 3), "");
}

} // namespace
