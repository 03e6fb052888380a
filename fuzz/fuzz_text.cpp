// Text utilities on arbitrary bytes: strict validation and lossy decoding agree with ICU's
// decoder, trimming and field splitting agree with ICU's White_Space property, and case mapping
// keeps text valid.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "rodereru/core/text.hpp"

namespace core = rodereru::core;
using namespace rodereru::fuzz;

namespace {

// A pointer into `whole`, as trimming and splitting promise.
bool is_view_into(std::string_view part, std::string_view whole)
{
    // An empty part passes whatever its pointer, since an empty view may point nowhere. For the
    // rest, std::less_equal orders even pointers into unrelated buffers, where the built-in <=
    // gives no specified result.
    return part.empty()
           || (std::less_equal<>()(whole.data(), part.data())
               && std::less_equal<>()(part.data() + part.size(), whole.data() + whole.size()));
}

// `chars` must be the decoding of this same `input`, because its offsets are used as indexes into
// it.
void check_validation(std::string_view input, const std::vector<IcuChar>& chars)
{
    const auto first_bad = std::ranges::find_if(chars, [](const IcuChar& c) { return !c.valid(); });
    const auto checked = core::validate_utf8(input);
    require(checked.has_value() == (first_bad == chars.end()), "validate_utf8 agrees with ICU on validity");
    require(core::is_valid_utf8(input) == checked.has_value(), "is_valid_utf8 agrees with validate_utf8");
    if (checked) {
        return;
    }
    const core::Utf8Error& error = checked.error();
    // Dereferencing first_bad is sound here: the check above has aborted unless both decoders
    // reject the input, so an ill-formed entry exists.
    require(error.valid_up_to == first_bad->begin, "the error starts where ICU's first ill-formed subsequence starts");
    // Only a lead byte whose sequence is cut off by the end of the input is "incomplete".
    const auto lead = static_cast<unsigned char>(input[first_bad->begin]);
    // The bytes E2 82 at the very end are truncated: the subpart reaches the end and E2 can start
    // a sequence. A lone 80 or FF at the end also reaches it, but no further byte could complete
    // it, so it must carry a length.
    const bool truncated = first_bad->end == input.size() && lead >= 0xC2U && lead <= 0xF4U;
    require(!error.error_len.has_value() == truncated, "an incomplete sequence is one cut off by the end");
    if (error.error_len) {
        // For E2 82 41 the subpart is E2 82, so the length is 2 and the 41 is left to be decoded
        // on its own.
        require(*error.error_len == first_bad->end - first_bad->begin, "the error length is ICU's maximal subpart");
    }
    require(core::is_valid_utf8(core::describe_utf8_error(error)), "the error description is valid UTF-8");
}

void check_lossy(std::string_view input)
{
    const std::string lossy = core::decode_utf8_lossy(input);
    require(core::is_valid_utf8(lossy), "lossy decoding gives valid UTF-8");
    require(lossy == icu_lossy(input), "lossy decoding replaces what ICU replaces");
    // A U+FFFD already present in valid input stays as it is, so its presence in the result does
    // not show that something was replaced; only the comparison does.
    require(core::is_valid_utf8(input) == (lossy == input), "lossy decoding is the identity exactly on valid input");
}

void check_trim_and_split(std::string_view input)
{
    const std::string_view trimmed = core::trim_white_space(input);
    require(is_view_into(trimmed, input), "trimming gives a part of its input");
    require(trimmed == icu_trim(input), "trimming removes exactly ICU's White_Space at both ends");

    const auto fields = core::split_white_space(input);
    const auto expected = icu_fields(input);
    // This compares contents only; the loop below checks that the fields also lie inside the
    // input.
    require(std::ranges::equal(fields, expected), "splitting gives the runs between ICU's White_Space");
    for (const std::string_view field : fields) {
        require(!field.empty() && is_view_into(field, input), "fields are non-empty parts of the input");
    }
}

void check_lines(std::string_view input)
{
    const auto lines = core::split_lines(input);
    // Reference: the pieces between line feeds, each without one carriage return at its end,
    // and no empty piece after a final line feed.
    std::size_t index = 0;
    std::size_t start = 0;
    // "a\n" gives the one piece "a", as start then equals the size, while "\n\n" gives two empty
    // pieces and empty input gives none.
    while (start < input.size()) {
        std::size_t end = input.find('\n', start);
        const bool last = end == std::string_view::npos;
        if (last) {
            end = input.size();
        }
        std::string_view piece = input.substr(start, end - start);
        // Only a carriage return directly before a line feed is dropped, and only one: "a\r\r\n"
        // leaves "a\r", and a final "a\r" without a line feed keeps its own.
        if (!last && piece.ends_with('\r')) {
            piece.remove_suffix(1);
        }
        require(index < lines.size() && lines[index] == piece, "line splitting matches the line feeds");
        ++index;
        // After the last piece this is one past the size, which ends the loop.
        start = end + 1;
    }
    require(index == lines.size(), "line splitting gives no extra line");
}

void check_case_mapping(std::string_view input)
{
    // Case mapping is given decoded text, so its valid output is demanded for valid input only.
    const std::string text = core::decode_utf8_lossy(input);
    const std::string upper = core::to_upper_full(text);
    const std::string lower = core::to_lower_full(text);
    require(core::is_valid_utf8(upper) && core::is_valid_utf8(lower), "case mapping gives valid UTF-8");
    // Ill-formed bytes have become U+FFFD by now, which is not ASCII, so this branch runs only
    // when the raw input was ASCII throughout.
    if (is_ascii(text)) {
        std::string ascii_upper = text;
        std::string ascii_lower = text;
        std::ranges::transform(ascii_upper, ascii_upper.begin(),
            [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
        std::ranges::transform(ascii_lower, ascii_lower.begin(),
            [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
        require(upper == ascii_upper && lower == ascii_lower, "case mapping of ASCII text is ASCII case mapping");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view input = as_text(data, size);
    // Validation goes first, and a failed check aborts the process, so later checks run only on
    // inputs that passed the earlier ones.
    check_validation(input, icu_decode(input));
    check_lossy(input);
    check_trim_and_split(input);
    check_lines(input);
    check_case_mapping(input);
    return 0;
}
