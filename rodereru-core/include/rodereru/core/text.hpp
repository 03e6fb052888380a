#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rodereru::core {

// Where strict UTF-8 validation stopped. `error_len` is the length of the invalid
// sequence, or empty when the input ends in the middle of a sequence.
struct Utf8Error {
    std::size_t valid_up_to = 0;
    std::optional<std::size_t> error_len;
};

[[nodiscard]] std::expected<void, Utf8Error> validate_utf8(std::string_view bytes);
[[nodiscard]] bool is_valid_utf8(std::string_view bytes);

// "invalid utf-8 sequence of {n} bytes from index {i}" or
// "incomplete utf-8 byte sequence from index {i}".
[[nodiscard]] std::string describe_utf8_error(const Utf8Error& error);

// Replaces every invalid sequence (maximal subpart) with U+FFFD; always returns valid UTF-8.
[[nodiscard]] std::string decode_utf8_lossy(std::string_view bytes);

// Unicode White_Space property.
[[nodiscard]] bool is_white_space(char32_t code_point);

// Unicode Grapheme_Extend property: combining marks and the other characters that extend the
// character before them.
[[nodiscard]] bool is_grapheme_extend(char32_t code_point);

// Trims White_Space characters at both ends. The input should be valid UTF-8; a malformed
// byte counts as a character that is not white space.
[[nodiscard]] std::string_view trim_white_space(std::string_view text);

// Splits at runs of White_Space, ignoring it at both ends. The input should be valid UTF-8;
// a malformed byte counts as a character that is not white space.
[[nodiscard]] std::vector<std::string_view> split_white_space(std::string_view text);

// Splits at "\n"; a "\r" right before a "\n" goes with it; a last line without "\n" counts,
// and no empty line is produced after a final "\n".
[[nodiscard]] std::vector<std::string_view> split_lines(std::string_view text);

// Unicode default full case mapping (one character may become several). Valid UTF-8 in and out.
[[nodiscard]] std::string to_upper_full(std::string_view text);
[[nodiscard]] std::string to_lower_full(std::string_view text);

// "{description} (os error {number})", the C library's description of the error number.
[[nodiscard]] std::string os_error_text(int errnum);

[[nodiscard]] inline bool has_nul(std::string_view text) noexcept
{
    return text.find('\0') != std::string_view::npos;
}

// At most `limit` bytes of valid UTF-8, never cutting a character.
[[nodiscard]] std::string_view utf8_prefix(std::string_view text, std::size_t limit);

} // namespace rodereru::core
