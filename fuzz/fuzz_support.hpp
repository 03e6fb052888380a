#pragma once

// Shared by the fuzz targets: the invariant check, and reference readings of UTF-8 text built on
// ICU's decoder and character properties rather than on our own text module, so that a target
// compares two independent answers.

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

namespace rodereru::fuzz {

// Stops the process when an invariant does not hold; libFuzzer keeps the input as a crash.
inline void require(bool holds, std::string_view what, std::source_location where = std::source_location::current())
{
    if (!holds) {
        std::fprintf(stderr, "%s:%u: invariant violated: %.*s\n", where.file_name(),
            static_cast<unsigned>(where.line()), static_cast<int>(what.size()), what.data());
        std::abort();
    }
}

[[nodiscard]] inline std::string_view as_text(const std::uint8_t* data, std::size_t size)
{
    return {reinterpret_cast<const char*>(data), size};
}

// One step of ICU's UTF-8 decoder: a code point, or a negative value for an ill-formed
// subsequence (the maximal subpart), and the bytes it covers.
struct IcuChar {
    UChar32 code_point = 0;
    std::size_t begin = 0;
    std::size_t end = 0;

    [[nodiscard]] bool valid() const { return code_point >= 0; }
};

[[nodiscard]] inline std::vector<IcuChar> icu_decode(std::string_view bytes)
{
    std::vector<IcuChar> chars;
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    // ICU counts in 32 bits; fuzz inputs are far smaller.
    const auto length = static_cast<std::int32_t>(bytes.size());
    std::int32_t i = 0;
    while (i < length) {
        const std::int32_t begin = i;
        UChar32 c = 0;
        U8_NEXT(data, i, length, c);
        chars.push_back({c, static_cast<std::size_t>(begin), static_cast<std::size_t>(i)});
    }
    return chars;
}

inline void append_utf8(std::string& out, UChar32 c)
{
    std::uint8_t buffer[U8_MAX_LENGTH] = {};
    std::int32_t n = 0;
    U8_APPEND_UNSAFE(buffer, n, c);
    out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
}

// Every ill-formed subsequence replaced by U+FFFD.
[[nodiscard]] inline std::string icu_lossy(std::string_view bytes)
{
    std::string out;
    for (const IcuChar& c : icu_decode(bytes)) {
        append_utf8(out, c.valid() ? c.code_point : 0xFFFD);
    }
    return out;
}

[[nodiscard]] inline bool icu_valid(std::string_view bytes)
{
    for (const IcuChar& c : icu_decode(bytes)) {
        if (!c.valid()) {
            return false;
        }
    }
    return true;
}

// Unicode White_Space; an ill-formed subsequence is no white space.
[[nodiscard]] inline bool is_white(const IcuChar& c)
{
    return c.valid() && u_isUWhiteSpace(c.code_point) != 0;
}

// The text without White_Space characters at both ends.
[[nodiscard]] inline std::string_view icu_trim(std::string_view text)
{
    const auto chars = icu_decode(text);
    std::size_t first = 0;
    std::size_t last = chars.size();
    while (first < last && is_white(chars[first])) {
        ++first;
    }
    while (last > first && is_white(chars[last - 1])) {
        --last;
    }
    if (first == last) {
        return {};
    }
    return text.substr(chars[first].begin, chars[last - 1].end - chars[first].begin);
}

// Maximal runs of characters that are not White_Space.
[[nodiscard]] inline std::vector<std::string_view> icu_fields(std::string_view text)
{
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    bool in_field = false;
    for (const IcuChar& c : icu_decode(text)) {
        if (is_white(c)) {
            if (in_field) {
                fields.push_back(text.substr(start, c.begin - start));
                in_field = false;
            }
        } else if (!in_field) {
            start = c.begin;
            in_field = true;
        }
    }
    if (in_field) {
        fields.push_back(text.substr(start));
    }
    return fields;
}

[[nodiscard]] inline bool is_ascii(std::string_view text)
{
    for (const char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80U) {
            return false;
        }
    }
    return true;
}

} // namespace rodereru::fuzz
