#include "rodereru/core/text.hpp"

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/uvernum.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>

#if RODERERU_ICU_PINNED
// ICU's lookup of a code point's property vector word, internal to ICU (uprops.h) though exported.
U_CDECL_BEGIN
uint32_t u_getUnicodeProperties(UChar32 c, int32_t column);
U_CDECL_END
#endif

namespace rodereru::core {

namespace {

[[nodiscard]] constexpr bool is_continuation(unsigned char byte) noexcept
{
    return (byte & 0xC0U) == 0x80U;
}

[[nodiscard]] std::optional<unsigned char> byte_at(std::string_view bytes, std::size_t index) noexcept
{
    if (index >= bytes.size()) {
        return std::nullopt;
    }
    return static_cast<unsigned char>(bytes[index]);
}

// Checks one sequence starting at `pos`. On success gives its length; on failure the error
// length (1 to 3), or nothing when the input ends inside a sequence that could still complete.
// The accepted second-byte ranges exclude overlongs, surrogates and code points above U+10FFFF,
// so each error covers exactly the maximal invalid subpart.
struct SequenceCheck {
    bool valid = false;
    std::size_t length = 0;           // valid: bytes of the sequence
    std::optional<std::size_t> error; // invalid: bytes to skip, or nothing if truncated
};

[[nodiscard]] SequenceCheck check_sequence(std::string_view bytes, std::size_t pos) noexcept
{
    const auto first = static_cast<unsigned char>(bytes[pos]);
    if (first < 0x80U) {
        return {true, 1, std::nullopt};
    }

    std::size_t width = 0;
    unsigned char second_low = 0x80U;
    unsigned char second_high = 0xBFU;
    if (first >= 0xC2U && first <= 0xDFU) {
        width = 2;
    } else if (first >= 0xE0U && first <= 0xEFU) {
        width = 3;
        if (first == 0xE0U) {
            second_low = 0xA0U; // below: overlong
        } else if (first == 0xEDU) {
            second_high = 0x9FU; // above: surrogates
        }
    } else if (first >= 0xF0U && first <= 0xF4U) {
        width = 4;
        if (first == 0xF0U) {
            second_low = 0x90U; // below: overlong
        } else if (first == 0xF4U) {
            second_high = 0x8FU; // above: beyond U+10FFFF
        }
    } else {
        // A stray continuation byte, C0/C1 (always overlong) or F5..FF.
        return {false, 0, 1};
    }

    const auto second = byte_at(bytes, pos + 1);
    if (!second) {
        return {false, 0, std::nullopt};
    }
    if (*second < second_low || *second > second_high) {
        return {false, 0, 1};
    }
    for (std::size_t i = 2; i < width; ++i) {
        const auto next = byte_at(bytes, pos + i);
        if (!next) {
            return {false, 0, std::nullopt};
        }
        if (!is_continuation(*next)) {
            return {false, 0, i};
        }
    }
    return {true, width, std::nullopt};
}

struct DecodedChar {
    char32_t code_point = 0;
    std::size_t length = 1;
    bool valid = false;
};

// Decodes the character at `pos`. A byte that does not start a valid sequence is reported as
// invalid with length 1, so that callers given malformed text still make progress.
[[nodiscard]] DecodedChar decode_at(std::string_view text, std::size_t pos) noexcept
{
    const SequenceCheck check = check_sequence(text, pos);
    if (!check.valid) {
        return {};
    }
    const auto first = static_cast<unsigned char>(text[pos]);
    char32_t code_point = 0;
    switch (check.length) {
    case 1: code_point = first; break;
    case 2: code_point = first & 0x1FU; break;
    case 3: code_point = first & 0x0FU; break;
    default: code_point = first & 0x07U; break;
    }
    for (std::size_t i = 1; i < check.length; ++i) {
        code_point = (code_point << 6U) | (static_cast<unsigned char>(text[pos + i]) & 0x3FU);
    }
    return {code_point, check.length, true};
}

// Length of the white-space character that ends `text`, or 0 when the last character is
// something else (or malformed).
[[nodiscard]] std::size_t trailing_white_space_length(std::string_view text) noexcept
{
    std::size_t start = text.size() - 1;
    const std::size_t lowest = text.size() >= 4 ? text.size() - 4 : 0;
    while (start > lowest && is_continuation(static_cast<unsigned char>(text[start]))) {
        --start;
    }
    const DecodedChar decoded = decode_at(text, start);
    if (!decoded.valid || start + decoded.length != text.size() || !is_white_space(decoded.code_point)) {
        return 0;
    }
    return decoded.length;
}

[[nodiscard]] std::string to_std_string(const icu::UnicodeString& text)
{
    std::string out;
    text.toUTF8String(out);
    return out;
}

[[nodiscard]] bool is_ascii(std::string_view text) noexcept
{
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80U; });
}

// Case mapping of ASCII text, one letter at a time: what ICU's full mapping gives for text without
// any other character (no ASCII letter maps to several characters or depends on its context),
// without building ICU strings and the root locale.
[[nodiscard]] std::string ascii_case_mapped(std::string_view text, char from_first, char from_last, char to_first)
{
    std::string out(text);
    for (char& c : out) {
        if (c >= from_first && c <= from_last) {
            c = static_cast<char>(c - from_first + to_first);
        }
    }
    return out;
}

[[nodiscard]] icu::UnicodeString from_utf8(std::string_view text)
{
    // ICU lengths are 32-bit; texts here are command-line values and small files.
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
}

using CaseMapping = std::int32_t (*)(UChar*, std::int32_t, const UChar*, std::int32_t, const char*, UErrorCode*);

// The Unicode default full case mapping of `text`, through ICU's string function with the root
// locale's ID (""): unlike the mapping of icu::UnicodeString, which takes an icu::Locale, it needs
// none of ICU's locale objects. A failure (only for lack of memory) gives the text unchanged.
[[nodiscard]] std::string root_case_mapped(std::string_view text, CaseMapping map)
{
    const icu::UnicodeString source = from_utf8(text);
    icu::UnicodeString mapped;
    // One character maps to three at most; a longer result is measured and mapped again.
    constexpr std::int32_t kMostGrowth = 3;
    std::int32_t capacity = source.length() <= std::numeric_limits<std::int32_t>::max() / kMostGrowth
                                ? source.length() * kMostGrowth
                                : std::numeric_limits<std::int32_t>::max();
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode status = U_ZERO_ERROR;
        UChar* buffer = mapped.getBuffer(capacity);
        if (buffer == nullptr) {
            break;
        }
        const std::int32_t length = map(buffer, capacity, source.getBuffer(), source.length(), "", &status);
        mapped.releaseBuffer(U_SUCCESS(status) ? length : 0);
        if (U_SUCCESS(status)) {
            return to_std_string(mapped);
        }
        if (status != U_BUFFER_OVERFLOW_ERROR) {
            break;
        }
        capacity = length;
    }
    return to_std_string(source);
}

} // namespace

std::expected<void, Utf8Error> validate_utf8(std::string_view bytes)
{
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        const SequenceCheck check = check_sequence(bytes, pos);
        if (!check.valid) {
            return std::unexpected(Utf8Error {pos, check.error});
        }
        pos += check.length;
    }
    return {};
}

bool is_valid_utf8(std::string_view bytes)
{
    return validate_utf8(bytes).has_value();
}

std::string describe_utf8_error(const Utf8Error& error)
{
    if (error.error_len) {
        return "invalid utf-8 sequence of " + std::to_string(*error.error_len) + " bytes from index "
               + std::to_string(error.valid_up_to);
    }
    return "incomplete utf-8 byte sequence from index " + std::to_string(error.valid_up_to);
}

std::string decode_utf8_lossy(std::string_view bytes)
{
    static constexpr std::string_view replacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        const auto checked = validate_utf8(bytes);
        if (checked) {
            out.append(bytes);
            break;
        }
        const Utf8Error& error = checked.error();
        out.append(bytes.substr(0, error.valid_up_to));
        out.append(replacement);
        if (!error.error_len) {
            // The input ends inside a sequence: the rest is one maximal subpart.
            break;
        }
        bytes.remove_prefix(error.valid_up_to + *error.error_len);
    }
    return out;
}

#if RODERERU_ICU_PINNED
namespace {

// ICU's general binary-property lookup (u_hasBinaryProperty) links its whole table of properties,
// and with it normalisation, Unicode sets and data loading, for the two properties asked here.
// Both are bits of the property vectors that u_charType's part of ICU already carries: White_Space
// has a function of its own there (u_isUWhiteSpace), Grapheme_Extend is read from the vectors'
// binary-property word as ICU itself reads it. The word and its bit are ICU's own layout, fixed by
// the exact version that the release build pins and builds (scripts/trees/icu.sh checks its headers
// against the source); a test compares both with u_hasBinaryProperty over every code point. Against
// any other ICU the public lookup answers.
static_assert(U_ICU_VERSION_MAJOR_NUM == 72, "the binary-property word's layout is that of ICU 72");
constexpr std::int32_t kBinaryPropertiesWord = 1;
constexpr std::uint32_t kGraphemeExtendBit = 1U << 13U;

} // namespace

bool is_grapheme_extend(char32_t code_point)
{
    return (u_getUnicodeProperties(static_cast<UChar32>(code_point), kBinaryPropertiesWord) & kGraphemeExtendBit) != 0;
}
#else
bool is_grapheme_extend(char32_t code_point)
{
    return u_hasBinaryProperty(static_cast<UChar32>(code_point), UCHAR_GRAPHEME_EXTEND) != 0;
}
#endif

bool is_white_space(char32_t code_point)
{
    if (code_point < 0x80) {
        return code_point == ' ' || (code_point >= '\t' && code_point <= '\r'); // tab to carriage return
    }
    return u_isUWhiteSpace(static_cast<UChar32>(code_point)) != 0;
}

std::string_view trim_white_space(std::string_view text)
{
    while (!text.empty()) {
        const DecodedChar decoded = decode_at(text, 0);
        if (!decoded.valid || !is_white_space(decoded.code_point)) {
            break;
        }
        text.remove_prefix(decoded.length);
    }
    while (!text.empty()) {
        const std::size_t length = trailing_white_space_length(text);
        if (length == 0) {
            break;
        }
        text.remove_suffix(length);
    }
    return text;
}

std::vector<std::string_view> split_white_space(std::string_view text)
{
    std::vector<std::string_view> fields;
    std::size_t pos = 0;
    std::size_t field_start = 0;
    bool in_field = false;
    while (pos < text.size()) {
        const DecodedChar decoded = decode_at(text, pos);
        const bool separator = decoded.valid && is_white_space(decoded.code_point);
        if (separator && in_field) {
            fields.push_back(text.substr(field_start, pos - field_start));
            in_field = false;
        } else if (!separator && !in_field) {
            field_start = pos;
            in_field = true;
        }
        pos += decoded.length;
    }
    if (in_field) {
        fields.push_back(text.substr(field_start));
    }
    return fields;
}

std::vector<std::string_view> split_lines(std::string_view text)
{
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        if (end == std::string_view::npos) {
            lines.push_back(text);
            break;
        }
        std::string_view line = text.substr(0, end);
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        lines.push_back(line);
        text.remove_prefix(end + 1);
    }
    return lines;
}

std::string to_upper_full(std::string_view text)
{
    if (is_ascii(text)) {
        return ascii_case_mapped(text, 'a', 'z', 'A');
    }
    return root_case_mapped(text, u_strToUpper);
}

std::string to_lower_full(std::string_view text)
{
    if (is_ascii(text)) {
        return ascii_case_mapped(text, 'A', 'Z', 'a');
    }
    return root_case_mapped(text, u_strToLower);
}

std::string os_error_text(int errnum)
{
    // The GNU strerror_r gives the description, using the buffer only for unknown numbers.
    char buffer[256] = {};
    const char* description = ::strerror_r(errnum, buffer, sizeof buffer);
    std::string text = description != nullptr ? description : "";
    text += " (os error ";
    text += std::to_string(errnum);
    text += ')';
    return text;
}

std::string_view utf8_prefix(std::string_view text, std::size_t limit)
{
    if (text.size() <= limit) {
        return text;
    }
    std::size_t end = limit;
    // Step back over continuation bytes to the start of the character that straddles the limit.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0U) == 0x80U) {
        --end;
    }
    return text.substr(0, end);
}

} // namespace rodereru::core
